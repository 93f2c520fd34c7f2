// The fixed-layout parts of the image format that are not generic over the record type: the
// chunk header, the tail, and the check that a tail fits the image it ends.
#include "image_format.h"

namespace {

// Keeps only the low `width` bytes, lowest first, so 0x12345 at width 2 becomes 45 23. Width must
// not exceed 4, the size of the value being shifted.
void StoreLittleEndian(uint8_t* bytes, uint32_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes[i] = uint8_t(value >> (8 * i));
}

uint32_t LoadLittleEndian(const uint8_t* bytes, size_t width) {
    uint32_t value = 0;
    // Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of int.
    for (size_t i = 0; i < width; ++i) value |= uint32_t(bytes[i]) << (8 * i);
    return value;
}

}  // namespace

ChunkHeader LoadChunkHeader(const uint8_t* bytes) {
    return ChunkHeader{uint16_t(LoadLittleEndian(bytes, 2)), uint16_t(LoadLittleEndian(bytes + 2, 2)),
                       uint16_t(LoadLittleEndian(bytes + 4, 2))};
}

void StoreChunkHeader(uint8_t* bytes, const ChunkHeader& header) {
    StoreLittleEndian(bytes, header.tag, 2);
    StoreLittleEndian(bytes + 2, header.payloadLength, 2);
    StoreLittleEndian(bytes + 4, header.rawLength, 2);
}

void StoreFileTail(uint8_t* bytes, const FileTail& tail) {
    StoreLittleEndian(bytes + 0, tail.tableOffset, 4);
    StoreLittleEndian(bytes + 4, tail.sectionCount, 2);
    StoreLittleEndian(bytes + 6, tail.areaMode, 2);
    StoreLittleEndian(bytes + 8, tail.fwInfoWord, 2);
    StoreLittleEndian(bytes + 10, tail.info3, 2);
}

FileTail LoadFileTail(const uint8_t* bytes) {
    // The values are matched to FileTail's members by position, so their order must follow the
    // declaration.
    return FileTail{LoadLittleEndian(bytes, 4), uint16_t(LoadLittleEndian(bytes + 4, 2)),
                    uint16_t(LoadLittleEndian(bytes + 6, 2)), uint16_t(LoadLittleEndian(bytes + 8, 2)),
                    uint16_t(LoadLittleEndian(bytes + 10, 2))};
}

std::string TailProblem(const FileTail& tail, uint64_t length) {
    // The sum is 64-bit and cannot wrap. Offset 100 with 2 records needs 100 + 84 + 12 = 196
    // bytes; equality keeps ReadImageTable's record reads inside the image.
    if (ImageLengthFor(tail) != length) return "the tail's table does not end where the tail begins";
    return {};
}
