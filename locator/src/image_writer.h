// The image writer: creates <base>.RUN and <base>.AWS, writes every section's segments into both
// (raw into RUN, as chunks into AWS, with both checksums built on the way) and ends each file
// with the table of section records and the 12-byte tail that locates it.
#pragma once
#include <cstdint>

#include "state.h"

// The tail at the very end of both images, little-endian, no padding:
//   offset 0   tableOffset   u32  where the first section record of this file begins
//   offset 4   sectionCount  u16  records in the table
//   offset 6   areaMode      u16  the run's area mode
//   offset 8   fwInfoWord    u16  from the FW-INFO block
//   offset 10  info3         u16
// A reader takes the last 12 bytes, then sectionCount x 42 bytes from tableOffset.
#pragma pack(push, 1)
struct FileTail {
    uint32_t tableOffset;
    uint16_t sectionCount;
    uint16_t areaMode;
    uint16_t fwInfoWord;
    uint16_t info3;
};
#pragma pack(pop)
constexpr uint32_t kFileTailBytes = 12;
static_assert(sizeof(FileTail) == kFileTailBytes, "FileTail is 12 bytes");

constexpr uint32_t kSectionRecordBytes = 42;
static_assert(sizeof(SectionRecord) == kSectionRecordBytes);

// One chunk at most: its 6-byte header and a stored piece of 16384 bytes, with the room the
// working buffer has always had.
constexpr uint32_t kChunkBufferBytes = 16639;
constexpr uint32_t kPieceBytes = 0x4000;

// Byte-by-byte little-endian forms of the two records that end up in the images.
void StoreSectionRecord(uint8_t* bytes, const SectionRecord& record);
SectionRecord LoadSectionRecord(const uint8_t* bytes);
void StoreFileTail(uint8_t* bytes, const FileTail& tail);
FileTail LoadFileTail(const uint8_t* bytes);

int CreateRunFile(LocatorState& run);
int CreateAwsFile(LocatorState& run);
// Both temporaries to stable storage, once the tables are written.
int FlushImages(LocatorState& run);
// After the release: renames both into place if the pass succeeded, else removes them.
int FinishImages(LocatorState& run);

int WriteLeadSection(LocatorState& run);
int WriteSegments(LocatorState& run);
int WriteSectionTables(LocatorState& run);

int ReadSegmentBytes(LocatorState& run, uint8_t* buffer, const Segment& segment);
int WriteRunSegment(LocatorState& run, const uint8_t* buffer, const Segment& segment, SectionRecord& section,
                    int segmentIndex);
int WriteAwsSegment(LocatorState& run, const uint8_t* buffer, const Segment& segment, SectionRecord& section,
                    int segmentIndex);
int WriteAwsChunks(LocatorState& run, const uint8_t* buffer, const Segment& segment, SectionRecord& section,
                   int segmentIndex);

// Appends `size` bytes as chunks to `aws`. rawCrc and awsCrc carry the section's running
// checksums in and out; on success `written` holds the bytes appended and `start` the position
// of the first chunk.
int WriteChunks(LocatorState& run, const uint8_t* bytes, uint32_t size, FileHandle aws, uint16_t& rawCrc,
                uint16_t& awsCrc, uint32_t& written, uint32_t& start);
