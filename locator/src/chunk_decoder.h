// Decoder of the compressed image's chunks, for our tools and tests. It reads outside bytes, so
// every field and every item of a packed stream is checked; damage gives an error text and
// never a read or write out of bounds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chunk_coder.h"

// Decodes the one chunk at the front of bytes[0, length) and appends its piece (rawLength bytes)
// to `output`. On success returns true and sets `chunkSize` to the bytes the chunk occupies,
// 6 + payloadLength; bytes after the chunk are not looked at. On failure returns false, sets
// `error` to a description of the damage and leaves `output` as it was.
bool UnpackChunk(const uint8_t* bytes, size_t length, std::vector<uint8_t>& output, size_t& chunkSize,
                 std::string& error);

// Decodes a run of chunks that fills bytes[0, length) exactly (the chunks of a segment or of a
// section) and appends all pieces to `output`. An empty run is valid and appends nothing. On
// failure returns false, `error` names the chunk (index and offset) and the damage, and
// `output` is left as it was.
bool UnpackChunkStream(const uint8_t* bytes, size_t length, std::vector<uint8_t>& output, std::string& error);
