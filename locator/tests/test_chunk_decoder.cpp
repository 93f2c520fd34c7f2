// Tests of the chunk decoder: hand-made chunks decode to their pieces, each kind of damage is
// refused with its own message and leaves the output as it was, chunk runs are split and
// located, and no corrupted chunk makes the decoder read or write out of bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "chunk_coder.h"
#include "chunk_decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Chunk(const char* tag, unsigned payloadLength, unsigned rawLength, const Bytes& payload) {
    Bytes chunk{uint8_t(tag[0]), uint8_t(tag[1]), uint8_t(payloadLength), uint8_t(payloadLength >> 8),
                uint8_t(rawLength), uint8_t(rawLength >> 8)};
    chunk.insert(chunk.end(), payload.begin(), payload.end());
    return chunk;
}

// A packed chunk whose payloadLength is the size of the given stream.
Bytes Packed(unsigned rawLength, const Bytes& stream) { return Chunk("DP", unsigned(stream.size()), rawLength, stream); }

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Repeat(const std::string& unit, size_t copies) {
    std::string all;
    for (size_t i = 0; i < copies; ++i) all += unit;
    return Text(all);
}

TEST(ChunkDecoder, DecodesHandMadeChunks) {
    struct Case {
        const char* name;
        Bytes chunk;
        Bytes piece;
    };
    const Case cases[] = {
        {"run of one value: two literals and an overlapping long match", Packed(26, {0x20, 0x41, 0x41, 0x02, 0xF0, 0x18}),
         Bytes(26, 0x41)},
        {"three long matches", Packed(700, {0x38, 0x41, 0x41, 0x02, 0xF0, 0xFF, 0x02, 0xF0, 0xFF, 0x02, 0xF0, 188}),
         Bytes(700, 0x41)},
        {"two groups, short and long matches",
         Packed(105, {0x11, 'a', 'b', 'c', 0x03, 0x70, 'X', 'Y', 'Z', 0x0F, 0xA0, 0x80, 0x15, 0xF0, 0x4E}),
         Repeat("abcabcabcabcXYZabcabc", 5)},
        {"piece ends with the eighth item: no further flag byte",
         Packed(27, {0x01, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 0x07, 0xF0, 20}), Text("abcdefgabcdefgabcdefgabcdef")},
        {"stored", Chunk("DU", 5, 5, Text("hello")), Text("hello")},
        {"stored empty piece", Chunk("DU", 0, 0, {}), {}},
    };
    for (const Case& c : cases) {
        Bytes output{9, 9};
        size_t used = 0;
        std::string error;
        ASSERT_TRUE(UnpackChunk(c.chunk.data(), c.chunk.size(), output, used, error)) << c.name << ": " << error;
        EXPECT_EQ(used, c.chunk.size()) << c.name;
        Bytes expected{9, 9};
        expected.insert(expected.end(), c.piece.begin(), c.piece.end());
        EXPECT_EQ(output, expected) << c.name;
    }
}

// Writes a packed stream item by item, with the flag bytes in their places.
class StreamBuilder {
public:
    void Literal(uint8_t byte) {
        Announce(false);
        stream_.push_back(byte);
    }
    void Match(unsigned distance, unsigned length) {
        Announce(true);
        if (length <= 16) {
            stream_.push_back(uint8_t(distance));
            stream_.push_back(uint8_t((distance >> 8) | ((length - 2) << 4)));
        } else {
            stream_.push_back(uint8_t(distance));
            stream_.push_back(uint8_t((distance >> 8) | 0xF0));
            stream_.push_back(uint8_t(length));
        }
    }
    const Bytes& stream() const { return stream_; }

private:
    void Announce(bool match) {
        if (items_++ % 8 == 0) {
            flagAt_ = stream_.size();
            stream_.push_back(0);
        }
        if (match) stream_[flagAt_] |= uint8_t(0x80 >> ((items_ - 1) % 8));
    }
    Bytes stream_;
    size_t flagAt_ = 0;
    unsigned items_ = 0;
};

