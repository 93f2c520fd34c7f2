// CRC-16 of the section records: reflected CCITT polynomial, one table lookup per byte.
// Thirty-two bytes at a time go through thirty-two derived tables at once; that is the same
// recurrence unrolled, so the result is identical to the byte-by-byte form for every input and
// count. Every byte then costs one load and one XOR from a table: about 2.2 instructions a byte,
// against 2.7 with sixteen tables, whose share of the register injection and loop was larger.
#include "crc16.h"

#include <array>

namespace {

constexpr uint16_t kPolynomial = 0x8408;  // x^16 + x^12 + x^5 + 1, least significant bit first
constexpr uint32_t kLongestUpdate = 0x7FFF;  // Crc16Update takes a count of 15 bits

using Crc16Table = std::array<uint16_t, 256>;

constexpr Crc16Table MakeByteTable() {
    Crc16Table table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t value = uint16_t(i);
        for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? uint16_t((value >> 1) ^ kPolynomial) : uint16_t(value >> 1);
        table[i] = value;
    }
    return table;
}

constexpr int kSliceCount = 32;  // 32 tables of 512 bytes: 16 KiB, within the first-level cache

// slice[k][b] is the register after byte b followed by k zero bytes, from a register of 0.
// A block of bytes then combines as the XOR of one lookup per byte: the register only reaches
// into the first two of them, the rest enter as if the register were 0.
constexpr std::array<Crc16Table, kSliceCount> MakeSliceTables() {
    std::array<Crc16Table, kSliceCount> slice{};
    slice[0] = MakeByteTable();
    for (int k = 1; k < kSliceCount; ++k)
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t prior = slice[k - 1][i];
            slice[k][i] = uint16_t(slice[0][prior & 0xFF] ^ (prior >> 8));
        }
    return slice;
}

constexpr std::array<Crc16Table, kSliceCount> kSlice = MakeSliceTables();
static_assert(kSlice[0][1] == 0x1189 && kSlice[0][128] == 0x8408, "reflected CCITT table");

}  // namespace

namespace {

// Bytes `from` to `from` + 7 of a block that ends at table 0, each through its own table.
template <int from>
inline uint16_t EightLookups(const std::array<Crc16Table, kSliceCount>& t, const uint8_t* bytes) {
    constexpr int last = kSliceCount - 1;
    return uint16_t(t[last - from][bytes[from]] ^ t[last - from - 1][bytes[from + 1]] ^
                    t[last - from - 2][bytes[from + 2]] ^ t[last - from - 3][bytes[from + 3]] ^
                    t[last - from - 4][bytes[from + 4]] ^ t[last - from - 5][bytes[from + 5]] ^
                    t[last - from - 6][bytes[from + 6]] ^ t[last - from - 7][bytes[from + 7]]);
}

}  // namespace

uint16_t Crc16Update(const uint8_t* bytes, int32_t count, uint16_t value) {
    if (count <= 0) return value;
    const auto& t = kSlice;
    int32_t left = count;
    while (left >= kSliceCount) {
        // The register enters through the first two bytes, taken as one little-endian word. The
        // four groups of eight are independent XOR chains, so the lookups overlap.
        const unsigned head = unsigned(bytes[0] | bytes[1] << 8) ^ value;
        const uint16_t first = uint16_t(t[31][head & 0xFF] ^ t[30][head >> 8] ^ t[29][bytes[2]] ^ t[28][bytes[3]] ^
                                        t[27][bytes[4]] ^ t[26][bytes[5]] ^ t[25][bytes[6]] ^ t[24][bytes[7]]);
        const uint16_t second = EightLookups<8>(t, bytes);
        const uint16_t third = EightLookups<16>(t, bytes);
        const uint16_t fourth = EightLookups<24>(t, bytes);
        value = uint16_t((first ^ second) ^ (third ^ fourth));
        bytes += kSliceCount;
        left -= kSliceCount;
    }
    while (left-- > 0) value = uint16_t(t[0][(value ^ *bytes++) & 0xFF] ^ (value >> 8));
    return value;
}

uint16_t Crc16Block(const uint8_t* bytes, uint32_t count, uint16_t value) {
    // Pieces are whole blocks of the sliced loop, so that only the last piece has a tail that
    // goes byte by byte.
    constexpr uint32_t pieceLimit = kLongestUpdate / kSliceCount * kSliceCount;
    while (count > 0) {
        uint32_t piece = count < pieceLimit ? count : pieceLimit;
        value = Crc16Update(bytes, int32_t(piece), value);
        bytes += piece;
        count -= piece;
    }
    return value;
}
