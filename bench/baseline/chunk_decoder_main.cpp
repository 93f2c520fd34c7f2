// Decoder of the compressed image's chunks: the reverse of the chunk coder, strict about every
// field, so that tools can show exactly what is wrong with a damaged image. Bounds are checked
// before every read of the chunk and every write of the piece.
#include "chunk_decoder.h"

#include <cstdarg>
#include <cstdio>

#include "byte_order.h"

// The formatter's arguments are checked like printf's: as GNU printf by g++ (MinGW's printf
// would not know %zu), as printf by clang, which knows no gnu_printf.
#if defined(__clang__)
#define LOCATOR_PRINTF_FORMAT(f, a) [[gnu::format(printf, f, a)]]
#else
#define LOCATOR_PRINTF_FORMAT(f, a) [[gnu::format(gnu_printf, f, a)]]
#endif

namespace {

// Turns a run of chunks back into the bytes they were packed from, appending to the caller's
// vector. UnpackChunkStream steps from chunk to chunk, UnpackChunk checks one header and either
// copies the payload or hands it to UnpackStream, which decodes flag groups. Each failure returns
// false with a message built by Fail, and the two outer functions first cut the output back to its
// size on entry, so a caller never sees half a result.
constexpr unsigned kShortestLongForm = 17;
constexpr unsigned kLongFormCode = 15;
constexpr unsigned kSmallestDistance = 2;

// Returns false in every case, so a check can report and leave in one statement. The message is
// cut to 255 characters and replaces what error held, so a prefix has to be joined by the caller.
// The numbers 2 and 3 are the positions of the format and of its first argument.
LOCATOR_PRINTF_FORMAT(2, 3) bool Fail(std::string& error, const char* format, ...) {
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    error = text;
    return false;
}

// Decodes a packed stream into piece[0, rawLength). Every item is checked against what is left
// of the stream and of the piece before it is used.
bool UnpackStream(const uint8_t* stream, size_t streamLength, uint8_t* piece, size_t rawLength, std::string& error) {
    // in never exceeds streamLength and out never exceeds rawLength, so the unsigned differences
    // below cannot wrap.
    size_t in = 0;
    size_t out = 0;
    while (out < rawLength) {
        if (in >= streamLength)
            return Fail(error, "packed stream ends after %zu bytes with %zu of %zu piece bytes decoded", in, out,
                        rawLength);
        const size_t flagAt = in;
        const unsigned flags = stream[in++];
        unsigned mask = 0x80;
        // A full piece ends the group early, and mask then stands on the first item not used.
        for (; mask != 0 && out < rawLength; mask >>= 1) {
            const size_t itemAt = in;
            if ((flags & mask) == 0) {
                if (in >= streamLength)
                    return Fail(error, "packed stream ends at byte %zu where a literal is announced", itemAt);
                piece[out++] = stream[in++];
                continue;
            }
            if (streamLength - in < 2)
                return Fail(error, "packed stream ends inside the match at byte %zu", itemAt);
            const unsigned word = LoadU16(stream + in);
            in += 2;
            // For example, the word 0x3005 gives distance 5 and code 3, so length 5.
            const unsigned distance = word & 0x0FFF;
            const unsigned code = word >> 12;
            unsigned length = code + 2;
            if (code == 0) return Fail(error, "match at stream byte %zu has length code 0", itemAt);
            if (code == kLongFormCode) {
                if (in >= streamLength)
                    return Fail(error, "packed stream ends inside the match at byte %zu", itemAt);
                // Replaces the 17 that code + 2 gave.
                length = stream[in++];
                // Lengths up to 16 have the short form, so each length has just one valid
                // encoding.
                if (length < kShortestLongForm)
                    return Fail(error, "match at stream byte %zu has a long-form length of %u, below %u", itemAt,
                                length, kShortestLongForm);
            }
            if (distance < kSmallestDistance)
                return Fail(error, "match at stream byte %zu has distance %u, below %u", itemAt, distance,
                            kSmallestDistance);
            // With distances from 2 up, this also means that the first two items of a stream must
            // be literals.
            if (distance > out)
                return Fail(error,
                            "match at stream byte %zu reaches %u bytes back but only %zu bytes precede it in the piece",
                            itemAt, distance, out);
            // Compared with what is left, so the loop below cannot write past the piece.
            if (length > rawLength - out)
                return Fail(error, "match at stream byte %zu of %u bytes runs past the piece end (%zu of %zu bytes)",
                            itemAt, length, out, rawLength);
            // One byte at a time: the match may overlap the bytes it produces.
            for (unsigned i = 0; i < length; ++i, ++out) piece[out] = piece[out - distance];
        }
        // Covers the bit at mask and all below it: after three items mask is 0x10, and the test is
        // against 0x1F. A mask of 0 means that all eight items were used.
        if (mask != 0 && (flags & ((mask << 1) - 1)) != 0)
            return Fail(error, "flag byte at stream byte %zu announces items after the end of the piece", flagAt);
    }
    // Bytes left over are an error too, although the piece is complete.
    if (in != streamLength)
        return Fail(error, "packed stream complete after %zu bytes but the payload holds %zu", in, streamLength);
    return true;
}

}  // namespace

