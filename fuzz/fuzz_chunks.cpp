// Fuzzes the chunk decoder with arbitrary bytes, and the coder with arbitrary pieces: it must make
// exactly the chunk of the plain encoder (tests/support), whatever it packs must decode to
// exactly the piece, and a packed payload must be shorter than the piece.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chunk_coder.h"
#include "chunk_decoder.h"
#include "reference_chunk_coder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the mode, so one corpus serves both.
    const uint8_t* bytes = data + 1;
    size_t length = size - 1;
    std::vector<uint8_t> output;
    std::string error;
    if (data[0] & 1) {
        UnpackChunkStream(bytes, length, output, error);
        return 0;
    }
    if (length > kChunkPieceLimit) length = kChunkPieceLimit;
    static uint8_t chunk[16639];
    uint32_t written = PackChunk(bytes, uint16_t(length), chunk);
    if (written < kChunkHeaderSize || written > kChunkHeaderSize + kChunkPieceLimit) std::abort();
    ChunkHeader header = LoadChunkHeader(chunk);
    if (header.rawLength != length) std::abort();
    if (header.tag == kChunkTagPacked && header.payloadLength >= header.rawLength) std::abort();
    const std::vector<uint8_t> reference = ReferencePackChunk(bytes, length);
    if (reference.size() != written || std::memcmp(reference.data(), chunk, written) != 0) std::abort();
    size_t used = 0;
    if (!UnpackChunk(chunk, written, output, used, error)) std::abort();
    if (used != written || output.size() != length) std::abort();
    if (length && std::memcmp(output.data(), bytes, length) != 0) std::abort();
    return 0;
}
