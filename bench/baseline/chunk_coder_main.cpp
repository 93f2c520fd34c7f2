// Chunk coder of the compressed image: the LZ encoder that packs one piece of a segment, and the
// chunk header around it. The exact bytes are part of the image format, so every choice below
// (window, key, chain order, tie-breaks, give-up point) is fixed; see the format notes.
#include "chunk_coder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

#include "byte_order.h"

/*
 * Chunk format
 * ============
 *
 *   +-----+-----+---------------+-----------+------------------------------+
 *   | tag (2)   | payloadLength | rawLength | payload: payloadLength bytes |
 *   +-----+-----+---------------+-----------+------------------------------+
 *   all little-endian 16-bit; tag "DU" (0x44 0x55): the payload is the piece itself and
 *   payloadLength == rawLength; tag "DP" (0x44 0x50): the payload is a packed stream and
 *   payloadLength < rawLength. A chunk is therefore never longer than 6 + rawLength bytes.
 *
 * Packed stream
 * -------------
 *   group := flag byte, then up to 8 items. Bit 7 of the flag byte describes the first item,
 *            bit 0 the eighth; 0 = literal, 1 = match. Only the last group may be short; its
 *            unused low bits are 0, and a stream never ends in a flag byte that announces nothing.
 *   literal := one byte, copied to the output.
 *   match := word (little-endian 16 bits) = distance | (code << 12), distance 2..4095
 *            code 1..14: length = code + 2 (3..16)
 *            code 15:    one more byte follows, the length 17..255
 *            code 0 does not occur.
 *   A match copies `length` bytes one at a time from `distance` bytes before the current end of
 *   the output, so it may overlap what it produces. Decoding stops when rawLength bytes are out;
 *   by then exactly payloadLength bytes must have been read.
 *
 * Encoder
 * -------
 *   Every piece starts from an empty history, so each chunk decodes on its own. The piece is
 *   worked through a 6400-byte window; position P is the next byte to code, F the bytes loaded.
 *   Each position q is entered into a hash chain of its first three bytes (the reference key is
 *   W[q] + 2*W[q+1] + 4*W[q+2], 0..1785, with 1792 heads): head[key] is the newest position,
 *   link[q] the next older one. Entries trail P by one byte,
 *   so the byte just before P is never a candidate and distance 1 is never produced.
 *   At P the chain is walked newest first down to P - 4095; a candidate replaces the best only
 *   when strictly longer, and the walk ends at the first match of 64 bytes or more. The length
 *   is clamped to 255 and to the bytes loaded; 2 or less codes a literal. When P passes 6144 the
 *   window slides down by 2048 and is refilled from the piece. The flag group is checked when a
 *   new flag byte is reserved: once the output reaches capacity - 25 the encoder gives up (the
 *   piece is stored instead), which keeps every packed stream shorter than its piece.
 *
 *   What a step depends on is only this: the nearest candidate of 64 bytes or more if there is
 *   one, else the nearest among the longest, and only candidates that share P's first three
 *   bytes can be either. The search below keeps to that and finds it with less work:
 *   - the three-byte chains use a well-spread hash of the three bytes instead of the sum above,
 *     so that a chain holds few strangers (the sum puts all lowercase text on ~180 keys);
 *   - a count per hash of the positions within reach proves, when it is 0, that P has no
 *     candidate, and the step is a literal without any walk (most of random data);
 *   - a second chain over the first eight bytes is walked first; when it holds a candidate at
 *     all, every candidate as long as the best is in it, so the three-byte chain (hundreds of
 *     candidates on repetitive data) is walked only when none shares eight bytes with P.
 *   Every walk visits its candidates nearest first under the same rules, so the bytes are those
 *   of the plain walk; the tests compare the two on varied data.
 */