TEST(ChunkDecoder, ReachesBackTheFullDistanceWithTheLongestShortForm) {
    // Sixteen distinct literals, a filler of distance-2 matches up to 4095 bytes, then a match of
    // 16 bytes (code 14) from 4095 bytes back, which must copy the sixteen literals.
    StreamBuilder builder;
    Bytes piece;
    for (uint8_t b : Text("0123456789ABCDEF")) {
        builder.Literal(b);
        piece.push_back(b);
    }
    while (piece.size() < 4095) {
        const unsigned length = unsigned(std::min<size_t>(255, 4095 - piece.size()));
        builder.Match(2, length);
        for (unsigned i = 0; i < length; ++i) piece.push_back(piece[piece.size() - 2]);
    }
    builder.Match(4095, 16);
    piece.insert(piece.end(), piece.begin(), piece.begin() + 16);

    const Bytes chunk = Packed(unsigned(piece.size()), builder.stream());
    ASSERT_EQ(builder.stream()[builder.stream().size() - 1], 0xEF);  // 0xFFF | 14 << 12
    Bytes output;
    size_t used = 0;
    std::string error;
    ASSERT_TRUE(UnpackChunk(chunk.data(), chunk.size(), output, used, error)) << error;
    EXPECT_EQ(output, piece);
}

// Matches of every short distance and of lengths from 3 to 255, copied a byte at a time by the
// definition and by words and repeated patterns in the decoder: in the middle of a piece, where
// whole groups decode without bounds checks, and ending exactly at the piece end, where no word
// may be written past it. Distances up to 17 (patterns spread in registers, eight-byte copies)
// take every length, the others a selection.
TEST(ChunkDecoder, CopiesMatchesOfEveryShortDistanceAndLengthExactly) {
    std::vector<unsigned> everyLength;
    for (unsigned length = 3; length <= 255; ++length) everyLength.push_back(length);
    const std::vector<unsigned> someLengths{3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 254, 255};
    for (bool atTheEnd : {false, true})
        for (unsigned distance = 2; distance <= 40; ++distance)
            for (unsigned length : distance <= 17 ? everyLength : someLengths) {
                StreamBuilder builder;
                Bytes piece;
                std::mt19937 random(distance * 1000 + length);
                // A long, cheap start (the packed payload must stay shorter than the piece), then
                // 40 literals to copy from.
                for (unsigned i = 0; i < 2; ++i) {
                    piece.push_back(uint8_t(random()));
                    builder.Literal(piece.back());
                }
                for (unsigned i = 0; i < 8; ++i) {
                    builder.Match(2, 255);
                    for (unsigned k = 0; k < 255; ++k) piece.push_back(piece[piece.size() - 2]);
                }
                for (unsigned i = 0; i < 40; ++i) {
                    piece.push_back(uint8_t(random()));
                    builder.Literal(piece.back());
                }
                // Three copies of the match with literals between, then (unless the match is to
                // end the piece) a long tail, so that the fast groups take the copies.
                for (int copy = 0; copy < 3; ++copy) {
                    builder.Match(distance, length);
                    for (unsigned i = 0; i < length; ++i) piece.push_back(piece[piece.size() - distance]);
                    if (atTheEnd && copy == 2) break;
                    piece.push_back(uint8_t(random()));
                    builder.Literal(piece.back());
                }
                if (!atTheEnd)
                    for (unsigned i = 0; i < 12; ++i) {
                        builder.Match(2, 255);
                        for (unsigned k = 0; k < 255; ++k) piece.push_back(piece[piece.size() - 2]);
                    }
                const Bytes chunk = Packed(unsigned(piece.size()), builder.stream());
                Bytes output;
                size_t used = 0;
                std::string error;
                ASSERT_TRUE(UnpackChunk(chunk.data(), chunk.size(), output, used, error)) << error;
                ASSERT_EQ(output, piece) << "distance " << distance << ", length " << length
                                         << (atTheEnd ? ", at the end" : "");
            }
}

