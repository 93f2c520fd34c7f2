// The image writer: creates <base>.RUN and <base>.AWS, writes every section's segments into both
// (raw into RUN, as chunks into AWS, with both checksums built on the way) and ends each file
// with the table of section records and the 12-byte tail that locates it.
#pragma once
#include <cstdint>

#include "image_format.h"
#include "state.h"

static_assert(sizeof(SectionRecord) == kSectionRecordBytes, "the table is kept in memory in its file layout");

// One chunk at most: its 6-byte header and a stored piece of 16384 bytes, with the room the
// working buffer has always had.
constexpr uint32_t kChunkBufferBytes = 16639;
static_assert(kChunkBufferBytes >= kChunkHeaderSize + kChunkPieceLimit);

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