// Appends one piece to output and sets chunkSize only on success. length may run past this chunk;
// the bytes after it are left to the caller.
bool UnpackChunk(const uint8_t* bytes, size_t length, std::vector<uint8_t>& output, size_t& chunkSize,
                 std::string& error) {
    if (length < kChunkHeaderSize)
        return Fail(error, "chunk header cut off: %zu of %u bytes", length, unsigned(kChunkHeaderSize));
    const ChunkHeader header = LoadChunkHeader(bytes);
    if (header.tag != kChunkTagPacked && header.tag != kChunkTagStored)
        return Fail(error, "unknown chunk tag 0x%02X 0x%02X (expected \"DP\" or \"DU\")", bytes[0], bytes[1]);
    // Checked before the resize, so a damaged header cannot ask for more than one piece of memory.
    if (header.rawLength > kChunkPieceLimit)
        return Fail(error, "raw length %u exceeds the largest piece of %u bytes", unsigned(header.rawLength),
                    unsigned(kChunkPieceLimit));
    // The header check above keeps this subtraction from wrapping.
    if (header.payloadLength > length - kChunkHeaderSize)
        return Fail(error, "chunk payload cut off: the header announces %u bytes but %zu follow",
                    unsigned(header.payloadLength), length - kChunkHeaderSize);
    const uint8_t* payload = bytes + kChunkHeaderSize;
    if (header.tag == kChunkTagStored) {
        if (header.payloadLength != header.rawLength)
            return Fail(error, "stored chunk with payload length %u but raw length %u", unsigned(header.payloadLength),
                        unsigned(header.rawLength));
        output.insert(output.end(), payload, payload + header.payloadLength);
    } else {
        // Equal lengths are refused as well, so an empty piece is valid only as a stored chunk.
        if (header.payloadLength >= header.rawLength)
            return Fail(error, "packed chunk not shorter than its piece: payload length %u, raw length %u",
                        unsigned(header.payloadLength), unsigned(header.rawLength));
        // Kept as an index because the resize may move the buffer; the pointer is taken after it.
        const size_t before = output.size();
        output.resize(before + header.rawLength);
        if (!UnpackStream(payload, header.payloadLength, output.data() + before, header.rawLength, error)) {
            output.resize(before);
            return false;
        }
    }
    chunkSize = kChunkHeaderSize + header.payloadLength;
    return true;
}

// All or nothing: damage in a late chunk also removes the pieces of the earlier ones. Empty input
// succeeds and appends nothing.
bool UnpackChunkStream(const uint8_t* bytes, size_t length, std::vector<uint8_t>& output, std::string& error) {
    const size_t before = output.size();
    size_t offset = 0;
    for (size_t index = 0; offset < length; ++index) {
        size_t chunkSize = 0;
        // A string of its own, because Fail would overwrite the position prefix written to error.
        std::string damage;
        if (!UnpackChunk(bytes + offset, length - offset, output, chunkSize, damage)) {
            output.resize(before);
            Fail(error, "chunk %zu at offset %zu: ", index, offset);
            error += damage;
            return false;
        }
        // Moves on by at least the header size and never past length, since the payload was
        // checked against the bytes left.
        offset += chunkSize;
    }
    return true;
}
