// The chunk encoder written out plainly, step by step as the image format defines it: the
// 6400-byte window that slides by 2048, one hash chain per sum key, every candidate measured.
// Slow and obvious on purpose; the tests and the chunk fuzzer hold the real coder to its bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// Packs `length` bytes into `out` with room for `capacity` bytes; returns the packed length, or
// -1 when the piece is not compressible. Keeps storage of its own: calls must not overlap.
int ReferenceLzCompress(uint8_t* out, int capacity, const uint8_t* source, int length);

// The whole chunk, header and payload, as the reference makes it.
std::vector<uint8_t> ReferencePackChunk(const uint8_t* source, size_t length);
