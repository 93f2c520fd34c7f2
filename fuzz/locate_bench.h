// What the locate fuzz targets share: a scratch folder for the run's files, and the check that
// the two images of a run that reported success read back section by section.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "chunk_decoder.h"
#include "crc16.h"
#include "image_writer.h"

namespace fuzzbench {

inline std::vector<uint8_t> ReadAll(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return bytes;
    uint8_t chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(file);
    return bytes;
}

// The tail of an image and the table it locates; aborts when they do not fit the file.
inline std::vector<SectionRecord> Table(const std::vector<uint8_t>& image) {
    ImageTableOf<SectionRecord> table = ReadImageTable<SectionRecord>(image.data(), image.size());
    if (!table.ok) std::abort();
    return table.records;
}

// What a successful run promises about its two images.
inline void CheckImages(const std::string& base) {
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
inline std::string scratch;  // removed when the fuzzer exits

inline void RemoveScratch() {
    std::error_code ignored;
    if (!scratch.empty()) std::filesystem::remove_all(scratch, ignored);
}

inline std::string ScratchRoot() {
    if (access("/dev/shm", W_OK) == 0) return "/dev/shm";
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// A fresh folder under the scratch root for this process, removed at exit.
inline std::string MakeScratch(const char* name) {
    std::string pattern = ScratchRoot() + "/" + name + "-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    scratch = pattern;
    std::atexit(RemoveScratch);
    return pattern;
}

}  // namespace fuzzbench
