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
 *   Every piece starts from an empty history, so each chunk decodes on its own. The coder works
 *   through the piece position by position. Every position q is entered into a chain of the
 *   positions with the same first bytes once the coder has moved past q + 1, so that the byte
 *   just before the coder is never a candidate and distance 1 never occurs. A step at P looks
 *   at the candidates 2 to 4095 bytes back and takes
 *     - the nearest candidate that agrees with P in 64 bytes or more, if there is one,
 *     - else the nearest of those that agree in the most bytes,
 *   counting agreement up to the end of the piece. That length, cut to 255 and to the bytes
 *   that remain, is the match; a length below 3 makes the step a literal. This is exactly what
 *   the plain walk of one hash chain gives: it visits all candidates nearest first, replaces
 *   only on a strictly longer match and stops at the first of 64 bytes. The format's window of
 *   6400 bytes that slides by 2048 never hides a candidate within 4095 bytes and always keeps
 *   the next 256 bytes loaded while the piece goes on, so it changes nothing and is left out:
 *   the coder works on one padded copy of the piece. The flag group is checked when a new flag
 *   byte is reserved: once the output reaches capacity - 25 the coder gives up (the piece is
 *   stored instead), which keeps every packed stream shorter than its piece.
 *
 *   Finding that candidate fast:
 *   - The chain the format walks at P holds the positions up to P - 2 under P's key, nearest
 *     first. Entering every position up to P (and any beyond) in order leaves link[P] = the
 *     newest earlier position under P's key, and positions entered later never change it: the
 *     walk starts at link[P], or at link[P - 1] when that is P - 1 (which then has P's key),
 *     and so meets exactly the format's chain however far ahead positions are entered
 *     (LzChainStart). So the coder enters positions in blocks of 64 ahead of itself, in a loop
 *     of their own without data-dependent branches that stores the links of eight positions at
 *     once (LzEnterPlain), and its steps read the starts of their walks from links next to each
 *     other instead of from scattered heads. A match of more than 16 bytes enters its own
 *     positions and the next two with the shortcuts below.
 *   - Only a candidate that shares P's first three bytes can give a match of 3 or more, so the
 *     chains are keyed by the exact bytes: three, four and eight of them, each behind a hash
 *     whose strangers are passed over by comparing the bytes. Which hash is used is invisible;
 *     all three come from one product of the eight bytes (Key3).
 *   - The three-byte chain is searched only for its nearest true member: none means a literal
 *     without further work (most of random data).
 *   - If any candidate shares eight bytes with P, the best one does, and every candidate that
 *     can become the best is in the eight-byte chain: only that chain is walked. Else the same
 *     holds for four bytes and lengths 4 to 7, and the walk ends at the first candidate of the
 *     greatest length possible. Else every candidate in reach agrees in exactly three bytes,
 *     and the nearest wins.
 *   - Which of the two chains is read first follows the recent matches: after mostly short
 *     ones the four-byte chain comes first, and only a member sharing eight bytes sends the
 *     search on to the eight-byte chain; after mostly long ones the order is the other way.
 *     The answer is the same either way; the order saves reading a chain that has nothing.
 *   - In a walk a candidate whose byte at offset best differs from P's cannot be strictly
 *     longer and is passed over after one compare; the others are measured eight bytes at a
 *     time, up to 64 (or to what remains); only the winner is measured on to 255.
 *   - Inside a run of one byte value the eight bytes at q and at q - 1 are the same, so q goes
 *     into the same chain as q - 1, right behind it, in all three chain sets: such stretches
 *     are linked in one pass without keys, eight links a vector, which makes long matches over
 *     runs cheap. A block entered ahead that ends inside a run takes that pass too.
 *   - Inside a match the bytes repeat with its distance, and so do the links the positions get
 *     (LzEnterMatch): they are copied from one or more whole distances back.
 *   - A step near the end of a run meets every earlier position of long runs of that value,
 *     all agreeing with it in the same number of bytes: a whole run is passed over at once
 *     (LzWalkEight).
 *   - When the rest of the piece repeats the distance of a long match with a short period,
 *     every step left is known from the bytes alone: they are made without the chains, and
 *     their positions are not entered (LzEmitPeriodicTail, with the proof).
 *   - After a piece that packed to under an eighth of its length the heads are not cleared:
 *     positions carry a bias that puts everything earlier calls left below what any walk
 *     reads (LzWorkspace).
 *   The tests hold the coder to a plain transcription of the chain walk byte for byte.
 */

namespace {

constexpr int kLongestSource = 32767;  // LzCompress takes a signed 16-bit length
// Position plus bias stays below this: the values a signed 16-bit head or link can hold.
constexpr int kBiasEnd = 32768;
constexpr int kPadding = 24;           // word loads near the end of the piece read from here
constexpr int kMaxDistance = 4095;
constexpr int kShortestMatch = 3;
constexpr int kLongestMatch = 255;
constexpr int kLongestShortForm = 16;
constexpr int kGoodMatch = 64;  // a match this long ends the search at once
constexpr int kGiveUpMargin = 25;
constexpr int kSmallestCapacity = kGiveUpMargin + 1;
// The flag bits of the group being filled follow a leading 1; eight of them push it to here.
constexpr unsigned kNoFlags = 1, kFullFlags = 0x100;

// How far the choice of the first chain to walk leans after a run of long or of short matches.
constexpr int kBiasLimit = 4;
// Matches up to this length leave their positions to the blocks entered ahead of the coder;
// longer ones enter theirs with the shortcuts of LzEnterMatch.
constexpr int kEnteredOneByOne = 16;
// A block entered ahead of the coder reaches this far past the step that enters it.
constexpr int kEnteredAhead = 64;
// The longest period of a tail taken over (see LzEmitPeriodicTail). The proof holds up to 64 (the
// candidates nearer than the period then agree in fewer than the 64 bytes that end a walk);
// fills have far shorter periods, and the small bound leaves the test rare on other data.
constexpr int kLongestTailPeriod = 21;
// Bits of the keys of each chain set. The three-byte chain is read at every step, and each
// stranger that shares its key with P costs a compare and a hard-to-predict branch: most steps
// on data with few repeats are literals decided by that chain alone, so it gets twice the heads
// of the other two. The heads are touched only by the blocks entered ahead of the coder, whose
// cache misses overlap, so larger tables cost little there and save strangers in the walks;
// their clearing limits them (small pieces, as in the example image, pay for it).
constexpr int kThreeBits = 15;
constexpr int kFourBits = 14;
constexpr int kEightBits = 14;
// One set of chains: head[key] is the newest position entered under that key; link[q] the next
// older position entered under the key of q. Both hold positions plus the call's bias (see
// LzWorkspace); a value below the bias ends a chain, so the links need no clearing.
template <int kKeyBits>
struct LzChains {
    int16_t head[1 << kKeyBits];
    int16_t link[kLongestSource];
};

// The coder's working storage, one per loaded library, reused by every call.
//
// The heads need not be cleared for every piece. A call stores each position q into heads and
// links as q + bias, where the bias of a call that keeps the heads is the bias of the call
// before plus that call's length (or less, when that call entered only its positions before
// some point: see the periodic tail); a call that clears them (every head -1) has the bias 0. The
// heads are kept only while q + bias stays below 32768. Every value an earlier call left is then
// below the bias, and so is every link this call makes from one, so a walk, which stops at the
// first value below bias + max(0, P - 4095), never follows one: to every walk the chains hold
// exactly the positions of this call, as if the heads had been cleared. Two pieces of 16 KiB can
// share one clearing, smaller pieces more. (The bytes and links stay at positions 0 on: moving
// each piece to where its values lie made the coder slower.)
struct LzWorkspace {
    uint8_t bytes[kLongestSource + kPadding];  // the piece, then padding
    LzChains<kThreeBits> three;  // positions keyed by their first three bytes
    LzChains<kFourBits> four;    // ... by their first four bytes
    LzChains<kEightBits> eight;  // ... by their first eight bytes
    int nextBias = kBiasEnd;     // the bias of the next call; kBiasEnd: the heads are not set up
    bool keepHeads = false;      // whether the next call keeps the heads if they have room
    // For each distance t up to kLongestTailPeriod, where this call's piece starts repeating t to
    // its end (LzTailStart); 0 while the call has not looked.
    int tailStart[kLongestTailPeriod + 1] = {};
};

LzWorkspace lzWork;

// The state of one call. Kept apart from the tables so that it can stay in registers: stores
// into the output bytes could otherwise alias it.
struct LzCursor {
    uint8_t* next;      // where the next byte of output goes
    uint8_t* flagByte;  // the flag byte of the group being filled
    uint8_t* giveUpAt;  // capacity - 25 bytes from the start of the output
    unsigned flags;     // kNoFlags, then one bit per item of the group, the first item highest
};


// Whether the target has 64-bit general registers. Without them (32-bit x86) every 64-bit
// product, shift and compare is two or three instructions and two registers of the seven.
constexpr bool kWideRegisters = sizeof(void*) >= 8;

// Index of the first differing byte of two words (difference not zero). Without 64-bit
// registers a 64-bit count of trailing zeros is a call into the compiler's runtime (no bsf or
// tzcnt of 64 bits): the half that holds the first difference is counted instead, with the
// instruction for 32 bits, which needs no answer for zero since that half is not zero.
inline int FirstDifferentByte(uint64_t difference) {
    if constexpr (kWideRegisters) return std::countr_zero(difference) >> 3;
    const uint32_t low = uint32_t(difference);
    return low != 0 ? __builtin_ctz(low) >> 3 : 4 + (__builtin_ctz(uint32_t(difference >> 32)) >> 3);
}

// The three keys come from one product. Its low 24 bits depend only on the first three bytes and
// its low 32 bits only on the first four, so the top bits of each of those (and of the whole
// product, for eight bytes) make a multiplicative hash of just the bytes that key stands for.
// The low 32 bits of the product are those of the low word times the low half of the factor, so
// the keys of three and four bytes cost one 32-bit multiply on any target.
constexpr uint64_t kKeyFactor = 0x9E3779B97F4A7C15ull;
constexpr uint32_t kHighKeyFactor = 0x85EBCA77u;
inline uint32_t LowKeyProduct(uint64_t word) { return uint32_t(word) * uint32_t(kKeyFactor); }
inline int Key3(uint64_t word) { return int((LowKeyProduct(word) << 8) >> (32 - kThreeBits)); }
inline int Key4(uint64_t word) { return int(LowKeyProduct(word) >> (32 - kFourBits)); }
// Without 64-bit registers the whole product costs three multiplies. The eight-byte key is then
// the top bits of one more 32-bit product, of the high four bytes mixed with the low product
// (a bijection of the low four): it still depends on all eight bytes, and which hash the key
// uses is invisible in the output, since the walks compare the bytes of every candidate.
inline int Key8(uint64_t word) {
    if constexpr (kWideRegisters) return int((word * kKeyFactor) >> (64 - kEightBits));
    return int(((uint32_t(word >> 32) ^ LowKeyProduct(word)) * kHighKeyFactor) >> (32 - kEightBits));
}

template <class Chains>
inline void LzLink(Chains& chains, int key, int q, int16_t value) {
    chains.link[q] = chains.head[key];
    chains.head[key] = value;
}

// Links are copied in blocks of eight (16 bytes, one vector register wide).
constexpr int kLinkBlock = 8;
using LinkBlock = int16_t __attribute__((vector_size(2 * kLinkBlock)));

// Links positions first to last each to the position before it, in all three chain sets. The
// values are made eight at a time in one vector of 16-bit lanes and stored to each set.
inline void LzLinkStretch(LzWorkspace& z, int first, int last, int bias) {
    int q = first;
    if (last - first + 1 >= kLinkBlock) {
        LinkBlock values;
        for (int i = 0; i < kLinkBlock; ++i) values[i] = int16_t(q - 1 + i + bias);
        for (; q + kLinkBlock <= last + 1; q += kLinkBlock) {
            std::memcpy(z.three.link + q, &values, sizeof values);
            std::memcpy(z.four.link + q, &values, sizeof values);
            std::memcpy(z.eight.link + q, &values, sizeof values);
            values += int16_t(kLinkBlock);
        }
    }
    for (; q <= last; ++q) {
        const int16_t value = int16_t(q - 1 + bias);
        z.three.link[q] = value;
        z.four.link[q] = value;
        z.eight.link[q] = value;
    }
}

inline void LzEnterOne(LzWorkspace& z, int q, int bias) {
    const uint64_t word = LoadU64(z.bytes + q);
    const int16_t value = int16_t(q + bias);
    LzLink(z.three, Key3(word), q, value);
    LzLink(z.four, Key4(word), q, value);
    LzLink(z.eight, Key8(word), q, value);
}

// Enters positions first to end - 1 one after the other, as LzEnterOne would, without looking
// for runs. Entered one by one, a position costs four loads and six stores, and the loop runs at
// the pace of its memory operations rather than of its misses (with heads small enough for the
// first-level cache it was only 15 % faster); so the links of eight positions are gathered in
// one vector per chain set, each head read straight into its lane, and stored at once: three
// stores for 24 links. Kept out of line: inline, it moved the code of the steps around it and
// cost zero runs about 8 %; on a 64-byte boundary, like the coder's entry, so that its loop sits
// the same way in every program.
__attribute__((noinline, aligned(64))) void LzEnterPlain(LzWorkspace& z, int first, int end, int bias) {
    const uint8_t* bytes = z.bytes;
    int q = first;
    // Without 64-bit registers, as on 32-bit x86 built for its baseline (no vector registers
    // either), the vectors are put together 16 bits at a time in general registers and stack
    // slots: storing each link where it belongs takes fewer instructions and registers, so every
    // position is left to the loop at the end.
    if constexpr (kWideRegisters) {
        for (; q + kLinkBlock <= end; q += kLinkBlock) {
            LinkBlock three, four, eight;
            for (int i = 0; i < kLinkBlock; ++i) {
                const uint64_t word = LoadU64(bytes + q + i);
                const int16_t value = int16_t(q + i + bias);
                const int key3 = Key3(word), key4 = Key4(word), key8 = Key8(word);
                three[i] = z.three.head[key3];
                z.three.head[key3] = value;
                four[i] = z.four.head[key4];
                z.four.head[key4] = value;
                eight[i] = z.eight.head[key8];
                z.eight.head[key8] = value;
            }
            std::memcpy(z.three.link + q, &three, sizeof three);
            std::memcpy(z.four.link + q, &four, sizeof four);
            std::memcpy(z.eight.link + q, &eight, sizeof eight);
        }
    }
    for (; q < end; ++q) LzEnterOne(z, q, bias);
}

// Enters positions first to last (first >= 0, all before the coder) into the three chain sets.
inline void LzEnter(LzWorkspace& z, int first, int last, int bias) {
    const uint8_t* bytes = z.bytes;
    for (int q = first; q <= last;) {
        const uint64_t word = LoadU64(bytes + q);
        if (q == 0 || word != LoadU64(bytes + q - 1)) {
            // Up to the next position that begins a run, the positions are entered plainly.
            int plainEnd = q + 1;
            while (plainEnd <= last && LoadU64(bytes + plainEnd) != LoadU64(bytes + plainEnd - 1)) ++plainEnd;
            LzEnterPlain(z, q, plainEnd, bias);
            q = plainEnd;
            continue;
        }
        // Bytes q - 1 to q + 7 hold one value: every key of q is that of q - 1, which was the
        // last position entered, so q links to q - 1. The stretch goes on while byte q' + 7 of
        // the next position q' still holds the value.
        int stretchEnd = q;
        while (stretchEnd < last) {
            const uint64_t difference = LoadU64(bytes + stretchEnd + 8) ^ word;
            if (difference != 0) {
                stretchEnd += FirstDifferentByte(difference);
                break;
            }
            stretchEnd += 8;
        }
        stretchEnd = std::min(stretchEnd, last);
        LzLinkStretch(z, q, stretchEnd, bias);
        z.three.head[Key3(word)] = int16_t(stretchEnd + bias);
        z.four.head[Key4(word)] = int16_t(stretchEnd + bias);
        z.eight.head[Key8(word)] = int16_t(stretchEnd + bias);
        q = stretchEnd + 1;
    }
}


// Sets the eight links at `block` to those at `from` plus `offset`; the two do not overlap.
inline void LzCopyLinkBlock(int16_t* block, const int16_t* from, int offset) {
    LinkBlock links;
    std::memcpy(&links, from, sizeof links);
    links += int16_t(offset);
    std::memcpy(block, &links, sizeof links);
}

// Enters the positions of a long match step from `first` (every position before it is entered
// already, P - 1 <= first <= last) to `last` (P + length - 2 or later), where the match copies
// bytes from `distance` back.
// Bytes x to x + 7 then equal bytes x - distance to x - distance + 7 for every x from P to
// P + length - 8, so the keys of these positions repeat with the distance. Once a whole distance
// of positions behind x repeats the one before it (x from P + distance on), the newest position
// that shares x's key is found exactly one distance after the one that x - distance found: x
// links to link[x - distance] + distance in every chain set, and no key is needed. After the
// stretch, each key that its last distance of positions holds gets the newest of them as its
// head, as entering them one by one would have left it.
__attribute__((always_inline)) inline void LzEnterMatch(LzWorkspace& z, int p, int length, int distance, int bias, int first, int last) {
    const int stretchFirst = std::max(p + distance, first), stretchLast = std::min(p + length - 8, last);
    // A match over one repeated byte is left to LzEnter's run, which is cheaper still.
    const bool oneValue = distance <= 8 && LoadU64(z.bytes + p) == LoadU64(z.bytes + p - 1);
    if (stretchLast - stretchFirst < 2 * distance || oneValue) {
        LzEnter(z, first, last, bias);
        return;
    }
    LzEnter(z, first, stretchFirst - 1, bias);
    // What holds one distance back holds any whole number of distances back, as long as the
    // position it is taken from is no earlier than P. The links are copied from `offset`, the
    // smallest whole number of distances that spans a block of eight: after the first
    // offset - distance of them (taken one distance back), every block of eight reads entries
    // that are already final, so the stretch is one pass of block copies in all three sets.
    // No link copied is negative: x - 2 * distance shares x - distance's key and lies before it.
    const int offset = distance * ((kLinkBlock + distance - 1) / distance);
    const int stretchEnd = stretchLast + 1;
    const int single = std::min(stretchFirst + offset - distance, stretchEnd);
    int16_t* const links[] = {z.three.link, z.four.link, z.eight.link};
    for (int16_t* link : links)
        for (int x = stretchFirst; x < single; ++x) link[x] = int16_t(link[x - distance] + distance);
    int x = single;
    for (; x + kLinkBlock <= stretchEnd; x += kLinkBlock)
        for (int16_t* link : links) LzCopyLinkBlock(link + x, link + x - offset, offset);
    for (; x < stretchEnd; ++x)
        for (int16_t* link : links) link[x] = int16_t(link[x - offset] + offset);
    for (int x = stretchLast - distance + 1; x <= stretchLast; ++x) {
        const uint64_t word = LoadU64(z.bytes + x);
        z.three.head[Key3(word)] = int16_t(x + bias);
        z.four.head[Key4(word)] = int16_t(x + bias);
        z.eight.head[Key8(word)] = int16_t(x + bias);
    }
    LzEnter(z, stretchLast + 1, last, bias);
}

// Stores the finished flag byte and reserves the next one. Returns true when the output has
// reached the give-up limit: the piece will then be stored unpacked.
inline bool LzFlushFlags(LzCursor& c) {
    *c.flagByte = uint8_t(c.flags);
    c.flagByte = c.next;
    c.next += 1;
    c.flags = kNoFlags;
    return c.next >= c.giveUpAt;
}

inline bool LzEmitLiteral(LzCursor& c, uint8_t value) {
    *c.next++ = value;
    c.flags <<= 1;
    return c.flags >= kFullFlags && LzFlushFlags(c);
}

inline bool LzEmitMatch(LzCursor& c, int length, int distance) {
    if (length <= kLongestShortForm) {
        StoreU16(c.next, uint16_t(distance | ((length - 2) << 12)));
        c.next += 2;
    } else {
        StoreU16(c.next, uint16_t(distance | 0xF000));
        c.next[2] = uint8_t(length);
        c.next += 3;
    }
    c.flags = c.flags << 1 | 1;
    return c.flags >= kFullFlags && LzFlushFlags(c);
}

// Bytes in which s and p agree, at most `limit`, given that the first `from` agree. The ranges
// may overlap; words past the end are read from the padding but never counted.
inline int LzMatchLength(const uint8_t* bytes, int s, int p, int limit, int from) {
    for (int n = from; n < limit; n += 8) {
        const uint64_t difference = LoadU64(bytes + s + n) ^ LoadU64(bytes + p + n);
        if (difference != 0) return std::min(n + FirstDifferentByte(difference), limit);
    }
    return limit;
}

// Bytes from p on that hold the value repeated in `eight` (eight copies of it), at most `limit`.
inline int LzRunLength(const uint8_t* bytes, int p, uint64_t eight, int limit) {
    for (int n = 0; n < limit; n += 8) {
        const uint64_t difference = LoadU64(bytes + p + n) ^ eight;
        if (difference != 0) return std::min(n + FirstDifferentByte(difference), limit);
    }
    return limit;
}

// The first candidate of P's chain in one chain set. Every position up to P is entered, so
// link[P] is the newest earlier position under P's key; the chain the format walks at P holds
// only those up to P - 2, so when that is P - 1 (which then has P's key) the walk starts at
// P - 1's link instead. Needs P >= 1; P - 1 is never a candidate, so P's chain is the same
// however far ahead of P the positions are entered.
inline int LzChainStart(const int16_t* link, int p, int bias) {
    const int newest = link[p] - bias;
    const int older = link[p - 1] - bias;
    return newest == p - 1 ? older : newest;
}

// The walk of the eight-byte chain: the nearest of the longest candidates, lengths counted up to
// `enough` (64, or what remains when that is less). Returns 0 when no candidate shares eight
// bytes with P.
template <bool kRun>
inline int LzWalkEight(const LzWorkspace& z, int p, int low, int enough, uint64_t word, int bias, int& nearest) {
    const int start = LzChainStart(z.eight.link, p, bias);
    const uint8_t* bytes = z.bytes;
    const uint64_t following = LoadU64(bytes + p + 8);
    int best = 7;
    int found = nearest;
    // When P begins with a run of one value (`run` bytes, less than enough), every candidate
    // inside a longer run of it agrees with P in exactly `run` bytes, and the chain steps
    // through such a run one position at a time: once the best is `run`, a candidate there and
    // all positions back to the start of its run are passed over at once.
    const uint8_t value = uint8_t(word);
    const int run = kRun ? LzRunLength(bytes, p, word, enough) : 0;
    for (int s = start; s >= low; s = z.eight.link[s] - bias) {
        if (kRun && best == run && bytes[s + run] == value && LoadU64(bytes + s) == word &&
            LzMatchLength(bytes, s, p, run, 8) == run) {
            while (s - 8 >= low && LoadU64(bytes + s - 8) == word) s -= 8;
            while (s > low && bytes[s - 1] == value) --s;
            continue;
        }
        // Once the best is long, most candidates are shorter and the byte test rejects them
        // predictably (older copies of a repeat, for instance).
        if (best >= 16 && bytes[s + best] != bytes[p + best]) continue;  // cannot be strictly longer
        if (LoadU64(bytes + s) != word) continue;                        // a stranger under the same key
        const uint64_t difference = LoadU64(bytes + s + 8) ^ following;
        int n = difference != 0 ? 8 + FirstDifferentByte(difference) : LzMatchLength(bytes, s, p, enough, 16);
        n = std::min(n, enough);
        // On repetitive data whether a short candidate is longer is a coin toss, and a
        // mispredicted branch costs more than the select.
        const bool longer = n > best;
        best = longer ? n : best;
        found = longer ? s : found;
        if (best >= enough) break;  // nothing further can replace it
    }
    nearest = found;
    return best >= 8 ? best : 0;
}

// The walk of the four-byte chain when no candidate shares eight bytes with P (or fewer than
// eight remain): lengths are 4 to `most`, and the first candidate of `most` ends the walk.
// Returns 0 when no candidate shares four bytes.
inline int LzWalkFour(const LzWorkspace& z, int p, int low, int most, uint64_t word, int bias, int& nearest) {
    const uint8_t* bytes = z.bytes;
    int best = 3;
    for (int s = LzChainStart(z.four.link, p, bias); s >= low; s = z.four.link[s] - bias) {
        const uint64_t difference = LoadU64(bytes + s) ^ word;
        if (uint32_t(difference) != 0) continue;  // a stranger under the same key
        const int n = difference == 0 ? most : std::min(FirstDifferentByte(difference), most);
        if (n > best) {
            best = n;
            nearest = s;
            if (best >= most) break;
        }
    }
    return best >= 4 ? best : 0;
}

// The match at P, already cut to 255 and to what remains; 0 means a literal. The caller makes
// sure that at least three bytes remain from P on. `eightBias` counts up after matches found in
// the eight-byte chain and down after shorter ones; it only decides which chain is read first.
__attribute__((always_inline)) inline int LzFindMatch(const LzWorkspace& z, int p, int end, int bias, int& distance, int& eightBias) {
    const uint8_t* bytes = z.bytes;
    const int limit = std::min(end - p, kLongestMatch);
    const int low = std::max(0, p - kMaxDistance);
    const uint64_t word = LoadU64(bytes + p);

    int nearest3 = LzChainStart(z.three.link, p, bias);
    while (nearest3 >= low && ((LoadU64(bytes + nearest3) ^ word) & 0xFFFFFFu) != 0)
        nearest3 = z.three.link[nearest3] - bias;
    if (nearest3 < low) return 0;  // no candidate shares three bytes: a literal

    int nearest = nearest3;
    // Where long matches have been rare, the four-byte chain is walked first. Every candidate
    // that shares eight bytes with P also shares four, so if none of its members in reach does,
    // the eight-byte walk would find nothing and the best of this walk is the answer: the
    // eight-byte chain is never read. The walk then runs to the end of the reach (a later
    // member could still share eight bytes), keeping the first candidate of the greatest
    // length. The first member that shares eight bytes sends the search to the eight-byte
    // chain, which holds it, so that walk finds a match of eight or more.
    const bool eightFirst = eightBias > 0;
    if (limit >= 4 && !eightFirst) {
        const int most = std::min(7, limit);
        int best = 3;
        bool longer8 = false;
        for (int s = LzChainStart(z.four.link, p, bias); s >= low; s = z.four.link[s] - bias) {
            const uint64_t difference = LoadU64(bytes + s) ^ word;
            if (uint32_t(difference) != 0) continue;  // a stranger under the same key
            if (difference == 0 && limit >= 8) {
                longer8 = true;
                break;
            }
            const int n = difference == 0 ? most : std::min(FirstDifferentByte(difference), most);
            const bool longer = n > best;
            best = longer ? n : best;
            nearest = longer ? s : nearest;
            if (limit < 8 && best >= most) break;
        }
        if (!longer8) {
            eightBias = std::max(eightBias - 1, -kBiasLimit);
            distance = p - nearest;
            return best;
        }
        nearest = nearest3;
    }
    if (limit >= 8) {
        const int enough = std::min(kGoodMatch, limit);
        int best = word == uint8_t(word) * 0x0101010101010101ull ? LzWalkEight<true>(z, p, low, enough, word, bias, nearest)
                                                                 : LzWalkEight<false>(z, p, low, enough, word, bias, nearest);
        if (best > 0) {
            eightBias = std::min(eightBias + 1, kBiasLimit);
            // The winner's length runs on past 64 up to 255 and the end of the piece.
            if (best >= kGoodMatch) best = LzMatchLength(bytes, nearest, p, limit, kGoodMatch);
            distance = p - nearest;
            return best;
        }
    }
    eightBias = std::max(eightBias - 1, -kBiasLimit);
    if (limit >= 4) {
        const int best = LzWalkFour(z, p, low, std::min(7, limit), word, bias, nearest);
        if (best > 0) {
            distance = p - nearest;
            return best;
        }
    }
    distance = p - nearest3;
    return kShortestMatch;
}

// A piece that ends in a stretch repeating with a short period (a fill to the end of a segment)
// =============================================================================================
//
// Let the piece be W[0..F) and let W[S..F) have the period d (W[i] = W[i - d] for S + d <= i < F),
// d the least period of W[S..F), d <= kLongestTailPeriod. A match has a distance of 2 or more, so
// let D = d when d >= 2 and D = 2 when d = 1: the nearest distance that is a multiple of d. L(s)
// is the number of bytes in which s agrees with P, counted up to F, as in the walk. Take a step
// at P with P - D >= S.
//
// (a) L(P - D) = F - P: both P - D and P lie in W[S..F), and D is a multiple of d.
//
// (b) Every candidate s = P - δ with 2 <= δ < D has L(s) < d. Such an s lies in the stretch
//     (s > P - D >= S); there is no such δ when d = 1. Suppose L = L(s) >= d. Then the string
//     U = W[s .. P + L) has the period δ (W[x] = W[x + δ] for s <= x < s + L) and, lying in
//     W[S..F), the period d; its length δ + L >= δ + d >= δ + d - gcd(d, δ). By the theorem of
//     Fine and Wilf U has the period g = gcd(d, δ), and g < d since δ < d, and g divides d. Now
//     U is at least d long, so it holds every residue modulo d of the stretch: for S <= x,
//     x + g < F take y, y' in U with y ≡ x and y' ≡ x + g (mod d); then y' ≡ y (mod g), because g
//     divides d, so W[x + g] = W[y'] = W[y] = W[x] by the period g of U. W[S..F) would have the
//     period g < d, against d being its least period.
//
// (c) Hence what the walk returns at P, whatever lies before S (every candidate nearer than
//     P - D lies in the stretch, every farther one agrees in at most F - P bytes and the walk
//     only replaces on a strictly longer one):
//     - r = F - P >= 64: P - D is the nearest candidate of 64 bytes or more (the nearer ones
//       agree in fewer than d < 64 bytes): the step is (min(255, r), D);
//     - 3 <= r < 64: no candidate reaches 64, the greatest length is r (that of P - D), and a
//       nearer one of length r needs r < d: the step is (r, the nearest δ in 2 .. D - 1 with
//       L(P - δ) = r, else D);
//     - r <= 2: a literal, as always.
//     Every step moves P forward, so P - D >= S keeps holding: every step from P on is known
//     from the bytes alone, no later step of the call reads a chain, and the positions from
//     P - 1 on need not be entered.
//
// Finding S and d. After a match step at P0 with distance t <= kLongestTailPeriod and length
// m >= kTailCheckLength, W[P0 - t .. P0 + m) has the period t. If W[i] = W[i - t] also holds for
// P0 + m <= i < F, the stretch from S = P0 - t has the period t, and the next step P = P0 + m
// has P - S = m + t > D. Its least period d divides t: the stretch is at least t + m >= t + d
// bytes long, so by Fine and Wilf gcd(d, t) is a period too, and none is smaller than d. So
// D <= t (D = d, or D = 2 <= t when d = 1), and P0 - D lies in the stretch: L(P0 - D) = F - P0,
// the most any candidate at P0 can agree in. The walk at P0 takes the nearest candidate of 64
// bytes or more, or the nearest of the greatest length, so one at distance D or nearer: t = D.
// That is, t = d, or d = 1 and t = 2. Either way t gives the same D and the same last step as d
// (for d = 1 there is no δ below D, and r < 2 is no match), so t serves as the period.
// Whether W[i] = W[i - t] holds from P0 + m to F is read off one number per distance and call,
// the first position S_t from which W repeats t to the end (LzTailStart): it holds exactly when
// P0 + m >= S_t. S_t is found from the end backwards the first time a match of that distance
// asks, and every later match of the distance compares with it. (Taking the tail over is never
// required, only allowed; where it is taken, the steps are those of the walk.)
//
// What outlives the call. Positions are entered up to a frontier a block ahead of the coder
// (`entered`), and none from there on: the heads and links hold only values of positions before
// the frontier, plus the call's bias, and what earlier calls left. The next call that keeps the
// heads may therefore start its bias at this call's bias + the frontier instead of bias + F:
// every value in the tables stays below it, which is all that keeps earlier values
// out of its walks (see LzWorkspace); links of positions that were not entered still hold
// values of earlier calls, below their biases and so below this one.

// A match at least this long, at a distance of at most kLongestTailPeriod, has the rest of the
// piece tested for the same period.
constexpr int kTailCheckLength = 64;

// The first position S >= distance such that W[i] = W[i - distance] for every i from S to the end
// of the piece: the rest of the piece from `from` on repeats `distance` exactly when from >= S.
// Found from the end backwards, so it reads only the stretch that repeats and a few bytes before
// it; on most pieces the end does not repeat and that is a handful of bytes.
inline int LzTailStart(const uint8_t* bytes, int end, int distance) {
    int i = end;
    // Thirty-two bytes a step while they last: a fill is usually long.
    for (; i - 32 >= distance; i -= 32) {
        uint64_t difference = 0;
        for (int k = 8; k <= 32; k += 8) difference |= LoadU64(bytes + i - k) ^ LoadU64(bytes + i - k - distance);
        if (difference != 0) break;
    }
    while (i - 8 >= distance && LoadU64(bytes + i - 8) == LoadU64(bytes + i - 8 - distance)) i -= 8;
    while (i > distance && bytes[i - 1] == bytes[i - 1 - distance]) --i;
    return i;
}

// The steps from P to the end of a piece whose stretch repeats with `period` (D above: the
// least period, or 2 for a run of one value) from at least one period before P, as derived
// above. Returns true when the coder gives up.
inline bool LzEmitPeriodicTail(LzCursor& c, const uint8_t* bytes, int p, int end, int period) {
    for (; end - p >= kGoodMatch; p += std::min(end - p, kLongestMatch))
        if (LzEmitMatch(c, std::min(end - p, kLongestMatch), period)) return true;
    const int rest = end - p;
    if (rest < kShortestMatch) {
        for (; p < end; ++p)
            if (LzEmitLiteral(c, bytes[p])) return true;
        return false;
    }
    int distance = period;
    if (rest < period)
        for (int delta = 2; delta < period; ++delta)
            if (LzMatchLength(bytes, p - delta, p, rest, 0) == rest) {
                distance = delta;
                break;
            }
    return LzEmitMatch(c, rest, distance);
}

// Stores the last flag byte and returns the packed length.
inline int LzFinish(LzCursor& c, const uint8_t* output) {
    // The bits of a short last group move to the top of its flag byte; the others stay 0.
    const int pending = std::bit_width(c.flags) - 1;
    *c.flagByte = uint8_t(c.flags << (8 - pending));
    if (pending == 0) c.next -= 1;  // the last flag byte announces nothing
    return int(c.next - output);
}

// Returned by LzPackPeriodicTail when the piece does not end in the match's period.
constexpr int kNoPeriodicTail = -2;

// After a match step at p (cursor `c` just past it): when the rest of the piece repeats its
// distance, makes the remaining steps and returns what the call returns (the packed length or
// -1); positions from `entered` on are not entered, so the next call's bias starts there. Else
// returns kNoPeriodicTail; the workspace's `tailStart` for the distance then tells the step loop
// which later matches of that distance would fail too. Kept out of line (and not marked cold,
// which moved the whole match step out of line): inline, it cost the steps registers, 3 % more
// instructions on random bytes. Its test sits inside the long-match step and its state in the
// workspace, so that the step loop keeps no register for it (held in a local and tested beside
// the long match's entering, it cost every class 1 to 3 % in the coder that enters ahead).
__attribute__((noinline)) int LzPackPeriodicTail(LzWorkspace& z, const uint8_t* output, LzCursor c, int p, int length,
                                                 int distance, int end, int bias, int entered) {
    int& start = z.tailStart[distance];
    if (start == 0) start = LzTailStart(z.bytes, end, distance);
    if (p + length < start) return kNoPeriodicTail;
    if (LzEmitPeriodicTail(c, z.bytes, p + length, end, distance)) return -1;
    z.nextBias = bias + entered;
    return LzFinish(c, output);
}

// The steps of one call over the piece at bytes 0 to end - 1. Made twice: once with the bias
// of a call that follows a clearing, 0, fixed, so that no position pays for adding it.
template <bool kBiased>
__attribute__((aligned(64))) int LzPackPiece(LzWorkspace& z, uint8_t* output, LzCursor c, int end, int callBias) {
    const int bias = kBiased ? callBias : 0;
    // The first two steps are literals: no position before P - 1 exists yet. Two items never
    // fill a flag group.
    LzEmitLiteral(c, z.bytes[0]);
    if (end > 1) LzEmitLiteral(c, z.bytes[1]);
    int p = std::min(end, 2);
    // Positions below `entered` are in the chains. They are entered a block ahead of the
    // coder, in a loop of its own (LzChainStart finds P's chain whatever lies beyond P); long
    // matches enter the rest of their positions with their own shortcuts.
    int entered = 0;
    int eightBias = 0;
    std::fill(std::begin(z.tailStart), std::end(z.tailStart), 0);  // no stretch looked for yet
    // With two bytes or fewer left every step is a literal: no search.
    const int searchEnd = end - 2;
    while (p < searchEnd) {
        int distance = 0;
        if (p >= entered) {
            const int blockEnd = std::min(p + kEnteredAhead, end);
            // A block that ends inside a run of one value (say data before a long run) takes
            // LzEnter's pass over runs; the plain loop is for the rest.
            if (LoadU64(z.bytes + blockEnd - 1) == LoadU64(z.bytes + blockEnd - 2))
                LzEnter(z, entered, blockEnd - 1, bias);
            else
                LzEnterPlain(z, entered, blockEnd, bias);
            entered = blockEnd;
        }
        const int length = LzFindMatch(z, p, end, bias, distance, eightBias);
        if (length < kShortestMatch) {
            if (LzEmitLiteral(c, z.bytes[p])) return -1;
            p += 1;
        } else {
            if (LzEmitMatch(c, length, distance)) return -1;
            if (length > kEnteredOneByOne) {
                // The rest of the piece may repeat this match's short distance to its end: then
                // every step left is known without the chains (see LzEmitPeriodicTail).
                if (length >= kTailCheckLength && distance <= kLongestTailPeriod &&
                    p + length >= z.tailStart[distance]) {
                    const int packed = LzPackPeriodicTail(z, output, c, p, length, distance, end, bias, entered);
                    if (packed != kNoPeriodicTail) return packed;
                }
                // A long match enters its own positions and the next two, so that the next step
                // finds P + length entered.
                const int last = std::min(p + length, end - 1);
                if (last >= entered) {
                    LzEnterMatch(z, p, length, distance, bias, entered, last);
                    entered = last + 1;
                }
            }
            p += length;
        }
    }
    for (; p < end; ++p)
        if (LzEmitLiteral(c, z.bytes[p])) return -1;
    return LzFinish(c, output);
}

}  // namespace

// The coder's code starts on a 64-byte boundary (its loops then sit the same way in every
// program): placed where the code linked before it happened to end, the same coder ran up to
// 13 % slower on random bytes and 3 % on the other classes in one program than in another.
__attribute__((aligned(64))) int16_t LzCompress(uint8_t* destination, int16_t capacity, const uint8_t* source, int16_t length) {
    if (length <= 0 || capacity < kSmallestCapacity) return -1;
    LzWorkspace& z = lzWork;
    const int end = length;
    std::memcpy(z.bytes, source, size_t(end));
    std::memset(z.bytes + end, 0, kPadding);
    // A piece after one that packed to under an eighth is likely cheap to pack too, so that the
    // clearing would weigh on it: it keeps the heads and takes a bias. Other pieces clear the
    // heads and pack without one. Either way the bytes out are the same.
    const bool keepHeads = z.keepHeads && z.nextBias <= kBiasEnd - end;
    if (!keepHeads) {
        // Every byte 0xFF: every head -1.
        std::memset(z.three.head, 0xFF, sizeof z.three.head);
        std::memset(z.four.head, 0xFF, sizeof z.four.head);
        std::memset(z.eight.head, 0xFF, sizeof z.eight.head);
        z.nextBias = 0;
    }
    const int bias = z.nextBias;
    z.nextBias = bias + end;

    LzCursor c{};
    c.flagByte = destination;
    c.next = destination + 1;
    c.giveUpAt = destination + (capacity - kGiveUpMargin);
    c.flags = kNoFlags;
    const int packed = keepHeads ? LzPackPiece<true>(z, destination, c, end, bias) : LzPackPiece<false>(z, destination, c, end, 0);
    z.keepHeads = packed >= 0 && packed < end / 8;
    return int16_t(packed);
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
