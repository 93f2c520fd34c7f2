// Tests of the section checksum: the published check values, agreement with a bit-by-bit
// reference for every length and alignment, both forms (tables and carry-less multiply) against
// the plain one-table recurrence, and that running values chain across pieces.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "crc16.h"

namespace {

// The recurrence written out bit by bit, without any table.
uint16_t ReferenceCrc(const uint8_t* bytes, size_t count, uint16_t value) {
    for (size_t i = 0; i < count; ++i) {
        value ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? uint16_t((value >> 1) ^ 0x8408) : uint16_t(value >> 1);
    }
    return value;
}

// The plain recurrence with one table of 256 entries, as the checksum is defined.
uint16_t OneTableCrc(const uint8_t* bytes, size_t count, uint16_t value) {
    static const auto table = [] {
        std::array<uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) t[i] = ReferenceCrc(std::array<uint8_t, 1>{uint8_t(i)}.data(), 1, 0);
        return t;
    }();
    for (size_t i = 0; i < count; ++i) value = uint16_t(table[(value ^ bytes[i]) & 0xFF] ^ (value >> 8));
    return value;
}

std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(count);
    for (auto& b : bytes) b = uint8_t(random());
    return bytes;
}

const uint8_t kCheckInput[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(Crc16, PublishedCheckValues) {
    struct Case {
        uint16_t start;
        uint16_t expected;
    };
    for (Case c : {Case{0xFFFF, 0x6F91}, Case{0x0000, 0x2189}}) {
        EXPECT_EQ(Crc16Update(kCheckInput, 9, c.start), c.expected) << "from " << c.start;
        EXPECT_EQ(Crc16Block(kCheckInput, 9, c.start), c.expected) << "from " << c.start;
    }
}

TEST(Crc16, SingleBytesGiveTheReflectedCcittTable) {
    uint8_t one = 1, top = 128;
    EXPECT_EQ(Crc16Update(&one, 1, 0), 0x1189);
    EXPECT_EQ(Crc16Update(&top, 1, 0), 0x8408);
}

TEST(Crc16, MatchesBitwiseReferenceForEveryShortLengthAndAlignment) {
    // Up to four blocks of the sliced loop and every tail.
    const auto bytes = RandomBytes(150, 7);
    for (size_t offset = 0; offset < 9; ++offset)
        for (size_t count = 0; count <= 140; ++count)
            for (uint16_t start : {uint16_t(0x0000), uint16_t(0xFFFF), uint16_t(0x1D0F)}) {
                const uint16_t expected = ReferenceCrc(bytes.data() + offset, count, start);
                ASSERT_EQ(Crc16Update(bytes.data() + offset, int32_t(count), start), expected)
                    << "offset " << offset << " count " << count << " start " << start;
            }
}

// Each form on its own, whatever Crc16Update would choose on this processor: every length up to
// 4096 (all lane counts, block counts and tails of the folding) at three alignments with running
// values of every kind, then large random blocks.
void ExpectFormMatchesOneTable(uint16_t (*form)(const uint8_t*, int32_t, uint16_t)) {
    const auto bytes = RandomBytes(4096 + 16, 17);
    std::mt19937 random(19);
    for (size_t count = 0; count <= 4096; ++count)
        for (size_t offset : {size_t(0), size_t(1), size_t(13)}) {
            const uint16_t start = count % 3 == 0 ? uint16_t(0) : count % 3 == 1 ? uint16_t(0xFFFF) : uint16_t(random());
            ASSERT_EQ(form(bytes.data() + offset, int32_t(count), start), OneTableCrc(bytes.data() + offset, count, start))
                << "count " << count << " offset " << offset << " start " << start;
        }
    for (uint32_t seed = 0; seed < 8; ++seed) {
        const auto block = RandomBytes(20000 + seed * 1237, 100 + seed);
        const uint16_t start = uint16_t(random());
        EXPECT_EQ(form(block.data(), int32_t(block.size()), start), OneTableCrc(block.data(), block.size(), start))
            << "block of " << block.size();
    }
    const std::vector<uint8_t> zeros(32767, 0), ones(32767, 0xFF);
    for (const auto* run : {&zeros, &ones})
        for (uint16_t start : {uint16_t(0), uint16_t(0xFFFF)})
            EXPECT_EQ(form(run->data(), int32_t(run->size()), start), OneTableCrc(run->data(), run->size(), start));
}

TEST(Crc16, TableFormMatchesOneTableRecurrence) { ExpectFormMatchesOneTable(Crc16UpdateByTables); }

TEST(Crc16, CarrylessFormMatchesOneTableRecurrence) {
    if (!Crc16HasCarrylessMultiply()) GTEST_SKIP() << "this processor has no carry-less multiply";
    ExpectFormMatchesOneTable(Crc16UpdateByMultiply);
}

TEST(Crc16, RunningValueChainsAcrossPieces) {
    const auto bytes = RandomBytes(5000, 11);
    const uint16_t whole = ReferenceCrc(bytes.data(), bytes.size(), 0xFFFF);
    for (size_t split : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(2500), size_t(4999), size_t(5000)}) {
        uint16_t value = Crc16Update(bytes.data(), int32_t(split), 0xFFFF);
        value = Crc16Update(bytes.data() + split, int32_t(bytes.size() - split), value);
        EXPECT_EQ(value, whole) << "split at " << split;
        value = Crc16Block(bytes.data(), uint32_t(split), 0xFFFF);
        EXPECT_EQ(Crc16Block(bytes.data() + split, uint32_t(bytes.size() - split), value), whole) << "split at " << split;
    }
}

TEST(Crc16, BlocksBeyondTheLargestPieceEqualOnePass) {
    const auto bytes = RandomBytes(100000, 13);
    for (uint32_t count : {32766u, 32767u, 32768u, 65534u, 65535u, 65536u, 100000u}) {
        const uint16_t expected = ReferenceCrc(bytes.data(), count, 0x0000);
        EXPECT_EQ(Crc16Block(bytes.data(), count, 0x0000), expected) << count;
        EXPECT_EQ(Crc16Update(bytes.data(), int32_t(count), 0x0000), expected) << count;
    }
}

TEST(Crc16, EmptyAndNegativeCountsLeaveTheValueUnchanged) {
    for (uint16_t start : {uint16_t(0x0000), uint16_t(0xFFFF), uint16_t(0xBEEF)}) {
        EXPECT_EQ(Crc16Update(kCheckInput, 0, start), start);
        EXPECT_EQ(Crc16Update(kCheckInput, -1, start), start);
        EXPECT_EQ(Crc16Update(kCheckInput, INT32_MIN, start), start);
        EXPECT_EQ(Crc16Block(kCheckInput, 0, start), start);
    }
}

}  // namespace
