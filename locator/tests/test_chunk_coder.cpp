// Tests of the chunk coder: the packed bytes of the documented examples, byte-for-byte agreement
// with the plain transcription of the encoder (support/reference_chunk_coder) on every piece
// length and on the shapes that drive each of the coder's shortcuts, the capacity and give-up
// limits, and round trips through the decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "chunk_coder.h"
#include "chunk_decoder.h"
#include "reference_chunk_coder.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReferenceChunk(const Bytes& piece) { return ReferencePackChunk(piece.data(), piece.size()); }

Bytes Pack(const Bytes& piece) {
    Bytes chunk(6 + piece.size() + 16, 0xEE);
    const uint32_t n = PackChunk(piece.data(), uint16_t(piece.size()), chunk.data());
    EXPECT_LE(n, 6 + piece.size());
    chunk.resize(n);
    return chunk;
}

Bytes Repeat(const std::string& unit, size_t copies) {
    Bytes bytes;
    for (size_t i = 0; i < copies; ++i) bytes.insert(bytes.end(), unit.begin(), unit.end());
    return bytes;
}

Bytes Header(const char* tag, unsigned payload, unsigned raw) {
    return {uint8_t(tag[0]), uint8_t(tag[1]), uint8_t(payload), uint8_t(payload >> 8), uint8_t(raw), uint8_t(raw >> 8)};
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Corpus of data shapes that drive the search differently.
Bytes Random(size_t n, uint32_t seed) {
    std::mt19937 r(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(r());
    return b;
}
Bytes Alphabet(size_t n, uint32_t seed, const std::string& letters) {
    std::mt19937 r(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(letters[r() % letters.size()]);
    return b;
}
Bytes Words(size_t n, uint32_t seed) {
    static const char* words[] = {"the ", "section ", "bank ", "window ", "of ", "segment ", "a ", "chunk ",
                                  "is ", "written ", "to ", "image ", "and ", "checksum ", "\n", "offset "};
    std::mt19937 r(seed);
    Bytes b;
    while (b.size() < n) {
        const char* w = words[r() % 16];
        b.insert(b.end(), w, w + std::strlen(w));
    }
    b.resize(n);
    return b;
}
Bytes SmallIntegers(size_t n, uint32_t seed) {
    std::mt19937 r(seed);
    Bytes b(n);
    for (size_t i = 0; i + 1 < n; i += 2) {
        b[i] = uint8_t(r() % 40);
        b[i + 1] = 0;
    }
    return b;
}
Bytes RunsAndNoise(size_t n, uint32_t seed) {
    std::mt19937 r(seed);
    Bytes b;
    while (b.size() < n) {
        size_t run = r() % 600, noise = r() % 300;
        uint8_t value = (r() % 3 == 0) ? 0xFF : 0x00;
        b.insert(b.end(), run, value);
        for (size_t i = 0; i < noise; ++i) b.push_back(uint8_t(r()));
    }
    b.resize(n);
    return b;
}
// Long-distance repeats of varied length: copies of earlier material, some just inside and some
// just outside the 4095-byte reach, with small edits.
Bytes EditedCopies(size_t n, uint32_t seed) {
    std::mt19937 r(seed);
    Bytes b = Random(std::min<size_t>(n, 500), seed + 1);
    while (b.size() < n) {
        size_t back = 4080 + r() % 30;
        if (back > b.size() || r() % 4 == 0) back = 1 + r() % b.size();
        size_t length = 3 + r() % 300;
        size_t from = b.size() - back;
        for (size_t i = 0; i < length; ++i) b.push_back(b[from + i]);
        if (r() % 2) b.back() ^= 0x5A;
        b.push_back(uint8_t(r()));
    }
    b.resize(n);
    return b;
}
// Long stretches that repeat with a period from 2 up to beyond the 64-byte stop, so that many
// candidates reach 64 and more and the nearest must win.
Bytes Periodic(size_t n, uint32_t seed) {
    std::mt19937 r(seed);
    Bytes b;
    while (b.size() < n) {
        Bytes unit = Random(2 + r() % 90, uint32_t(r()));
        size_t copies = 1 + r() % 12;
        for (size_t c = 0; c < copies; ++c) b.insert(b.end(), unit.begin(), unit.end());
    }
    b.resize(n);
    return b;
}

// A period of p random bytes repeated, with a changed byte now and then: matches at distance p
// (and its multiples), whose chains the coder links a whole period at a time.
Bytes Repeats(size_t n, size_t period, uint32_t seed) {
    std::mt19937 r(seed);
    Bytes unit = Random(period, seed + 7), b;
    while (b.size() < n) {
        b.push_back(unit[b.size() % period]);
        if (r() % 997 == 0) b.back() ^= uint8_t(1 + r() % 255);
    }
    return b;
}

struct CorpusCase {
    const char* name;
    Bytes (*make)(size_t, uint32_t);
};

const CorpusCase kCorpus[] = {
    {"random", Random},
    {"two letters", [](size_t n, uint32_t s) { return Alphabet(n, s, "ab"); }},
    {"three letters", [](size_t n, uint32_t s) { return Alphabet(n, s, "xyz"); }},
    {"six letters", [](size_t n, uint32_t s) { return Alphabet(n, s, "ACGTUN"); }},
    {"words", Words},
    {"small integers", SmallIntegers},
    {"runs and noise", RunsAndNoise},
    {"edited copies", EditedCopies},
    {"periodic", Periodic},
    {"one value", [](size_t n, uint32_t) { return Bytes(n, 0x41); }},
};

// Lengths around the give-up floor, the window size, the slide point and the largest piece.
const size_t kLengths[] = {1, 2, 3, 25, 26, 27, 40, 100, 4095, 4096, 4097, 6144, 6145, 6399, 6400, 6401, 8192, 12000, 16383, 16384};

TEST(ChunkCoder, DocumentedExamplesPackToTheirExactBytes) {
    struct Case {
        const char* name;
        Bytes piece;
        Bytes chunk;
    };
    Bytes distinct100(100);
    for (size_t i = 0; i < 100; ++i) distinct100[i] = uint8_t(i * 7 + 3);  // all different: no repeated triple
    const Bytes four8 = Repeat("ABCDEFGH", 4);
    const Case cases[] = {
        {"26 x 0x41", Bytes(26, 0x41), Concat(Header("DP", 6, 26), {0x20, 0x41, 0x41, 0x02, 0xF0, 0x18})},
        {"700 x 0x41", Bytes(700, 0x41),
         Concat(Header("DP", 12, 700), {0x38, 0x41, 0x41, 0x02, 0xF0, 0xFF, 0x02, 0xF0, 0xFF, 0x02, 0xF0, 188})},
        {"abc example", Repeat("abcabcabcabcXYZabcabc", 5),
         Concat(Header("DP", 15, 105),
                {0x11, 'a', 'b', 'c', 0x03, 0x70, 'X', 'Y', 'Z', 0x0F, 0xA0, 0x80, 0x15, 0xF0, 0x4E})},
        {"1 byte", Bytes{0x41}, Concat(Header("DU", 1, 1), {0x41})},
        {"25 x 0x41", Bytes(25, 0x41), Concat(Header("DU", 25, 25), Bytes(25, 0x41))},
        {"four copies of 8 bytes", four8, Concat(Header("DU", 32, 32), four8)},
        {"100 bytes, no repeated triple", distinct100, Concat(Header("DU", 100, 100), distinct100)},
        {"empty piece", Bytes{}, Header("DU", 0, 0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Pack(c.piece), c.chunk) << c.name;
        EXPECT_EQ(ReferenceChunk(c.piece), c.chunk) << c.name << " (reference transcription)";
    }
}

TEST(ChunkCoder, AgreesByteForByteWithThePlainEncoder) {
    uint32_t seed = 1;
    for (const CorpusCase& kind : kCorpus)
        for (size_t length : kLengths) {
            const Bytes piece = kind.make(length, seed++);
            ASSERT_EQ(Pack(piece), ReferenceChunk(piece)) << kind.name << ", " << length << " bytes";
        }
}

TEST(ChunkCoder, AgreesWithThePlainEncoderOnManyRandomShapes) {
    // Mixtures of every shape in one piece, so the search meets them after slides and in turn.
    std::mt19937 r(99);
    for (int round = 0; round < 60; ++round) {
        Bytes piece;
        const size_t length = 1 + r() % 16384;
        while (piece.size() < length) {
            const CorpusCase& kind = kCorpus[r() % std::size(kCorpus)];
            Bytes part = kind.make(1 + r() % 3000, uint32_t(r()));
            piece.insert(piece.end(), part.begin(), part.end());
        }
        piece.resize(length);
        ASSERT_EQ(Pack(piece), ReferenceChunk(piece)) << "round " << round << ", " << length << " bytes";
    }
}

TEST(ChunkCoder, NeverWritesAtOrBeyondTheCapacity) {
    // Capacities from the smallest accepted one up to above the length, over data that gives up
    // early, late or not at all; the guard bytes behind the capacity must stay untouched.
    const Bytes inputs[] = {Random(3000, 5), Words(3000, 6), Alphabet(3000, 7, "ab"), RunsAndNoise(3000, 8),
                            Bytes(3000, 0)};
    for (const Bytes& input : inputs)
        for (int capacity : {26, 27, 33, 50, 100, 400, 1000, 2000, 2999, 3000, 3200}) {
            Bytes out(size_t(capacity) + 64, 0xCC);
            const int16_t n = LzCompress(out.data(), int16_t(capacity), input.data(), int16_t(input.size()));
            for (size_t i = size_t(capacity); i < out.size(); ++i) ASSERT_EQ(out[i], 0xCC) << "capacity " << capacity;
            Bytes expected(size_t(capacity) + 64);
            const int m = ReferenceLzCompress(expected.data(), capacity, input.data(), int(input.size()));
            ASSERT_EQ(n, m) << "capacity " << capacity;
            if (n >= 0) {
                EXPECT_LT(n, capacity);  // a stream that completes is shorter than the capacity
                EXPECT_TRUE(std::equal(out.begin(), out.begin() + n, expected.begin())) << "capacity " << capacity;
            }
        }
}

TEST(ChunkCoder, RefusesEmptyInputsAndTinyCapacities) {
    Bytes out(64, 0xCC);
    const Bytes run(40, 0x41);
    EXPECT_EQ(LzCompress(out.data(), 40, run.data(), 0), -1);
    EXPECT_EQ(LzCompress(out.data(), 40, run.data(), -5), -1);
    EXPECT_EQ(LzCompress(out.data(), 25, run.data(), 40), -1);
    EXPECT_EQ(LzCompress(out.data(), -1, run.data(), 40), -1);
    EXPECT_EQ(out, Bytes(64, 0xCC));
    EXPECT_GT(LzCompress(out.data(), 26, run.data(), 40), 0);  // the smallest capacity that can pack
}

TEST(ChunkCoder, EarlierPiecesLeaveNothingBehind) {
    // The working storage is shared: a piece must pack the same after any other piece.
    const Bytes small = Words(300, 3);
    const Bytes expected = Pack(small);
    for (const Bytes& other : {Alphabet(16384, 4, "ab"), Random(16384, 5), Bytes(16384, 0)}) {
        Pack(other);
        EXPECT_EQ(Pack(small), expected);
    }
}

TEST(ChunkCoder, AgreesWithThePlainEncoderAfterAnySequenceOfPieces) {
    // The coder's tables are cleared only when a piece no longer fits beside the ones before it;
    // until then what earlier pieces left must stay invisible. Each piece repeats the bytes of
    // the one before, so a leftover taken for a candidate would point at equal bytes. The lengths
    // fill the room exactly, leave one position over, or pass it by one.
    const Bytes shapes[] = {Words(32767, 21), Bytes(32767, 0x5A), Repeats(32767, 3, 22), SmallIntegers(32767, 23)};
    const std::vector<int> sequences[] = {
        {16384, 16384, 16384, 16384}, {16383, 16385, 1, 2, 16382}, {32767, 1, 32767, 32766, 2, 1},
        {1, 2, 3, 25, 26, 27, 4000, 28000, 700}, {10922, 10923, 10923, 10922, 10923},
    };
    for (const Bytes& shape : shapes)
        for (const std::vector<int>& lengths : sequences)
            for (int length : lengths) {
                Bytes out(size_t(length) + 64), expected(size_t(length) + 64);
                const int16_t n = LzCompress(out.data(), int16_t(length), shape.data(), int16_t(length));
                const int m = ReferenceLzCompress(expected.data(), length, shape.data(), length);
                ASSERT_EQ(n, m) << length << " bytes";
                if (n > 0) {
                    ASSERT_TRUE(std::equal(out.begin(), out.begin() + n, expected.begin())) << length << " bytes";
                }
            }
}

TEST(ChunkCoder, EveryChunkDecodesToItsPiece) {
    uint32_t seed = 500;
    for (const CorpusCase& kind : kCorpus)
        for (size_t length : kLengths) {
            const Bytes piece = kind.make(length, seed++);
            const Bytes chunk = Pack(piece);
            const ChunkHeader header = LoadChunkHeader(chunk.data());
            EXPECT_EQ(header.rawLength, length);
            if (header.tag == kChunkTagPacked)
                EXPECT_LT(header.payloadLength, length) << kind.name;
            else
                EXPECT_EQ(header.payloadLength, length) << kind.name;
            Bytes decoded;
            size_t used = 0;
            std::string error;
            ASSERT_TRUE(UnpackChunk(chunk.data(), chunk.size(), decoded, used, error))
                << kind.name << ", " << length << " bytes: " << error;
            EXPECT_EQ(used, chunk.size());
            ASSERT_EQ(decoded, piece) << kind.name << ", " << length << " bytes";
        }
}

TEST(ChunkCoder, CompressibleShapesArePackedAndIncompressibleOnesStored) {
    // Guards against an encoder that silently stores everything: the round trips above would pass.
    struct Case {
        const char* name;
        Bytes piece;
        uint16_t tag;
    };
    const Case cases[] = {
        {"words", Words(16384, 1), kChunkTagPacked},
        {"zeros", Bytes(16384, 0), kChunkTagPacked},
        {"two letters", Alphabet(16384, 2, "ab"), kChunkTagPacked},
        {"random", Random(16384, 3), kChunkTagStored},
    };
    for (const Case& c : cases) EXPECT_EQ(LoadChunkHeader(Pack(c.piece).data()).tag, c.tag) << c.name;
    // 16384 zeros: two literals, then 64 matches of 255 and one of 62 (items 67, 9 flag bytes).
    EXPECT_EQ(LoadChunkHeader(Pack(Bytes(16384, 0)).data()).payloadLength, 9 + 2 + 64 * 3 + 3);
}

// The sanitizer build runs the unoptimised coder many times slower: there the sweep below takes
// every length near the ends of the range and every eleventh length between (every length remains
// covered by the other builds of the suite).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

size_t LengthStep(size_t length) { return kSanitized && length > 700 && length < 16384 - 700 ? 11 : 1; }

// Pieces of every length from 1 to 16384. Each ends in up to 1100 bytes of one shape, the shapes
// taking turns, behind a body that repeats 257 bytes (with a changed byte now and then), which
// packs well and which both coders go through quickly; so the end of the piece, the last flag group and the give-up check meet every shape
// at every length, and the old slide points of the window fall on different items each time.
TEST(ChunkCoder, AgreesWithThePlainEncoderAtEveryLength) {
    const auto runsOf = [](size_t n, uint32_t seed) {
        std::mt19937 r(seed);
        Bytes b;
        while (b.size() < n) {
            b.insert(b.end(), 1 + r() % 400, uint8_t(r() % 3));
            for (unsigned i = r() % 40; i > 0; --i) b.push_back(uint8_t(r()));
        }
        b.resize(n);
        return b;
    };
    const auto twoLetters = [](size_t n, uint32_t seed) { return Alphabet(n, seed, "AB"); };
    const auto repeats = [](size_t n, uint32_t seed) { return Repeats(n, 1 + seed % 300, seed); };
    Bytes (*const shapes[])(size_t, uint32_t) = {Random, Words, SmallIntegers, RunsAndNoise, EditedCopies,
                                                 runsOf, twoLetters, repeats, Periodic};
    const Bytes body = Repeats(16384, 257, 1);
    for (size_t length = 1; length <= 16384; length += LengthStep(length)) {
        const size_t shape = length % std::size(shapes);
        const size_t tail = std::min(length, 100 + length % 1000);
        Bytes piece(body.begin(), body.begin() + long(length - tail));
        const Bytes end = shapes[shape](tail, uint32_t(length));
        piece.insert(piece.end(), end.begin(), end.end());
        ASSERT_EQ(Pack(piece), ReferenceChunk(piece)) << "shape " << shape << ", " << length << " bytes";
    }
}

TEST(ChunkCoder, AgreesWithThePlainEncoderOnRepeatsOfEveryPeriod) {
    for (size_t period = 1; period <= 300; ++period) {
        const size_t length = 600 + (period * 2654435761u) % 15785;
        const Bytes piece = Repeats(length, period, uint32_t(period));
        ASSERT_EQ(Pack(piece), ReferenceChunk(piece)) << "period " << period << ", " << length << " bytes";
    }
    // Periods made of few distinct bytes, where keys of one period collide with each other.
    for (const char* unit : {"AAB", "AABAB", "ABAC", "ABABABC", "AAAAAAAAB", "ABCDEFGHABCDEFGI"}) {
        const Bytes piece = Repeat(unit, 16384 / std::strlen(unit));
        ASSERT_EQ(Pack(piece), ReferenceChunk(piece)) << unit;
    }
}

TEST(ChunkCoder, AgreesWithThePlainEncoderOnTwoLetterNoise) {
    // Hundreds of candidates at every position, none of 64 bytes.
    for (size_t length : {27u, 300u, 4097u, 6401u, 9999u, 16384u}) {
        const Bytes piece = Alphabet(length, uint32_t(length), "AB");
        ASSERT_EQ(Pack(piece), ReferenceChunk(piece)) << length << " bytes";
    }
}

// One copy of `length` bytes from `distance` back, inside random bytes, followed by a byte that
// differs: the candidate is exactly that long, or just out of reach.
TEST(ChunkCoder, AgreesWithThePlainEncoderOnMatchesAtTheLimits) {
    for (size_t length : {63u, 64u, 65u, 254u, 255u, 256u})
        for (size_t distance : {4094u, 4095u, 4096u})
            for (size_t before : {0u, 1u, 500u}) {
                Bytes piece = Random(before + distance + length + 40, uint32_t(length * 7 + distance + before));
                const size_t at = before + distance;
                for (size_t i = 0; i < length; ++i) piece[at + i] = piece[at + i - distance];
                piece[at + length] = uint8_t(piece[at + length - distance] ^ 0x80);
                // A second, nearer and shorter copy of the same start: the walk must go past it.
                if (before >= 500) std::copy(piece.begin() + long(before), piece.begin() + long(before + 20), piece.begin() + long(at - 300));
                ASSERT_EQ(Pack(piece), ReferenceChunk(piece)) << length << " bytes from " << distance << " back";
            }
}

// A probe that first differs from a far copy at every byte of its first five words, in the low or
// the high bit of that byte, with a nearer copy one byte shorter: both lengths, measured a word
// (or, where registers are narrower, half a word) at a time, must come out exact for the walk to
// pass over the nearer copy and take the far one.
TEST(ChunkCoder, AgreesWithThePlainEncoderWhereverACopyFirstDiffers) {
    for (size_t length = 3; length <= 40; ++length)
        for (uint8_t bit : {uint8_t(0x01), uint8_t(0x80)}) {
            // Three copies of 48 random bytes (none 0) in zeros, so that the piece is packed.
            Bytes unit = Random(48, uint32_t(length * 2 + bit));
            for (auto& x : unit) x = x == 0 ? 1 : x;
            Bytes piece(2000, 0);
            const size_t source = 100, nearer = 900, probe = 1500;
            for (size_t at : {source, nearer, probe}) std::copy(unit.begin(), unit.end(), piece.begin() + long(at));
            piece[nearer + length - 1] ^= bit;
            piece[probe + length] ^= bit;
            const Bytes chunk = Pack(piece);
            ASSERT_EQ(chunk, ReferenceChunk(piece)) << length << " bytes, bit " << int(bit);
            ASSERT_EQ(chunk[1], 'P') << "stored, not packed: nothing of the walks was compared";
        }
}

// The coder reads the four-byte or the eight-byte chain first, depending on whether the matches
// before were mostly short or mostly long. Behind either kind of lead-in: a probe that begins
// like a nearer candidate of 4 to 7 bytes and, in some cases, also like a farther one of 8 bytes
// or more (or a second nearer one of the same length), now and then so close to the end of the
// piece that fewer than eight bytes remain.
TEST(ChunkCoder, AgreesWithThePlainEncoderWhicheverChainIsReadFirst) {
    const Bytes shortMatches = Alphabet(3000, 5, "ACGTUN");  // many matches of 3 to 6 bytes
    const Bytes longMatches = Repeats(3000, 50, 6);           // matches of 64 bytes and more
    for (const Bytes* leadIn : {&shortMatches, &longMatches})
        for (size_t nearer = 4; nearer <= 7; ++nearer)
            for (int farther : {0, 1, 2})  // none, one of 8+ bytes 3000 back, one of `nearer` bytes
                for (size_t remaining : {4u, 6u, 7u, 8u, 9u, 40u}) {
                    Bytes piece = *leadIn;
                    const Bytes pattern = Random(24, uint32_t(nearer * 10 + size_t(farther)));
                    const Bytes filler = Random(4000, uint32_t(remaining + nearer));
                    const size_t far = piece.size();
                    piece.insert(piece.end(), filler.begin(), filler.end());
                    if (farther == 1) std::copy(pattern.begin(), pattern.end(), piece.begin() + long(far + 100));
                    if (farther == 2) {
                        std::copy(pattern.begin(), pattern.begin() + long(nearer), piece.begin() + long(far + 3500));
                        piece[far + 3500 + nearer] = uint8_t(pattern[nearer] ^ 0x40);
                    }
                    const size_t near = piece.size() - 300;
                    std::copy(pattern.begin(), pattern.begin() + long(nearer), piece.begin() + long(near));
                    piece[near + nearer] = uint8_t(pattern[nearer] ^ 0x40);
                    piece.insert(piece.end(), pattern.begin(), pattern.begin() + long(std::min(remaining, pattern.size())));
                    if (remaining > pattern.size()) {
                        const Bytes more = Random(remaining - pattern.size(), 77);
                        piece.insert(piece.end(), more.begin(), more.end());
                    }
                    ASSERT_EQ(Pack(piece), ReferenceChunk(piece))
                        << (leadIn == &shortMatches ? "short" : "long") << " lead-in, nearer " << nearer << ", farther "
                        << farther << ", " << remaining << " bytes at the end";
                }
}

// The coder enters positions into the chains a block ahead of its steps, and a match of more
// than 16 bytes enters its own positions and the two after it. A lead of every length from 0 to
// 140 bytes moves the block edges across a match of 16 to 64 bytes (the shortest entered with
// the blocks, the longer ones by themselves), which ends in a run or in more of what came
// before. Later, pieces of the stretch around the match's end come back, each after a byte
// that differs, so that every position there is the best candidate of some step.
TEST(ChunkCoder, AgreesWithThePlainEncoderAroundTheEnteringFrontier) {
    const Bytes prefix = Random(300, 31);
    for (size_t lead = 0; lead <= 140; ++lead)
        for (size_t length : {16u, 17u, 18u, 64u})
            for (size_t run : {0u, 4u, 5u, 9u}) {
                const size_t distance = std::array<size_t, 4>{2, 3, 9, 100}[lead % 4];
                Bytes piece = prefix;
                const Bytes leadBytes = Random(lead, uint32_t(lead + 1000));
                piece.insert(piece.end(), leadBytes.begin(), leadBytes.end());
                for (size_t i = 0; i < length; ++i) piece.push_back(piece[piece.size() - distance]);
                piece.insert(piece.end(), run, uint8_t(0x5A));
                // More of what came before the copy, then a change: short matches behind it.
                for (size_t i = 0; i < 12; ++i) piece.push_back(piece[piece.size() - 150]);
                const size_t matchEnd = prefix.size() + lead + length;
                const Bytes tail = Random(100 + lead % 7, uint32_t(lead));
                piece.insert(piece.end(), tail.begin(), tail.end());
                for (size_t from = matchEnd - 6; from < matchEnd + 8; from += 2) {
                    piece.push_back(uint8_t(piece[from - 1] ^ 0x33));
                    for (size_t i = from; i < from + 5; ++i) piece.push_back(piece[i]);
                }
                ASSERT_EQ(Pack(piece), ReferenceChunk(piece))
                    << "lead " << lead << ", " << length << " bytes from " << distance << " back, run " << run;
            }
}

// Where the byte before P begins with P's key (in a run of 4, 5 or 9 equal bytes or more, for
// the three-, four- and eight-byte keys) the walk starts one link further back. Runs of every
// length up to 12, broken by one other byte, repeated, or set between random bytes.
TEST(ChunkCoder, AgreesWithThePlainEncoderOnShortRuns) {
    for (uint32_t seed = 0; seed < 40; ++seed) {
        std::mt19937 r(seed);
        Bytes piece;
        while (piece.size() < 3000 + seed * 311) {
            const uint8_t value = std::array<uint8_t, 3>{0x00, 0x41, 0xFF}[r() % 3];
            const size_t run = 1 + r() % 12;
            const size_t start = piece.size();
            piece.insert(piece.end(), run, value);
            switch (r() % 4) {
                case 0: piece.push_back(uint8_t(value ^ (1 + r() % 255))); piece.insert(piece.end(), run, value); break;
                case 1: for (size_t i = start; i < start + run + 1; ++i) piece.push_back(piece[i]); break;
                default: for (unsigned i = r() % 4; i > 0; --i) piece.push_back(uint8_t(r())); break;
            }
        }
        ASSERT_EQ(Pack(piece), ReferenceChunk(piece)) << "seed " << seed << ", " << piece.size() << " bytes";
    }
}

TEST(ChunkCoder, AgreesWithThePlainEncoderAtTheGiveUpLimit) {
    // A compressible start followed by random bytes: with each added random byte the stream grows
    // by about 9/8 of a byte and the piece by one, so the pieces around the break-even length
    // give up at the last flag byte, or just manage not to.
    const Bytes start = Words(2000, 11);
    Bytes chunk = ReferenceChunk(start);
    const size_t saved = start.size() - (chunk.size() - 6);
    const size_t evenAt = start.size() + 8 * saved;
    const Bytes tail = Random(8 * saved + 400, 12);
    int packed = 0, stored = 0;
    for (size_t length = evenAt - 120; length <= evenAt + 120; ++length) {
        Bytes piece = start;
        piece.insert(piece.end(), tail.begin(), tail.begin() + long(length - start.size()));
        chunk = Pack(piece);
        ASSERT_EQ(chunk, ReferenceChunk(piece)) << length << " bytes";
        (LoadChunkHeader(chunk.data()).tag == kChunkTagPacked ? packed : stored) += 1;
    }
    // The range crosses the limit: both outcomes occur.
    EXPECT_GT(packed, 0);
    EXPECT_GT(stored, 0);
}

// Pieces that end in a stretch repeating a short unit to their very end (a fill up to the end of
// a segment). Once a long match has shown such a stretch, the coder makes the remaining steps
// from the bytes alone and enters no more positions; these hold it to the plain encoder there.
namespace periodic_tails {

// `head`, then the unit repeated from its byte `phase` on, `length` bytes of it.
Bytes WithTail(Bytes head, const Bytes& unit, size_t phase, size_t length) {
    for (size_t i = 0; i < length; ++i) head.push_back(unit[(phase + i) % unit.size()]);
    return head;
}

Bytes Unit(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Units whose three-byte groups repeat inside the unit, so that near the end a candidate nearer
// than the unit's length can agree with the rest of the piece as far as the unit itself does.
const char* const kGroupedUnits[] = {"aaaXaaaY", "abcabcX", "aaaaaaaaaaaaaaaaaaaX", "abababababX", "aaXaaYaaXaaZ",
                                     "xyzxyzxyzxyzxyzxyzxyQ", "aaaaaaaaaaaaaaaaaaaaaX", "abcabcabcabcabcabcabcaZ"};

// The last item of a packed chunk: a match's length and distance, or length 1 for a literal.
struct LastItem {
    int length = 0;
    int distance = 0;
};
LastItem LastItemOf(const Bytes& chunk) {
    LastItem last;
    size_t at = 6, produced = 0;
    const size_t raw = size_t(chunk[4]) | size_t(chunk[5]) << 8;
    while (produced < raw) {
        const uint8_t flags = chunk[at++];
        for (int bit = 7; bit >= 0 && produced < raw; --bit) {
            if (((flags >> bit) & 1) == 0) {
                last = {1, 0};
                at += 1;
                produced += 1;
                continue;
            }
            const unsigned word = unsigned(chunk[at]) | unsigned(chunk[at + 1]) << 8;
            const unsigned code = word >> 12;
            last.distance = int(word & 0xFFF);
            last.length = code == 15 ? int(chunk[at + 2]) : int(code + 2);
            at += code == 15 ? 3 : 2;
            produced += size_t(last.length);
        }
    }
    return last;
}

TEST(ChunkCoderPeriodicTail, EveryPeriodFromEveryOffsetBehindAnyHead) {
    // Periods 1 to 24 (the coder takes over tails up to 21: beyond, it must go on as before),
    // stretches starting at every offset up to 300, behind random bytes, behind the same unit
    // at another phase (candidates before the stretch that agree with it for a long way) and
    // behind the same unit with its last byte changed.
    for (size_t period = 1; period <= 24; ++period) {
        const Bytes unit = Random(period, uint32_t(period * 131));
        for (size_t offset = 0; offset <= 300; ++offset) {
            const size_t length = 200 + (offset * 37 + period * 11) % 500;
            Bytes heads[] = {Random(offset, uint32_t(offset + 1000 * period)), WithTail({}, unit, 1 + offset % period, offset),
                             WithTail({}, unit, 0, offset)};
            if (offset > 0) heads[2].back() = uint8_t(heads[2].back() ^ 0x80);
            for (size_t kind = 0; kind < std::size(heads); ++kind) {
                if (offset == 0 && kind > 0) break;
                const Bytes piece = WithTail(heads[kind], unit, offset % period, length);
                ASSERT_EQ(Pack(piece), ReferenceChunk(piece))
                    << "period " << period << ", offset " << offset << ", head kind " << kind;
            }
        }
    }
}

TEST(ChunkCoderPeriodicTail, EveryRemainderAfterTheLastFullMatch) {
    // Stretch lengths over more than 255 consecutive values, so that what is left after the
    // last match of 255 bytes takes every value from 0 to 70 and beyond: the last step is then
    // a literal or two, shorter than the unit (where a nearer candidate inside the unit may
    // agree with all that is left), or shorter than 64.
    std::vector<Bytes> units;
    for (size_t period = 1; period <= 24; ++period) units.push_back(Random(period, uint32_t(period * 7 + 3)));
    for (const char* text : kGroupedUnits) units.push_back(Unit(text));
    int nearerThanTheUnit = 0, shortLast = 0;
    for (const Bytes& unit : units) {
        const Bytes head = Random(50, uint32_t(unit.size()));
        for (size_t length = 700; length <= 700 + 330; ++length) {
            const Bytes piece = WithTail(head, unit, 0, length);
            const Bytes expected = ReferenceChunk(piece);
            ASSERT_EQ(Pack(piece), expected) << "unit of " << unit.size() << ", stretch of " << length;
            const LastItem last = LastItemOf(expected);
            nearerThanTheUnit += last.length >= 3 && last.distance < int(unit.size()) && unit.size() > 2;
            shortLast += last.length >= 3 && last.length < 64;
        }
    }
    // The fixture reaches the last steps that differ from the rest of the tail.
    EXPECT_GT(nearerThanTheUnit, 0);
    EXPECT_GT(shortLast, 0);
}

TEST(ChunkCoderPeriodicTail, GroupedUnitsAtEveryPhase) {
    for (const char* text : kGroupedUnits) {
        const Bytes unit = Unit(text);
        for (size_t phase = 0; phase < unit.size(); ++phase)
            for (size_t length : {64u, 100u, 255u, 256u, 300u, 1000u, 4100u, 16384u}) {
                const Bytes piece = WithTail({}, unit, phase, length);
                ASSERT_EQ(Pack(piece), ReferenceChunk(piece)) << text << ", phase " << phase << ", " << length << " bytes";
                const Bytes behind = WithTail(Random(77, uint32_t(phase)), unit, phase, std::min<size_t>(length, 16384 - 77));
                ASSERT_EQ(Pack(behind), ReferenceChunk(behind)) << text << " behind random, phase " << phase;
            }
    }
}

TEST(ChunkCoderPeriodicTail, LeastPeriodSmallerThanTheMatchDistance) {
    // A run of one value codes as matches of distance 2, its least period being 1; so do the
    // units that are themselves repeats (period 4 of "abab", 6 of "abcabc"), and a head that
    // repeats twice the unit of the tail.
    const Bytes cases[] = {
        Bytes(1000, 0x00),
        WithTail(Random(30, 1), Unit("z"), 0, 3000),
        WithTail(Random(30, 2), Unit("abab"), 0, 3000),
        WithTail(Random(30, 3), Unit("abcabc"), 1, 3000),
        WithTail(WithTail({}, Unit("abcdabce"), 0, 400), Unit("abcd"), 0, 3000),
        WithTail(WithTail({}, Unit("aXaY"), 0, 400), Unit("aX"), 0, 3000),
        WithTail(WithTail({}, Unit("aaaaaaab"), 0, 400), Unit("a"), 0, 3000),
    };
    for (size_t i = 0; i < std::size(cases); ++i) ASSERT_EQ(Pack(cases[i]), ReferenceChunk(cases[i])) << "case " << i;
}

TEST(ChunkCoderPeriodicTail, PieceLengthsAtTheLimits) {
    // Lengths around the smallest that can pack, the walk's stop at 64, the longest match and
    // the largest piece; whole pieces of the unit and the unit behind a few random bytes.
    std::vector<size_t> lengths;
    for (size_t middle : {26u, 64u, 255u, 256u, 511u, 16384u})
        for (size_t length = middle - 3; length <= std::min<size_t>(middle + 3, 16384); ++length) lengths.push_back(length);
    for (size_t period : {1u, 2u, 3u, 5u, 8u, 16u, 21u, 22u, 24u}) {
        const Bytes unit = Random(period, uint32_t(period + 40));
        for (size_t length : lengths)
            for (size_t head : {0u, 5u, 40u}) {
                if (head >= length) continue;
                const Bytes piece = WithTail(Random(head, uint32_t(length)), unit, 0, length - head);
                ASSERT_EQ(Pack(piece), ReferenceChunk(piece)) << "period " << period << ", " << length << " bytes, head " << head;
            }
    }
}

TEST(ChunkCoderPeriodicTail, GivesUpWhereThePlainEncoderDoes) {
    // Capacities from the smallest up to beyond what the piece packs to, so that the give-up
    // check falls on the tail's own flag bytes; the bytes behind the capacity stay untouched.
    for (size_t head : {0u, 9u, 100u, 200u})
        for (size_t period : {1u, 3u, 7u, 21u}) {
            const Bytes piece = WithTail(Random(head, uint32_t(head + period)), Random(period, uint32_t(period)), 0, 16384 - head);
            for (int capacity = 26; capacity <= 420; ++capacity) {
                Bytes out(size_t(capacity) + 64, 0xCC), expected(size_t(capacity) + 64, 0xCC);
                const int16_t n = LzCompress(out.data(), int16_t(capacity), piece.data(), int16_t(piece.size()));
                const int m = ReferenceLzCompress(expected.data(), capacity, piece.data(), int(piece.size()));
                ASSERT_EQ(n, m) << "head " << head << ", period " << period << ", capacity " << capacity;
                for (size_t i = size_t(capacity); i < out.size(); ++i) ASSERT_EQ(out[i], 0xCC) << "capacity " << capacity;
                if (n > 0) {
                    ASSERT_TRUE(std::equal(out.begin(), out.begin() + n, expected.begin())) << "capacity " << capacity;
                }
            }
        }
}

TEST(ChunkCoderPeriodicTail, SequencesOfPiecesMixingTailsAndOtherData) {
    // The heads outlive a call, and a call that took over its tail leaves fewer positions
    // behind. Whatever earlier calls left must stay out of every later walk: pieces of every
    // kind follow each other in random order, many of them repeating the bytes of earlier ones
    // at the same places (a leftover taken for a candidate would point at equal bytes).
    std::mt19937 r(2027);
    const Bytes shared = Words(16384, 5);
    for (int piece = 0; piece < 1500; ++piece) {
        const size_t length = r() % 4 == 0 ? 1 + r() % 300 : 1 + r() % 16384;
        const size_t head = r() % 3 == 0 ? 0 : r() % (length + 1);
        Bytes bytes;
        switch (r() % 5) {
            case 0: bytes = Bytes(shared.begin(), shared.begin() + long(head)); break;
            case 1: bytes = Random(head, uint32_t(r())); break;
            case 2: bytes = Bytes(head, 0x5A); break;
            case 3: bytes = Repeats(head, 1 + r() % 40, uint32_t(r())); break;
            default: bytes = Alphabet(head, uint32_t(r()), "ab"); break;
        }
        const size_t period = 1 + r() % 24;
        bytes = WithTail(bytes, r() % 2 ? Random(period, uint32_t(period)) : Bytes(period, 0x5A), r() % period, length - head);
        if (r() % 6 == 0) bytes = Random(length, uint32_t(r()));
        ASSERT_EQ(Pack(bytes), ReferenceChunk(bytes)) << "piece " << piece << ", " << length << " bytes, head " << head;
    }
}

TEST(ChunkCoderPeriodicTail, LeavesNoPositionBehindForTheNextPiece) {
    // A piece whose tail is taken over enters fewer positions, and the next piece, which keeps
    // the heads, starts its positions right after those. Eight marker bytes placed at every
    // distance up to 40 before the tail are entered by the first piece; the second begins with
    // the same marker, or with the fill: had any of the first piece's values been left inside
    // the second's range, the second's walks would find them at or ahead of the coder.
    const Bytes marker = Unit("MARKER!!");
    for (size_t back = 1; back <= 40; ++back)
        for (uint8_t fill : {uint8_t(0x00), uint8_t('M')}) {
            Bytes first = Random(300, uint32_t(back));
            first.insert(first.end(), 16000, fill);
            std::copy(marker.begin(), marker.end(), first.begin() + long(300 - back));
            ASSERT_EQ(Pack(first), ReferenceChunk(first)) << back << " bytes back";
            for (size_t lead = 0; lead <= 3; ++lead) {
                // The marker, and the fill, whose first positions were the last the first
                // piece entered.
                const Bytes seconds[] = {Concat(Concat(Bytes(lead, 'x'), marker), Concat(marker, Random(200, uint32_t(lead)))),
                                         Concat(Concat(Bytes(lead, 'x'), Bytes(40, fill)), Random(200, uint32_t(lead)))};
                for (const Bytes& second : seconds) {
                    ASSERT_EQ(Pack(second), ReferenceChunk(second)) << back << " bytes back, lead of " << lead;
                    ASSERT_EQ(Pack(first), ReferenceChunk(first)) << back << " bytes back, again";
                }
            }
        }
}

TEST(ChunkCoderPeriodicTail, EarlierStretchesOfTheSameOrAnotherPeriod) {
    // Long matches of short distance well before the stretch that runs to the end: runs of the
    // same value between islands (the tail's own distance, whose repeat breaks before the end),
    // a unit of another length, and a stretch of one period that runs into one of another, in
    // both orders. Only the stretch that reaches the end may be taken over, from its first
    // match that reaches into it.
    const Bytes zeros(700, 0x00), island = Random(40, 77);
    const Bytes cases[] = {
        Concat(Concat(Concat(zeros, island), Concat(zeros, island)), Bytes(3000, 0x00)),
        Concat(Concat(WithTail({}, Unit("abc"), 0, 400), island), WithTail({}, Unit("abcd"), 0, 3000)),
        Concat(WithTail({}, Unit("ab"), 0, 500), Bytes(3000, 0x00)),
        Concat(Bytes(3000, 0x00), WithTail({}, Unit("ab"), 0, 500)),
        Concat(Concat(Bytes(3000, 0x00), island), WithTail({}, Unit("0a"), 0, 600)),
        Concat(Concat(WithTail({}, Unit("xyzzy"), 0, 2000), Unit("xyzzQ")), WithTail({}, Unit("xyzzy"), 0, 2000)),
        Concat(Concat(Bytes(2000, 'a'), Unit("b")), Bytes(300, 'a')),
    };
    for (size_t i = 0; i < std::size(cases); ++i) ASSERT_EQ(Pack(cases[i]), ReferenceChunk(cases[i])) << "case " << i;
}

TEST(ChunkCoderPeriodicTail, EachPieceFindsItsOwnStretch) {
    // Where a piece's stretch begins is learnt anew in every call: after a piece whose fill of
    // zeros begins early comes one whose earlier runs of zeros break before its end. Had the
    // second used the first one's answer, its first run would have been taken for the tail.
    const Bytes first = Concat(Random(20, 5), Bytes(16000, 0x00));
    for (size_t run : {300u, 1000u, 5000u}) {
        const Bytes second = Concat(Concat(Bytes(run, 0x00), Random(300, uint32_t(run))), Bytes(2000, 0x00));
        ASSERT_EQ(Pack(first), ReferenceChunk(first));
        ASSERT_EQ(Pack(second), ReferenceChunk(second)) << "first run " << run;
    }
}

TEST(ChunkCoderPeriodicTail, LongerPeriodsAreLeftToTheWalk) {
    // A unit of a long run and one other byte: past 64 bytes a candidate two bytes back can
    // agree in 64 bytes or more while the whole unit back agrees to the end, and the walk takes
    // the nearer one. A coder taking such a tail over would emit the unit's distance instead.
    for (size_t period = 22; period <= 90; ++period) {
        Bytes unit(period, 'a');
        unit.back() = 'X';
        for (size_t head : {0u, 3u, 17u, 40u})
            for (size_t length : {1000u, 3001u}) {
                const Bytes piece = WithTail(Random(head, uint32_t(period + head)), unit, head % period, length);
                ASSERT_EQ(Pack(piece), ReferenceChunk(piece)) << "period " << period << ", head " << head << ", " << length;
            }
    }
}

}  // namespace periodic_tails

}  // namespace
