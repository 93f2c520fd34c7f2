// Test material for the codec benchmarks: one corpus per class of bytes that firmware images
// are made of, each cut into the 16 KiB pieces that the image writer hands to the chunk coder.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

using CorpusBytes = std::vector<uint8_t>;

struct CorpusClass {
    std::string name;
    std::string source;  // where the bytes came from, for the benchmark's report
    CorpusBytes bytes;   // a whole number of pieces
};

inline constexpr size_t kCorpusPiece = 16384;

// Builds every class with about `bytesPerClass` bytes (rounded to whole pieces). Machine code and
// text are read from the system's own binaries and documents; where none are found they are
// replaced by generated stand-ins and the source says so.
std::vector<CorpusClass> BuildCodecCorpus(size_t bytesPerClass);