TEST(ChunkDecoder, RefusesEachKindOfDamage) {
    struct Case {
        const char* name;
        Bytes chunk;
        const char* message;  // part of the expected error text
    };
    const Case cases[] = {
        {"header cut off", {0x44, 0x50, 0x03}, "chunk header cut off: 3 of 6 bytes"},
        {"unknown tag", Chunk("DX", 1, 1, {0}), "unknown chunk tag 0x44 0x58"},
        {"raw length beyond a piece", Chunk("DU", 0, 16385, {}), "raw length 16385 exceeds the largest piece"},
        {"payload cut off", Chunk("DU", 10, 10, {1, 2, 3, 4}), "announces 10 bytes but 4 follow"},
        {"stored lengths differ", Chunk("DU", 3, 4, {1, 2, 3}), "stored chunk with payload length 3 but raw length 4"},
        {"packed not shorter", Chunk("DP", 5, 5, {0x00, 1, 2, 3, 4}), "not shorter than its piece"},
        {"flag byte missing", Packed(30, {0x00, 1, 2, 3, 4, 5, 6, 7, 8}), "ends after 9 bytes with 8 of 30"},
        {"literal missing", Packed(10, {0x00, 'a', 'b', 'c'}), "ends at byte 4 where a literal is announced"},
        {"match cut off", Packed(10, {0x20, 'a', 'b', 0x02}), "ends inside the match at byte 3"},
        {"long-form length missing", Packed(30, {0x20, 'a', 'b', 0x02, 0xF0}), "ends inside the match at byte 3"},
        {"length code 0", Packed(10, {0x20, 'a', 'b', 0x02, 0x00}), "length code 0"},
        {"long form below 17", Packed(30, {0x20, 'a', 'b', 0x02, 0xF0, 5}), "long-form length of 5, below 17"},
        {"distance 1", Packed(10, {0x20, 'a', 'b', 0x01, 0x10}), "distance 1, below 2"},
        {"distance 0", Packed(10, {0x20, 'a', 'b', 0x00, 0x10}), "distance 0, below 2"},
        {"match before the start", Packed(10, {0x20, 'a', 'b', 0x03, 0x10}), "reaches 3 bytes back but only 2"},
        {"match past the raw length", Packed(6, {0x20, 'a', 'b', 0x02, 0x70}), "of 9 bytes runs past the piece end"},
        {"flag bits after the last item", Packed(6, {0x21, 'a', 'b', 0x02, 0x20}), "announces items after the end"},
        {"payload left over", Packed(11, {0x20, 'a', 'b', 0x02, 0x70, 0x00}), "complete after 5 bytes but the payload holds 6"},
    };
    for (const Case& c : cases) {
        Bytes output{7, 7, 7};
        size_t used = 12345;
        std::string error;
        EXPECT_FALSE(UnpackChunk(c.chunk.data(), c.chunk.size(), output, used, error)) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": got \"" << error << "\"";
        EXPECT_EQ(output, (Bytes{7, 7, 7})) << c.name;
        EXPECT_EQ(used, 12345u) << c.name;
    }
}

TEST(ChunkDecoder, ReadsOnlyItsOwnChunk) {
    Bytes bytes = Chunk("DU", 2, 2, {'o', 'k'});
    bytes.insert(bytes.end(), {0xDE, 0xAD});  // whatever follows belongs to someone else
    Bytes output;
    size_t used = 0;
    std::string error;
    ASSERT_TRUE(UnpackChunk(bytes.data(), bytes.size(), output, used, error)) << error;
    EXPECT_EQ(used, 8u);
    EXPECT_EQ(output, Text("ok"));
}

