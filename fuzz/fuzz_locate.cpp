// Fuzzes a whole locate run on an arbitrary object file, with a fixed, valid target and store.
// Whatever the file holds, the call must return, give back every block and close every file;
// a run that reports success must have written images whose sections read back: every written
// section's chunks decode to its raw bytes, and both checksums match.
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "chunk_decoder.h"
#include "crc16.h"
#include "image_writer.h"
#include "locator.h"
#include "platform.h"
#include "quorin_control.h"
#include "storix_control.h"

namespace {
struct Bench {
    std::string dir;
    std::string base;
    MemoryHandle target = nullptr;
    LocatorResult result{};
    LocatorParams params{};
};

MemoryHandle MakeTarget() {
    // 1 MiB of banked memory, area 4 of 512 KiB, area 8 of 256 KiB, alignment 16, 32 sections.
    const uint32_t words[] = {0x200000, 0x80000, 0x40000, 0, 0, 16, 16};
    MemoryHandle handle = PlatformAlloc(36);
    auto* bytes = static_cast<uint8_t*>(PlatformLock(handle));
    for (int i = 0; i < 7; ++i)
        for (int b = 0; b < 4; ++b) bytes[4 * i + b] = uint8_t(words[i] >> (8 * b));
    bytes[30] = 2;  // sectionLimit
    bytes[34] = 12; // areaSelect
    PlatformUnlock(handle);
    return handle;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return bytes;
    uint8_t chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(file);
    return bytes;
}

// The tail of an image and the table it locates; aborts when they do not fit the file.
std::vector<SectionRecord> Table(const std::vector<uint8_t>& image) {
    if (image.size() < kFileTailBytes) std::abort();
    FileTail tail = LoadFileTail(image.data() + image.size() - kFileTailBytes);
    if (uint64_t(tail.tableOffset) + uint64_t(tail.sectionCount) * kSectionRecordBytes + kFileTailBytes != image.size())
        std::abort();
    std::vector<SectionRecord> records;
    for (uint32_t i = 0; i < tail.sectionCount; ++i)
        records.push_back(LoadSectionRecord(image.data() + tail.tableOffset + i * kSectionRecordBytes));
    return records;
}

// What a successful run promises about its two images.
void CheckImages(const std::string& base) {
    const std::vector<uint8_t> run = ReadAll(base + ".RUN");
    const std::vector<uint8_t> aws = ReadAll(base + ".AWS");
    const std::vector<SectionRecord> runTable = Table(run);
    const std::vector<SectionRecord> awsTable = Table(aws);
    if (runTable.size() != awsTable.size()) std::abort();
    const uint64_t runEnd = run.size() - kFileTailBytes - runTable.size() * kSectionRecordBytes;
    const uint64_t awsEnd = aws.size() - kFileTailBytes - awsTable.size() * kSectionRecordBytes;
    for (size_t i = 0; i < runTable.size(); ++i) {
        const SectionRecord r = runTable[i];
        if (r.origin != 4 || r.awsSize == 0) continue;  // info blocks and sections without bytes
        if (uint64_t(r.runOffset) + r.size > runEnd || uint64_t(r.awsOffset) + r.awsSize > awsEnd) std::abort();
        std::vector<uint8_t> unpacked;
        std::string error;
        if (!UnpackChunkStream(aws.data() + r.awsOffset, r.awsSize, unpacked, error)) std::abort();
        if (unpacked.size() != r.size) std::abort();
        if (r.size && std::memcmp(unpacked.data(), run.data() + r.runOffset, r.size) != 0) std::abort();
        if (Crc16Block(run.data() + r.runOffset, r.size, 0xFFFF) != r.rawCrc) std::abort();
        if (Crc16Block(aws.data() + r.awsOffset, r.awsSize, 0x0000) != r.awsCrc) std::abort();
    }
}

// Every input writes files: memory-backed /dev/shm, where there is one, makes that many times
// faster than a disk-backed temporary folder.
std::string scratch;  // removed when the fuzzer exits

void RemoveScratch() {
    std::error_code ignored;
    if (!scratch.empty()) std::filesystem::remove_all(scratch, ignored);
}

std::string ScratchRoot() {
    if (access("/dev/shm", W_OK) == 0) return "/dev/shm";
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

Bench& Setup() {
    static Bench bench = [] {
        Bench b;
        std::string pattern = ScratchRoot() + "/locator-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        b.dir = pattern;
        scratch = b.dir;
        std::atexit(RemoveScratch);
        b.base = b.dir + "/project";
        StorixSetRoot(b.dir.c_str());
        StorixInfoBlock bp{0x1234, 100, 80, 0x1111, 0x2222, 0x300000, 0};
        StorixInfoBlock fw{0x0042, 200, 150, 0x3333, 0x4444, 0x310000, 0};
        if (StorixWriteEntryForText(b.dir.c_str(), "BP\nQ\nR", "BP-INFO", &bp) != 0) std::abort();
        if (StorixWriteEntryForText(b.dir.c_str(), "FW\nS\nT", "FW-INFO", &fw) != 0) std::abort();
        QuorinSetMessageHandler([](void*, int32_t, int32_t, uint32_t) {}, nullptr);
        QuorinSetDialogHandler([](void*, int32_t mask) -> int32_t { return mask; }, nullptr);
        b.target = MakeTarget();
        return b;
    }();
    return bench;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bench& bench = Setup();
    std::string fud = bench.base + ".FUD";
    FILE* file = std::fopen(fud.c_str(), "wb");
    if (!file) std::abort();
    if (size && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);

    int blocksBefore = PlatformBlocksHeld();
    bench.params.basePath = bench.base.c_str();
    // The file's last byte also picks the area mode, so both forms of placement are reached.
    static const uint8_t kModes[] = {4, 8, 12, 2};
    bench.params.areaMode = kModes[size ? data[size - 1] % 4 : 0];
    bench.params.result = &bench.result;
    bench.params.bpInfoText = "BP\nQ\nR";
    bench.params.targetMemory = &bench.target;
    bench.params.fwInfoText = "FW\nS\nT";
    int32_t outcome = LocaterStart(&bench.params);
    if (outcome < 0 || outcome > 6 || outcome == 5) std::abort();
    if (PlatformBlocksHeld() != blocksBefore || PlatformFilesHeld() != 0) std::abort();
    if (outcome == 0) CheckImages(bench.base);
    return 0;
}
