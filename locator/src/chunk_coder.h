// The chunk coder of the compressed image: every piece of a segment (at most 16384 bytes)
// becomes one chunk, a 6-byte ChunkHeader followed by either an LZ-packed stream ("DP") or the
// piece unchanged ("DU"). The stream format is described in chunk_coder.cpp, beside the encoder.
#pragma once
#include <cstdint>

#include "image_format.h"  // ChunkHeader, its tags and the piece limit

// Turns one piece into a chunk at `output`, which must have room for 6 + length bytes. Packs the
// piece when the packed stream comes out shorter than the give-up limit, else stores it.
// Returns the bytes written, 6 + payloadLength. Never fails; a length of 0 gives a 6-byte "DU".
uint32_t PackChunk(const uint8_t* source, uint16_t length, uint8_t* output);

// Packs `length` source bytes into `destination` and returns the packed length, or -1 when the
// piece is not compressible (length 0 or less, capacity 25 or less, or the stream would not stay
// below capacity - 25 bytes). Never writes at or beyond `capacity` bytes. Uses the coder's one
// fixed working storage: calls must not overlap.
int16_t LzCompress(uint8_t* destination, int16_t capacity, const uint8_t* source, int16_t length);
