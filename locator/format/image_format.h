// The format of the two download images <base>.RUN and <base>.AWS, written down once: the
// 42-byte section record, the 12-byte tail that locates the table of them, the 6-byte chunk
// header of <base>.AWS and the sizes that go with them. The locator writes these, inspect checks
// them, the tests and the fuzz targets read them back; all go through this header.
//
// An image, both files alike, all numbers little-endian, no headers and no gaps:
//   the sections' bytes (raw in RUN, as chunks in AWS), then sectionCount section records of
//   42 bytes, then the tail. Its length is tableOffset + 42 x sectionCount + 12.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- Chunks (<base>.AWS only) ----
//
// Every piece of a segment, at most kChunkPieceLimit bytes, becomes one chunk: a ChunkHeader and
// either an LZ-packed stream ("DP") or the piece unchanged ("DU").

// Chunk tags, read as little-endian 16-bit values of the two ASCII letters.
inline constexpr uint16_t kChunkTagPacked = 0x5044;  // "DP": payload is a packed stream
inline constexpr uint16_t kChunkTagStored = 0x5544;  // "DU": payload is the piece itself

inline constexpr uint32_t kChunkHeaderSize = 6;
inline constexpr uint32_t kChunkPieceLimit = 16384;  // the largest piece: a segment is cut into these

// The header in front of every chunk: 6 bytes, little-endian, no padding.
//   offset 0  tag            kChunkTagPacked or kChunkTagStored
//   offset 2  payloadLength  bytes of payload after the header
//   offset 4  rawLength      bytes of the piece; equals payloadLength for "DU", exceeds it for "DP"
struct ChunkHeader {
    uint16_t tag;
    uint16_t payloadLength;
    uint16_t rawLength;
};
static_assert(sizeof(ChunkHeader) == kChunkHeaderSize, "ChunkHeader is the 6-byte chunk header");

// Byte-by-byte little-endian access; `bytes` must hold kChunkHeaderSize bytes.
ChunkHeader LoadChunkHeader(const uint8_t* bytes);
void StoreChunkHeader(uint8_t* bytes, const ChunkHeader& header);

// ---- The tail ----
//
// The last 12 bytes of each image, little-endian, no padding:
//   offset 0   tableOffset   u32  where the first section record of this file begins
//   offset 4   sectionCount  u16  records in the table
//   offset 6   areaMode      u16  the run's area mode
//   offset 8   fwInfoWord    u16  from the FW-INFO block
//   offset 10  info3         u16
// The two images' tails differ only in tableOffset.
#pragma pack(push, 1)
struct FileTail {
    uint32_t tableOffset;
    uint16_t sectionCount;
    uint16_t areaMode;
    uint16_t fwInfoWord;
    uint16_t info3;
};
#pragma pack(pop)
inline constexpr uint32_t kFileTailBytes = 12;
static_assert(sizeof(FileTail) == kFileTailBytes, "FileTail is 12 bytes");

void StoreFileTail(uint8_t* bytes, const FileTail& tail);
FileTail LoadFileTail(const uint8_t* bytes);

// ---- The section record ----
//
// 42 bytes per section, little-endian, no padding, in this order:
//   0 fileOffset u32   4 runOffset u32   8 awsOffset u32   12 size u32   16 awsSize u32
//   20 address u32     24 rawCrc u16     26 awsCrc u16     28 type u8    29 encoding u8
//   30 origin u8       31 reserved u8    32 firstSegment i16  34 lastSegment i16
//   36 areaOffset u32  40 area u16
// The locator keeps its table in memory in exactly this layout (SectionRecord of the run
// context); a reader may decode into any record with these field names, such as the checker's
// own, so the order is listed once, in LOCATOR_SECTION_FIELDS.
inline constexpr uint32_t kSectionRecordBytes = 42;

// The fields of a section record in file order. Each field is read and written by its name, so
// that the compiler knows it may lie unaligned (the locator's table is packed, 42 bytes apart).
#define LOCATOR_SECTION_FIELDS(FIELD)                                                                  \
    FIELD(fileOffset) FIELD(runOffset) FIELD(awsOffset) FIELD(size) FIELD(awsSize) FIELD(address)       \
    FIELD(rawCrc) FIELD(awsCrc) FIELD(type) FIELD(encoding) FIELD(origin) FIELD(reserved)              \
    FIELD(firstSegment) FIELD(lastSegment) FIELD(areaOffset) FIELD(area)

