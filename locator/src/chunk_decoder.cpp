// Decoder of the compressed image's chunks: the reverse of the chunk coder, strict about every
// field, so that tools can show exactly what is wrong with a damaged image. Bounds are checked
// before every read of the chunk and every write of the piece; matches are copied by words
// where the piece has room for it.
#include "chunk_decoder.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "byte_order.h"

// The formatter's arguments are checked like printf's: as GNU printf by g++ (MinGW's printf
// would not know %zu), as printf by clang, which knows no gnu_printf.
#if defined(__clang__)
#define LOCATOR_PRINTF_FORMAT(f, a) [[gnu::format(printf, f, a)]]
#else
#define LOCATOR_PRINTF_FORMAT(f, a) [[gnu::format(gnu_printf, f, a)]]
#endif

namespace {

constexpr unsigned kShortestLongForm = 17;
constexpr unsigned kLongFormCode = 15;
constexpr unsigned kSmallestDistance = 2;

LOCATOR_PRINTF_FORMAT(2, 3) bool Fail(std::string& error, const char* format, ...) {
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    error = text;
    return false;
}

// The first `period` bytes of `word` (2 to 7) repeated over all eight.
inline uint64_t RepeatPattern(uint64_t word, unsigned period) {
    word &= ~uint64_t(0) >> (64 - 8 * period);
    word |= word << (8 * period);
    if (period < 4) word |= word << (16 * period);
    return word;
}

// Appends a match of `length` bytes from `distance` back at piece[out]; the caller has checked
// both against the piece. Where the piece has 16 bytes to spare behind the match, the copy goes
// by whole words, which may write up to 15 bytes past the match: they lie inside the piece and
// are overwritten by the items that follow. A distance of 16 or more copies 16 bytes at a time
// (each word reads only bytes already final), 8 to 15 eight at a time, and shorter distances
// store the pattern of the last `distance` bytes, spread over 16 bytes.
inline void CopyMatch(uint8_t* piece, size_t out, size_t rawLength, unsigned distance, unsigned length) {
    uint8_t* to = piece + out;
    const uint8_t* from = to - distance;
    if (rawLength - out < length + 16) {
        for (unsigned i = 0; i < length; ++i) to[i] = from[i];  // the match may overlap its own output
        return;
    }
    if (distance >= 16) {
        for (unsigned k = 0; k < length; k += 16) std::memcpy(to + k, from + k, 16);
    } else if (distance >= 8) {
        for (unsigned k = 0; k < length; k += 8) std::memcpy(to + k, from + k, 8);
    } else {
        // A short pattern is spread over 16 bytes held in registers and stored at every whole
        // number of patterns that fits in 16: no store is read back, so no copy waits for the one
        // before it.
        const uint64_t low = RepeatPattern(LoadU64(from), distance);
        const uint64_t high = RepeatPattern(low >> (8 * (8 % distance)), distance);  // from byte 8 on
        const unsigned step = distance * (16 / distance);
        for (unsigned k = 0; k < length; k += step) {
            StoreU64(to + k, low);
            StoreU64(to + k + 8, high);
        }
    }
}

// Reads the match at stream[in] and checks it against the format and against the piece bytes
// decoded so far (`out`); advances `in` past it. kWatchEnd says whether the match may be cut off
// by the end of the stream, which a caller that knows eight whole items remain need not check.
template <bool kWatchEnd>
inline bool ReadMatch(const uint8_t* stream, size_t streamLength, size_t& in, size_t out, unsigned& distance,
                      unsigned& length, std::string& error) {
    const size_t itemAt = in;
    if (kWatchEnd && streamLength - in < 2)
        return Fail(error, "packed stream ends inside the match at byte %zu", itemAt);
    const unsigned word = LoadU16(stream + in);
    in += 2;
    distance = word & 0x0FFF;
    const unsigned code = word >> 12;
    length = code + 2;
    if (code == 0) return Fail(error, "match at stream byte %zu has length code 0", itemAt);
    if (code == kLongFormCode) {
        if (kWatchEnd && in >= streamLength)
            return Fail(error, "packed stream ends inside the match at byte %zu", itemAt);
        length = stream[in++];
        if (length < kShortestLongForm)
            return Fail(error, "match at stream byte %zu has a long-form length of %u, below %u", itemAt, length,
                        kShortestLongForm);
    }
    if (distance < kSmallestDistance)
        return Fail(error, "match at stream byte %zu has distance %u, below %u", itemAt, distance, kSmallestDistance);
    if (distance > out)
        return Fail(error, "match at stream byte %zu reaches %u bytes back but only %zu bytes precede it in the piece",
                    itemAt, distance, out);
    return true;
}

// Decodes a packed stream into piece[0, rawLength). Every item is checked against what is left
// of the stream and of the piece before it is used.
bool UnpackStream(const uint8_t* stream, size_t streamLength, uint8_t* piece, size_t rawLength, std::string& error) {
    size_t in = 0;
    size_t out = 0;
    while (out < rawLength) {
        if (in >= streamLength)
            return Fail(error, "packed stream ends after %zu bytes with %zu of %zu piece bytes decoded", in, out,
                        rawLength);
        const size_t flagAt = in;
        const unsigned flags = stream[in++];
        // Eight literals in a row, all present and all inside the piece: one copy.
        if (flags == 0 && streamLength - in >= 8 && rawLength - out >= 8) {
            std::memcpy(piece + out, stream + in, 8);
            in += 8;
            out += 8;
            continue;
        }
        // A whole group whose eight items are sure to lie inside the stream and to fit the piece:
        // the same checks of every match, without the bounds checks of stream and piece.
        if (streamLength - in >= 24 && rawLength - out >= 8 * 255 + 16) {
            for (unsigned bit = 0x80; bit != 0; bit >>= 1) {
                if ((flags & bit) == 0) {
                    piece[out++] = stream[in++];
                    continue;
                }
                unsigned distance = 0, length = 0;
                if (!ReadMatch<false>(stream, streamLength, in, out, distance, length, error)) return false;
                if (distance >= 8 && length <= 16) {  // the short form: two words, the second may read the first
                    std::memcpy(piece + out, piece + out - distance, 8);
                    std::memcpy(piece + out + 8, piece + out - distance + 8, 8);
                } else {
                    CopyMatch(piece, out, rawLength, distance, length);
                }
                out += length;
            }
            continue;
        }
        unsigned mask = 0x80;
        for (; mask != 0 && out < rawLength; mask >>= 1) {
            const size_t itemAt = in;
            if ((flags & mask) == 0) {
                if (in >= streamLength)
                    return Fail(error, "packed stream ends at byte %zu where a literal is announced", itemAt);
                piece[out++] = stream[in++];
                continue;
            }
            unsigned distance = 0, length = 0;
            if (!ReadMatch<true>(stream, streamLength, in, out, distance, length, error)) return false;
            if (length > rawLength - out)
                return Fail(error, "match at stream byte %zu of %u bytes runs past the piece end (%zu of %zu bytes)",
                            itemAt, length, out, rawLength);
            CopyMatch(piece, out, rawLength, distance, length);
            out += length;
        }
        if (mask != 0 && (flags & ((mask << 1) - 1)) != 0)
            return Fail(error, "flag byte at stream byte %zu announces items after the end of the piece", flagAt);
    }
    if (in != streamLength)
        return Fail(error, "packed stream complete after %zu bytes but the payload holds %zu", in, streamLength);
    return true;
}

}  // namespace

