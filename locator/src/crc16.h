// CRC-16 over byte runs: the reflected CCITT checksum that every section record carries twice,
// once over its raw bytes and once over its chunks. The value is a running one, so callers
// feed a section piece by piece and keep what each call returns.
#pragma once
#include <cstdint>

// Feeds `count` bytes into the running value and returns the new one. Per byte b:
//   value = table[(value ^ b) & 0xFF] ^ (value >> 8), table of the reflected polynomial 0x8408.
// No initial value, final XOR or reflection of its own; a count of zero or less changes nothing.
uint16_t Crc16Update(const uint8_t* bytes, int32_t count, uint16_t value);

// The same over a block of any length, fed to Crc16Update in pieces of at most 0x7FFF bytes so
// that each count stays within 15 bits. Equals one pass over the whole block.
uint16_t Crc16Block(const uint8_t* bytes, uint32_t count, uint16_t value);

// The two forms behind Crc16Update, for tests and benchmarks; both give the same values.
// The table form works everywhere. The carry-less form folds whole blocks with PCLMULQDQ and
// may be called only where Crc16HasCarrylessMultiply() is true; Crc16Update chooses once.
uint16_t Crc16UpdateByTables(const uint8_t* bytes, int32_t count, uint16_t value);
uint16_t Crc16UpdateByMultiply(const uint8_t* bytes, int32_t count, uint16_t value);
bool Crc16HasCarrylessMultiply();