namespace {

constexpr int kWindowSize = 6400;
constexpr int kWindowPad = 8;  // keys and word compares may read a few bytes past the fill
constexpr int kHeadCount = 1792;
constexpr int kSlideThreshold = 6144;
constexpr int kSlideShift = 2048;
constexpr int kKeptAfterSlide = kWindowSize - kSlideShift;  // 4352
constexpr int kMaxDistance = 4095;
constexpr int kShortestMatch = 3;
constexpr int kLongestMatch = 255;
constexpr int kLongestShortForm = 16;
constexpr int kGoodMatch = 64;  // a match this long ends the search at once
constexpr int kGiveUpMargin = 25;
constexpr int kSmallestCapacity = kGiveUpMargin + 1;
constexpr uint8_t kFirstFlagBit = 0x80;

constexpr int kLongPrefix = 8;
constexpr int kLongHeadBits = 12;
constexpr int kLongHeadCount = 1 << kLongHeadBits;
constexpr int kReachBits = 14;
constexpr int kReachCount = 1 << kReachBits;

static_assert(kSlideThreshold + 1 - kSlideShift - kMaxDistance >= 0,
              "after a slide every position within reach of P is still in the window");
static_assert(kWindowSize - kSlideThreshold > kLongestMatch,
              "while bytes are pending, a whole longest match is loaded");

// The encoder's tables: one set per loaded library, reused by every call.
//   window, head, link    the window and the three-byte chains
//   longHead, longLink    chains of the positions that share their first eight bytes
//   reach                 per hash of three bytes, how many positions within reach of P have it;
//                         0 proves that P has no candidate, and a literal follows without a walk
struct LzWorkspace {
    uint8_t window[kWindowSize + kWindowPad];
    int16_t head[kHeadCount];
    int16_t link[kWindowSize];
    int16_t longHead[kLongHeadCount];
    int16_t longLink[kWindowSize];
    uint16_t reach[kReachCount];
};

LzWorkspace lzWork;

// The state of one call. Kept apart from the tables so that it can stay in registers: stores
// into the output bytes could otherwise alias it.
struct LzCursor {
    const uint8_t* pending;  // source bytes not yet loaded into the window
    int pendingCount;
    int position;   // P
    int fill;       // F
    int longNext;   // next position to enter into the eight-byte chains
    int reachLow;   // first position still counted in reach