bool UnpackChunk(const uint8_t* bytes, size_t length, std::vector<uint8_t>& output, size_t& chunkSize,
                 std::string& error) {
    if (length < kChunkHeaderSize)
        return Fail(error, "chunk header cut off: %zu of %u bytes", length, unsigned(kChunkHeaderSize));
    const ChunkHeader header = LoadChunkHeader(bytes);
    if (header.tag != kChunkTagPacked && header.tag != kChunkTagStored)
        return Fail(error, "unknown chunk tag 0x%02X 0x%02X (expected \"DP\" or \"DU\")", bytes[0], bytes[1]);
    if (header.rawLength > kChunkPieceLimit)
        return Fail(error, "raw length %u exceeds the largest piece of %u bytes", unsigned(header.rawLength),
                    unsigned(kChunkPieceLimit));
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
        if (header.payloadLength >= header.rawLength)
            return Fail(error, "packed chunk not shorter than its piece: payload length %u, raw length %u",
                        unsigned(header.payloadLength), unsigned(header.rawLength));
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

bool UnpackChunkStream(const uint8_t* bytes, size_t length, std::vector<uint8_t>& output, std::string& error) {
    const size_t before = output.size();
    size_t offset = 0;
    for (size_t index = 0; offset < length; ++index) {
        size_t chunkSize = 0;
        std::string damage;
        if (!UnpackChunk(bytes + offset, length - offset, output, chunkSize, damage)) {
            output.resize(before);
            Fail(error, "chunk %zu at offset %zu: ", index, offset);
            error += damage;
            return false;
        }
        offset += chunkSize;
    }
    return true;
}
