// Fuzzes a whole locate run on an arbitrary object file, with a fixed, valid target and store.
// Whatever the file holds, the call must return, give back every block and close every file, and
// show exactly one message when it fails and none when it succeeds;
// a run that reports success must have written images whose sections read back: every written
// section's chunks decode to its raw bytes, and both checksums match.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "locate_bench.h"
#include "locator.h"
#include "platform.h"
#include "quorin_control.h"
#include "storix_control.h"

namespace {
int shownMessages = 0;

// Files named like an image's temporary: "<base>.<RUN or AWS>.<unique>.tmp".
int TemporariesIn(const std::string& dir) {
    int found = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
        if (entry.path().extension() == ".tmp") ++found;
    return found;
}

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

Bench& Setup() {
    static Bench bench = [] {
        Bench b;
        b.dir = fuzzbench::MakeScratch("locator-fuzz");
        b.base = b.dir + "/project";
        StorixSetRoot(b.dir.c_str());
        StorixInfoBlock bp{0x1234, 100, 80, 0x1111, 0x2222, 0x300000, 0};
        StorixInfoBlock fw{0x0042, 200, 150, 0x3333, 0x4444, 0x310000, 0};
        if (StorixWriteEntryForText(b.dir.c_str(), "BP\nQ\nR", "BP-INFO", &bp) != 0) std::abort();
        if (StorixWriteEntryForText(b.dir.c_str(), "FW\nS\nT", "FW-INFO", &fw) != 0) std::abort();
        QuorinSetMessageHandler([](void*, int32_t, int32_t, uint32_t) { ++shownMessages; }, nullptr);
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
    // The low byte of the trailer's third word, which the locator carries but never uses, picks
    // the area mode, so a sound file reaches both forms of placement (the file's last byte is the
    // magic's and the same in every sound file).
    static const uint8_t kModes[] = {4, 8, 12, 2};
    bench.params.areaMode = kModes[size >= 8 ? data[size - 8] % 4 : 0];
    bench.params.result = &bench.result;
    bench.params.bpInfoText = "BP\nQ\nR";
    bench.params.targetMemory = &bench.target;
    bench.params.fwInfoText = "FW\nS\nT";
    shownMessages = 0;
    int32_t outcome = LocaterStart(&bench.params);
    if (outcome < 0 || outcome > 6 || outcome == 5) std::abort();
    if (PlatformBlocksHeld() != blocksBefore || PlatformFilesHeld() != 0) std::abort();
    if ((outcome == 0) != (shownMessages == 0) || shownMessages > 1) std::abort();  // one message exactly on failure
    if (outcome == 0) fuzzbench::CheckImages(bench.base);
    // Success or failure, the images' temporaries are gone: renamed into place or removed.
    if (TemporariesIn(bench.dir) != 0) std::abort();
    return 0;
}