    uint8_t* output;
    int outputLength;
    int capacity;
    int flagPosition;
    uint8_t flagValue;
    uint8_t flagMask;
};

inline uint64_t LoadWord(const uint8_t* bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// Index of the first differing byte of two words loaded from memory (difference not zero).
inline int FirstDifferentByte(uint64_t difference) {
    if constexpr (std::endian::native == std::endian::little)
        return std::countr_zero(difference) >> 3;
    else
        return std::countl_zero(difference) >> 3;
}

// The chain key of position q: a hash of its three bytes onto the 1792 heads. Any key that
// gives equal triples equal keys yields the same steps, because only candidates that share the
// first three bytes with P can ever become the match. The plain sum W[q] + 2*W[q+1] + 4*W[q+2]
// would do as well but crowds text and tables onto a few hundred keys, and every stranger in a
// chain costs a step of the walk.
inline uint32_t LzTriple(const uint8_t* window, int q) { return LoadU32(window + q) & 0xFFFFFF; }

inline uint32_t LzSpread(uint32_t triple) { return triple * 2654435761u; }

inline int LzKey(uint32_t spread) { return int(((spread >> 21) * 7) >> 3); }  // 0..2047 onto 0..1791

inline int LzReachKey(uint32_t spread) { return int(spread >> (32 - kReachBits)); }

inline int LzLongKey(uint64_t prefix) { return int((prefix * 0x9E3779B97F4A7C15ull) >> (64 - kLongHeadBits)); }

// Enters positions first to last into the chains: link[q] = head[key], head[key] = q, the same
// for the eight-byte chains, and counts them in reach. Inside a run of one byte value the key
// repeats and the head just stored is q - 1 itself: taking it from the register spares the key
// and a load that would wait for the store; the reach count is added once per run.
inline void LzEnter(LzWorkspace& z, LzCursor& c, int first, int last) {
    const uint8_t* window = z.window;
    // Usually the eight-byte chains are level with the others; when they are not (the first
    // positions, or prefixes that were not wholly loaded yet) they catch up on their own.
    const bool together = c.longNext == first && last <= c.fill - kLongPrefix;
    uint32_t previous = ~0u;  // no triple has bits above 24
    uint64_t previousPrefix = 0;
    int key = 0, reachKey = 0, run = 0, longKey = 0;
    for (int q = first; q <= last; ++q) {
        uint32_t triple = LzTriple(window, q);
        if (triple != previous) {
            z.reach[reachKey] = uint16_t(z.reach[reachKey] + run);
            run = 0;
            uint32_t spread = LzSpread(triple);
            key = LzKey(spread);
            reachKey = LzReachKey(spread);
            z.link[q] = z.head[key];
        } else {
            z.link[q] = int16_t(q - 1);
        }
        z.head[key] = int16_t(q);
        previous = triple;
        ++run;
        if (together) {
            uint64_t prefix = LoadWord(window + q);
            if (q == first || prefix != previousPrefix) {
                longKey = LzLongKey(prefix);
                z.longLink[q] = z.longHead[longKey];
            } else {
                z.longLink[q] = int16_t(q - 1);
            }
            z.longHead[longKey] = int16_t(q);
            previousPrefix = prefix;
        }
    }
    z.reach[reachKey] = uint16_t(z.reach[reachKey] + run);
    if (together) c.longNext = last + 1;
}

// Takes the positions before `low` out of the reach counts. Their bytes are those they were
// counted with: a position whose triple reaches past the fill never comes this far behind P.
inline void LzLeaveReach(LzWorkspace& z, LzCursor& c, int low) {
    uint32_t previous = ~0u;
    int reachKey = 0, run = 0;
    for (; c.reachLow < low; ++c.reachLow) {
        uint32_t triple = LzTriple(z.window, c.reachLow);
        if (triple != previous) {
            z.reach[reachKey] = uint16_t(z.reach[reachKey] - run);
            run = 0;
            reachKey = LzReachKey(LzSpread(triple));
            previous = triple;
        }
        ++run;
    }
    z.reach[reachKey] = uint16_t(z.reach[reachKey] - run);
}

// Enters positions into the eight-byte chains up to `upTo`, but only those whose eight bytes are
// all loaded; the others cannot be eight-byte candidates before the window is refilled, and
// while bytes are pending P never gets that close to F.
inline void LzEnterLong(LzWorkspace& z, LzCursor& c, int upTo) {
    int last = std::min(upTo, c.fill - kLongPrefix);
    int key = 0;
    for (int q = c.longNext; q <= last; ++q) {
        uint64_t prefix = LoadWord(z.window + q);
        if (q == c.longNext || prefix != LoadWord(z.window + q - 1)) {
            key = LzLongKey(prefix);
            z.longLink[q] = z.longHead[key];
        } else {
            z.longLink[q] = int16_t(q - 1);  // as in LzEnter: inside a run
        }
        z.longHead[key] = int16_t(q);
    }
    c.longNext = std::max(c.longNext, last + 1);
}

// Stores the finished flag byte and reserves the next one. Returns true when the output has
// reached the give-up limit: the piece will then be stored unpacked.
inline bool LzFlushFlags(LzCursor& c) {
    c.output[c.flagPosition] = c.flagValue;
    c.flagPosition = c.outputLength;
    c.outputLength += 1;
    c.flagMask = kFirstFlagBit;
    c.flagValue = 0;
    return c.outputLength >= c.capacity - kGiveUpMargin;
}

inline bool LzEmitLiteral(LzWorkspace& z, LzCursor& c) {
    c.output[c.outputLength++] = z.window[c.position];
    c.flagMask >>= 1;
    if (c.flagMask == 0 && LzFlushFlags(c)) return true;
    if (c.position > 0) LzEnter(z, c, c.position - 1, c.position - 1);
    c.position += 1;
    return false;
}

inline bool LzEmitMatch(LzWorkspace& z, LzCursor& c, int length, int distance) {
    if (length <= kLongestShortForm) {
        StoreU16(c.output + c.outputLength, uint16_t(distance | ((length - 2) << 12)));
        c.outputLength += 2;
    } else {
        StoreU16(c.output + c.outputLength, uint16_t(distance | 0xF000));
        c.output[c.outputLength + 2] = uint8_t(length);
        c.outputLength += 3;
    }
    c.flagValue |= c.flagMask;
    c.flagMask >>= 1;
    if (c.flagMask == 0 && LzFlushFlags(c)) return true;
    LzEnter(z, c, std::max(c.position - 1, 0), c.position + length - 2);  // position -1 does not exist
    c.position += length;
    return false;
}

// Leading bytes in which the window agrees at s and p, at most `limit`, given that the first
// `from` bytes agree. The ranges may overlap; words past the fill are read from the padding
// but never counted.
inline int LzMatchLength(const uint8_t* window, int s, int p, int limit, int from = 0) {
    for (int n = from; n < limit; n += 8) {
        uint64_t difference = LoadWord(window + s + n) ^ LoadWord(window + p + n);
        if (difference != 0) return std::min(n + FirstDifferentByte(difference), limit);
    }
    return limit;
}

// Walks one chain nearest first from `s` down to `low` and applies the selection rule: strictly
// longer replaces, 64 or more ends the walk. Nothing after a candidate of min(64, limit) bytes
// can replace it, so the walk ends there.
//
// The three-byte walk first tests a candidate's byte at offset best (offset 2 while nothing is
// found): when it differs the candidate cannot be strictly longer. That rejects most candidates
// of tables and text for the price of one compare.
inline int LzWalkShort(const int16_t* link, const uint8_t* window, int s, int low, int p, int limit, int& distance) {
    int best = kShortestMatch - 1;  // anything shorter than 3 is a literal anyway
    const int enough = std::min(kGoodMatch, limit);
    for (; s >= low; s = link[s]) {
        if (window[s + best] != window[p + best]) continue;
        int n = LzMatchLength(window, s, p, limit);
        if (n > best) {
            best = n;
            distance = p - s;
            if (best >= enough) break;
        }
    }
    return best;
}

// The eight-byte walk passes over chain neighbours under the same key that do not share the
// first eight bytes with P, and measures every other candidate by whole words, replacing the
// best without a branch: on repetitive data whether a short candidate is longer is a coin toss,
// and a mispredicted branch costs more than the compare.
inline int LzWalkLong(const int16_t* link, const uint8_t* window, int s, int low, int p, int limit, int& distance) {
    const uint64_t prefix = LoadWord(window + p), following = LoadWord(window + p + kLongPrefix);
    int best = kLongPrefix - 1;  // every real candidate has at least eight bytes
    int nearest = distance;
    const int enough = std::min(kGoodMatch, limit);
    for (; s >= low; s = link[s]) {
        // Once the best is long, most candidates are shorter and the byte test rejects them
        // predictably (older copies of a run, for instance).
        if (best >= 2 * kLongPrefix && window[s + best] != window[p + best]) continue;
        if (LoadWord(window + s) != prefix) continue;
        uint64_t difference = LoadWord(window + s + kLongPrefix) ^ following;
        int n = difference != 0 ? kLongPrefix + FirstDifferentByte(difference)
                                : LzMatchLength(window, s, p, limit, 2 * kLongPrefix);
        n = std::min(n, limit);
        const bool longer = n > best;
        best = longer ? n : best;
        nearest = longer ? p - s : nearest;
        if (best >= enough) break;
    }
    distance = nearest;
    return best;
}

// The best match at P, already clamped to 255 and to the bytes loaded; 2 or less means a literal.
// The caller makes sure that at least three bytes are loaded from P on.
inline int LzFindMatch(LzWorkspace& z, LzCursor& c, int& distance) {
    const uint8_t* window = z.window;
    const int p = c.position;
    const int limit = std::min(c.fill - p, kLongestMatch);
    const int low = std::max(0, p - kMaxDistance);
    const uint32_t spread = LzSpread(LzTriple(window, p));
    LzLeaveReach(z, c, low);
    if (z.reach[LzReachKey(spread)] == 0) return 1;
    if (limit >= kLongPrefix) {
        LzEnterLong(z, c, p - 2);
        int best = LzWalkLong(z.longLink, window, z.longHead[LzLongKey(LoadWord(window + p))], low, p, limit, distance);
        if (best >= kLongPrefix) return best;
    }
    return LzWalkShort(z.link, window, z.head[LzKey(spread)], low, p, limit, distance);
}

inline void LzFillWindow(LzWorkspace& z, LzCursor& c) {
    int count = std::min(kWindowSize - c.fill, c.pendingCount);
    std::memcpy(z.window + c.fill, c.pending, size_t(count));
    c.pending += count;
    c.pendingCount -= count;
    c.fill += count;
}

inline void LzRebase(int16_t* entries, int count) {
    for (int i = 0; i < count; ++i) {
        int value = entries[i];
        entries[i] = int16_t(value - (kSlideShift & ~(value >> 15)));  // negative values stay
    }
}

void LzSlideWindow(LzWorkspace& z, LzCursor& c) {
    LzLeaveReach(z, c, kSlideShift);  // positions about to fall out must not stay counted
    std::memmove(z.window, z.window + kSlideShift, kKeptAfterSlide);
    std::memmove(z.link, z.link + kSlideShift, kKeptAfterSlide * sizeof(int16_t));
    std::memmove(z.longLink, z.longLink + kSlideShift, kKeptAfterSlide * sizeof(int16_t));
    c.position -= kSlideShift;
    c.fill -= kSlideShift;
    LzFillWindow(z, c);
    // Positions that fell out become negative and so end their chains.
    LzRebase(z.head, kHeadCount);
    LzRebase(z.link, kKeptAfterSlide);
    LzRebase(z.longHead, kLongHeadCount);
    LzRebase(z.longLink, kKeptAfterSlide);
    c.longNext = std::max(c.longNext - kSlideShift, 0);
    c.reachLow -= kSlideShift;
}

}  // namespace

ChunkHeader LoadChunkHeader(const uint8_t* bytes) {
    return ChunkHeader{LoadU16(bytes), LoadU16(bytes + 2), LoadU16(bytes + 4)};
}

void StoreChunkHeader(uint8_t* bytes, const ChunkHeader& header) {
    StoreU16(bytes, header.tag);
    StoreU16(bytes + 2, header.payloadLength);
    StoreU16(bytes + 4, header.rawLength);
}

int16_t LzCompress(uint8_t* destination, int16_t capacity, const uint8_t* source, int16_t length) {
    if (length <= 0 || capacity < kSmallestCapacity) return -1;
    LzWorkspace& z = lzWork;
    LzCursor c{};
    c.output = destination;
    c.capacity = capacity;
    c.flagPosition = 0;
    c.outputLength = 1;
    c.flagMask = kFirstFlagBit;
    c.flagValue = 0;

    c.pending = source;
    c.pendingCount = length;
    c.fill = 0;
    LzFillWindow(z, c);
    std::fill(std::begin(z.head), std::end(z.head), int16_t(-1));
    std::fill(std::begin(z.longHead), std::end(z.longHead), int16_t(-1));
    std::fill(std::begin(z.reach), std::end(z.reach), uint16_t(0));
    c.longNext = 0;
    c.reachLow = 0;
    c.position = 0;

    while (c.position < c.fill) {
        int distance = 0;
        // With two bytes or fewer left the clamp makes every step a literal: no search.
        int length = c.fill - c.position > 2 ? LzFindMatch(z, c, distance) : 1;
        bool gaveUp = length < kShortestMatch ? LzEmitLiteral(z, c) : LzEmitMatch(z, c, length, distance);
        if (gaveUp) return -1;
        if (c.position > kSlideThreshold) LzSlideWindow(z, c);
    }
    c.output[c.flagPosition] = c.flagValue;
    if (c.flagMask == kFirstFlagBit) c.outputLength -= 1;  // the last flag byte announces nothing
    return int16_t(c.outputLength);
}

uint32_t PackChunk(const uint8_t* source, uint16_t length, uint8_t* output) {
    ChunkHeader header{kChunkTagPacked, 0, length};
    // Capacity equal to the piece: a packed stream is kept only when it is shorter.
    int16_t packed = LzCompress(output + kChunkHeaderSize, int16_t(length), source, int16_t(length));
    if (packed >= 0) {
        header.payloadLength = uint16_t(packed);
    } else {
        header.tag = kChunkTagStored;
        header.payloadLength = length;
        if (length > 0) std::memcpy(output + kChunkHeaderSize, source, length);
    }
    StoreChunkHeader(output, header);
    return kChunkHeaderSize + header.payloadLength;
}