template <class Field>
uint8_t* StoreField(uint8_t* bytes, Field field) {
    const uint64_t value = uint64_t(field);
    for (size_t i = 0; i < sizeof field; ++i) *bytes++ = uint8_t(value >> (8 * i));
    return bytes;
}

template <class Field>
Field LoadField(const uint8_t*& bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(Field); ++i) value |= uint64_t(*bytes++) << (8 * i);
    return static_cast<Field>(value);
}

// Bytes that the fields of `Record` take in the file; must be kSectionRecordBytes.
template <class Record>
constexpr size_t SectionFieldBytes() {
#define LOCATOR_FIELD_BYTES(name) +sizeof(Record::name)
    return 0 LOCATOR_SECTION_FIELDS(LOCATOR_FIELD_BYTES);
#undef LOCATOR_FIELD_BYTES
}

template <class Record>
void StoreSectionRecord(uint8_t* bytes, const Record& record) {
    static_assert(SectionFieldBytes<Record>() == kSectionRecordBytes, "a section record is 42 bytes");
#define LOCATOR_STORE_FIELD(name) bytes = StoreField(bytes, record.name);
    LOCATOR_SECTION_FIELDS(LOCATOR_STORE_FIELD)
#undef LOCATOR_STORE_FIELD
}

template <class Record>
void LoadSectionRecord(const uint8_t* bytes, Record& record) {
    static_assert(SectionFieldBytes<Record>() == kSectionRecordBytes, "a section record is 42 bytes");
#define LOCATOR_LOAD_FIELD(name) record.name = LoadField<decltype(Record::name)>(bytes);
    LOCATOR_SECTION_FIELDS(LOCATOR_LOAD_FIELD)
#undef LOCATOR_LOAD_FIELD
}

// The name of the field that holds byte `offset` (0 to 41) of a record, as the tools show it.
template <class Record>
const char* SectionFieldAt(uint32_t offset) {
    const char* name = "fileOffset";
    uint32_t start = 0;
#define LOCATOR_FIELD_AT(field)              \
    if (start <= offset) name = #field;      \
    start += uint32_t(sizeof(Record::field));
    LOCATOR_SECTION_FIELDS(LOCATOR_FIELD_AT)
#undef LOCATOR_FIELD_AT
    return name;
}

// ---- Reading an image from its end ----

// The length an image must have for its tail: tableOffset + 42 x sectionCount + 12.
constexpr uint64_t ImageLengthFor(const FileTail& tail) {
    return uint64_t(tail.tableOffset) + uint64_t(kSectionRecordBytes) * tail.sectionCount + kFileTailBytes;
}

// The longest image the format can describe: a 32-bit table offset, the most records a 16-bit
// count names, and the tail.
inline constexpr uint64_t kLargestImage = 0xFFFFFFFFull + uint64_t(kSectionRecordBytes) * 0xFFFF + kFileTailBytes;

// Decodes `count` records that lie back to back at `table`.
template <class Record>
std::vector<Record> LoadSectionTable(const uint8_t* table, uint32_t count) {
    std::vector<Record> records(count);
    for (uint32_t i = 0; i < count; ++i) LoadSectionRecord(table + size_t(i) * kSectionRecordBytes, records[i]);
    return records;
}

// A whole image in memory, read from its end: the tail, then the table it locates. Not ok, with
// the reason, when the image is shorter than a tail or the tail's table does not end where the
// tail begins.
template <class Record>
struct ImageTableOf {
    bool ok = false;
    std::string problem;  // why not ok
    FileTail tail{};
    std::vector<Record> records;
};

// The checks of ReadImageTable on the tail alone; empty when the tail fits an image of `length`.
std::string TailProblem(const FileTail& tail, uint64_t length);

template <class Record>
ImageTableOf<Record> ReadImageTable(const uint8_t* image, uint64_t length) {
    ImageTableOf<Record> table;
    if (length < kFileTailBytes) {
        table.problem = "shorter than its tail";
        return table;
    }
    table.tail = LoadFileTail(image + length - kFileTailBytes);
    table.problem = TailProblem(table.tail, length);
    if (!table.problem.empty()) return table;
    table.records = LoadSectionTable<Record>(image + table.tail.tableOffset, table.tail.sectionCount);
    table.ok = true;
    return table;
}
