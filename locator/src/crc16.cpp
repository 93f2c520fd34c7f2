// CRC-16 of the section records: reflected CCITT polynomial, one table lookup per byte.
// Two forms give the same value for every input, count and running value. Where the processor
// multiplies without carries (PCLMULQDQ), whole blocks of 16 bytes are folded together and only
// the last 16 bytes and the tail go through the table: under half an instruction a byte. Elsewhere
// thirty-two bytes at a time go through thirty-two derived tables at once, the same recurrence
// unrolled: one load and one XOR a byte, about 2.2 instructions.
#include "crc16.h"

#include <array>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define LOCATOR_CRC16_MULTIPLY 1
#include <immintrin.h>
#endif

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

uint16_t Crc16UpdateByTables(const uint8_t* bytes, int32_t count, uint16_t value) {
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

#if LOCATOR_CRC16_MULTIPLY

namespace {

// The folding treats the bytes as one polynomial over GF(2): byte 0's bit 0 is its highest
// term, as in the register. The checksum from a register of 0 is (message · x^16) mod P, so any
// block may be replaced by anything congruent to it modulo P once it is moved to where it
// stands. A 16-byte block D stands for H · x^64 + L (H from its first eight bytes, L from its
// last eight); moved forward by n bits it is H · x^(n+64) + L · x^n, congruent to
// H · (x^(n+64) mod P) + L · (x^n mod P), which has fewer than 80 terms and so fits in a block
// again. Loaded little-endian, the bytes sit in the register bit-reversed, and a carry-less
// product of two bit-reversed 64-bit words comes out reversed over 127 bits, one place short of
// the 128 of a block: hence the constants are x^(n+63) and x^(n-1), which puts that place back.

constexpr uint32_t kPolynomialNormal = 0x11021;  // P = x^16 + x^12 + x^5 + 1, highest term first

// x^n mod P, highest term in bit 15.
constexpr uint32_t PowerModPolynomial(unsigned n) {
    uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x10000) r ^= kPolynomialNormal;
    }
    return r;
}

// x^n mod P bit-reversed into a 64-bit word: the term x^i in bit 63 - i.
constexpr uint64_t ReversedPower(unsigned n) {
    const uint32_t p = PowerModPolynomial(n);
    uint64_t word = 0;
    for (unsigned i = 0; i < 16; ++i)
        if (p >> i & 1) word |= uint64_t(1) << (63 - i);
    return word;
}

constexpr int kFoldBlock = 16;
constexpr int kFoldLanes = 4;  // four independent blocks a step, so the products overlap
constexpr int kFoldStep = kFoldBlock * kFoldLanes;

// The two constants of a move forward by n bits: the low word multiplies the block's first
// eight bytes, the high word its last eight.
constexpr uint64_t kForward128Low = ReversedPower(128 + 63), kForward128High = ReversedPower(128 - 1);
constexpr uint64_t kForward512Low = ReversedPower(512 + 63), kForward512High = ReversedPower(512 - 1);
static_assert(PowerModPolynomial(16) == 0x1021, "x^16 mod P is P's lower terms");

__attribute__((target("pclmul,sse2"))) inline __m128i MoveForward(__m128i block, __m128i constants) {
    return _mm_xor_si128(_mm_clmulepi64_si128(block, constants, 0x00), _mm_clmulepi64_si128(block, constants, 0x11));
}

__attribute__((target("pclmul,sse2"))) inline __m128i Load(const uint8_t* bytes) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

}  // namespace

__attribute__((target("pclmul,sse2"))) uint16_t Crc16UpdateByMultiply(const uint8_t* bytes, int32_t count,
                                                                      uint16_t value) {
    if (count < kFoldStep) return Crc16UpdateByTables(bytes, count, value);
    const __m128i by512 = _mm_set_epi64x(int64_t(kForward512High), int64_t(kForward512Low));
    const __m128i by128 = _mm_set_epi64x(int64_t(kForward128High), int64_t(kForward128Low));
    // The running value enters through the first two bytes, as in the table form.
    __m128i lane0 = _mm_xor_si128(Load(bytes), _mm_cvtsi32_si128(int(value)));
    __m128i lane1 = Load(bytes + 16), lane2 = Load(bytes + 32), lane3 = Load(bytes + 48);
    bytes += kFoldStep;
    int32_t left = count - kFoldStep;
    for (; left >= kFoldStep; left -= kFoldStep, bytes += kFoldStep) {
        lane0 = _mm_xor_si128(MoveForward(lane0, by512), Load(bytes));
        lane1 = _mm_xor_si128(MoveForward(lane1, by512), Load(bytes + 16));
        lane2 = _mm_xor_si128(MoveForward(lane2, by512), Load(bytes + 32));
        lane3 = _mm_xor_si128(MoveForward(lane3, by512), Load(bytes + 48));
    }
    __m128i folded = _mm_xor_si128(MoveForward(lane0, by128), lane1);
    folded = _mm_xor_si128(MoveForward(folded, by128), lane2);
    folded = _mm_xor_si128(MoveForward(folded, by128), lane3);
    for (; left >= kFoldBlock; left -= kFoldBlock, bytes += kFoldBlock)
        folded = _mm_xor_si128(MoveForward(folded, by128), Load(bytes));
    // The folded block stands for everything before the tail; its checksum from 0 is theirs.
    alignas(16) uint8_t last[kFoldBlock];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), folded);
    return Crc16UpdateByTables(bytes, left, Crc16UpdateByTables(last, kFoldBlock, 0));
}

bool Crc16HasCarrylessMultiply() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
}

#else

uint16_t Crc16UpdateByMultiply(const uint8_t* bytes, int32_t count, uint16_t value) {
    return Crc16UpdateByTables(bytes, count, value);
}

bool Crc16HasCarrylessMultiply() { return false; }

#endif

uint16_t Crc16Update(const uint8_t* bytes, int32_t count, uint16_t value) {
    static const bool multiply = Crc16HasCarrylessMultiply();
    return multiply ? Crc16UpdateByMultiply(bytes, count, value) : Crc16UpdateByTables(bytes, count, value);
}

uint16_t Crc16Block(const uint8_t* bytes, uint32_t count, uint16_t value) {
    // Pieces are whole steps of both forms' loops, so that only the last piece has a tail.
    constexpr uint32_t pieceLimit = kLongestUpdate / 64 * 64;
    while (count > 0) {
        uint32_t piece = count < pieceLimit ? count : pieceLimit;
        value = Crc16Update(bytes, int32_t(piece), value);
        bytes += piece;
        count -= piece;
    }
    return value;
}
