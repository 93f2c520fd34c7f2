// CRC-16 of the section records: reflected CCITT polynomial, one table lookup per byte.
// Sixteen bytes at a time go through sixteen derived tables at once; that is the same recurrence
// unrolled, so the result is identical to the byte-by-byte form for every input and count.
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

constexpr int kSliceCount = 16;

// slice[k][b] is the register after byte b followed by k zero bytes, from a register of 0.
// Sixteen bytes then combine as the XOR of one lookup per byte: the register only reaches into
// the first two of them, the rest enter as if the register were 0.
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

uint16_t Crc16Update(const uint8_t* bytes, int32_t count, uint16_t value) {
    if (count <= 0) return value;
    const auto& t = kSlice;
    int32_t left = count;
    while (left >= kSliceCount) {
        unsigned b0 = bytes[0] ^ (value & 0xFF);
        unsigned b1 = bytes[1] ^ (value >> 8);
        value = uint16_t(t[15][b0] ^ t[14][b1] ^ t[13][bytes[2]] ^ t[12][bytes[3]] ^ t[11][bytes[4]] ^
                         t[10][bytes[5]] ^ t[9][bytes[6]] ^ t[8][bytes[7]] ^ t[7][bytes[8]] ^ t[6][bytes[9]] ^
                         t[5][bytes[10]] ^ t[4][bytes[11]] ^ t[3][bytes[12]] ^ t[2][bytes[13]] ^ t[1][bytes[14]] ^
                         t[0][bytes[15]]);
        bytes += kSliceCount;
        left -= kSliceCount;
    }
    while (left-- > 0) value = uint16_t(t[0][(value ^ *bytes++) & 0xFF] ^ (value >> 8));
    return value;
}

uint16_t Crc16Block(const uint8_t* bytes, uint32_t count, uint16_t value) {
    while (count > 0) {
        uint32_t piece = count < kLongestUpdate ? count : kLongestUpdate;
        value = Crc16Update(bytes, int32_t(piece), value);
        bytes += piece;
        count -= piece;
    }
    return value;
}