TEST(ChunkDecoder, StreamOfChunksDecodesInOrderAndLocatesDamage) {
    Bytes piece1 = Repeat("section ", 100), piece2 = Text("stored piece"), piece3(5000, 0x00);
    Bytes stream;
    for (const Bytes* piece : {&piece1, &piece2, &piece3}) {
        Bytes chunk(6 + piece->size());
        chunk.resize(PackChunk(piece->data(), uint16_t(piece->size()), chunk.data()));
        stream.insert(stream.end(), chunk.begin(), chunk.end());
    }
    const size_t first = 6 + LoadChunkHeader(stream.data()).payloadLength;

    Bytes output{1};
    std::string error;
    ASSERT_TRUE(UnpackChunkStream(stream.data(), stream.size(), output, error)) << error;
    Bytes expected{1};
    for (const Bytes* piece : {&piece1, &piece2, &piece3}) expected.insert(expected.end(), piece->begin(), piece->end());
    EXPECT_EQ(output, expected);

    Bytes damaged = stream;
    damaged[first + 1] = 'X';  // tag of the second chunk
    output = {1};
    EXPECT_FALSE(UnpackChunkStream(damaged.data(), damaged.size(), output, error));
    EXPECT_EQ(error, "chunk 1 at offset " + std::to_string(first) + ": unknown chunk tag 0x44 0x58 (expected \"DP\" or \"DU\")");
    EXPECT_EQ(output, Bytes{1});

    output = {1};
    EXPECT_FALSE(UnpackChunkStream(stream.data(), stream.size() - 1, output, error));
    EXPECT_NE(error.find("chunk 2 at offset"), std::string::npos) << error;
    EXPECT_NE(error.find("payload cut off"), std::string::npos) << error;
    EXPECT_EQ(output, Bytes{1});

    output = {1};
    EXPECT_TRUE(UnpackChunkStream(stream.data(), 0, output, error));
    EXPECT_EQ(output, Bytes{1});
}

TEST(ChunkDecoder, CorruptedChunksNeverLeaveTheirBounds) {
    // Valid chunks with a few bytes changed or cut off. Built with -DLOCATOR_SANITIZE=ON this
    // also proves every access in bounds; here it checks that success and failure are clean.
    std::mt19937 random(2024);
    std::vector<Bytes> originals;
    for (const Bytes& piece : {Repeat("abcabcabcabcXYZabcabc", 40), Bytes(3000, 0x41), Repeat("bank window ", 300)}) {
        Bytes chunk(6 + piece.size());
        chunk.resize(PackChunk(piece.data(), uint16_t(piece.size()), chunk.data()));
        ASSERT_EQ(LoadChunkHeader(chunk.data()).tag, kChunkTagPacked);
        originals.push_back(chunk);
    }
    int refused = 0;
    for (int round = 0; round < 6000; ++round) {
        Bytes chunk = originals[size_t(round) % originals.size()];
        const int edits = 1 + int(random() % 3);
        for (int e = 0; e < edits; ++e) chunk[random() % chunk.size()] = uint8_t(random());
        if (round % 5 == 0) chunk.resize(random() % chunk.size());
        // An exact-size copy, so that any read past the end lands outside the allocation.
        Bytes exact(chunk);
        Bytes output{5, 5};
        size_t used = 0;
        std::string error;
        if (UnpackChunk(exact.data(), exact.size(), output, used, error)) {
            const ChunkHeader header = LoadChunkHeader(exact.data());
            ASSERT_EQ(output.size(), 2u + header.rawLength);
            ASSERT_LE(used, exact.size());
            ASSERT_EQ(used, 6u + header.payloadLength);
        } else {
            ++refused;
            ASSERT_FALSE(error.empty());
            ASSERT_EQ(output, (Bytes{5, 5}));
        }
    }
    EXPECT_GT(refused, 3000);  // most damage is caught by the checks, not decoded as something else
}

}  // namespace
