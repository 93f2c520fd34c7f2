// The chunk coder of the compressed image: every piece of a segment (at most 16384 bytes)
// becomes one chunk, a 6-byte ChunkHeader followed by either an LZ-packed stream ("DP") or the
// piece unchanged ("DU"). The stream format is described in chunk_coder.cpp, beside the encoder.
#pragma once
#include <cstdint>

// Chunk tags, read as little-endian 16-bit values of the two ASCII letters.
inline constexpr uint16_t kChunkTagPacked = 0x5044;  // "DP": payload is a packed stream
inline constexpr uint16_t kChunkTagStored = 0x5544;  // "DU": payload is the piece itself

inline constexpr uint32_t kChunkHeaderSize = 6;
inline constexpr uint32_t kChunkPieceLimit = 16384;  // largest piece the image writer hands over

// The header in front of every chunk: 6 bytes, little-endian, no padding.
//   offset 0  tag            kChunkTagPacked or kChunkTagStored
//   offset 2  payloadLength  bytes of payload after the header
//   offset 4  rawLength      bytes of the piece; equals payloadLength for "DU", exceeds it for "DP"
struct ChunkHeader {
    uint16_t tag;
    uint16_t payloadLength;
    uint16_t rawLength;
};
static_assert(sizeof(ChunkHeader) == 6, "ChunkHeader is the 6-byte chunk header");

// Byte-by-byte little-endian access; `bytes` must hold kChunkHeaderSize bytes.
ChunkHeader LoadChunkHeader(const uint8_t* bytes);
void StoreChunkHeader(uint8_t* bytes, const ChunkHeader& header);

// Turns one piece into a chunk at `output`, which must have room for 6 + length bytes. Packs the
// piece when the packed stream comes out shorter than the give-up limit, else stores it.
// Returns the bytes written, 6 + payloadLength. Never fails; a length of 0 gives a 6-byte "DU".
uint32_t PackChunk(const uint8_t* source, uint16_t length, uint8_t* output);

// Packs `length` source bytes into `destination` and returns the packed length, or -1 when the
// piece is not compressible (length 0 or less, capacity 25 or less, or the stream would not stay
// below capacity - 25 bytes). Never writes at or beyond `capacity` bytes. Uses the coder's one
// fixed working storage: calls must not overlap.
int16_t LzCompress(uint8_t* destination, int16_t capacity, const uint8_t* source, int16_t length);
