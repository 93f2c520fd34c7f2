// The object file <base>.FUD: file names of the run, opening and closing the file, and the readers
// of its trailer, segment table and fix-up table, with the check that the pieces fit together.
#pragma once
#include <cstddef>
#include <cstdint>

#include "state.h"

// Room for a file name of the run: 255 characters of the base path, a point, a 3-letter extension
// and the NUL.
constexpr size_t kFileNameBytes = 260;

// The last 20 bytes of an object file, five little-endian words.
struct ObjectTrailer {
    uint32_t segmentCount;
    uint32_t segmentDataSize;     // also where the fix-up table starts
    uint32_t segmentTableOffset;
    uint32_t word3;               // carried by the file, not used here
    uint32_t magic;
};
static_assert(sizeof(ObjectTrailer) == 20);
constexpr uint32_t kObjectTrailerBytes = 20;
constexpr uint32_t kObjectMagic = 0x44534C4F;  // "OLSD" in file order

// One record of the segment table as the file holds it (decoded byte by byte, never cast).
#pragma pack(push, 1)
struct SegmentRecord {
    uint8_t attributes;
    uint8_t group;        // 0 to 3
    uint8_t type;         // 0 to 10, the section types
    uint8_t reserved;
    uint32_t fileOffset;
    uint32_t size;
    uint32_t fixupOffset;  // from the start of the fix-up table
    uint32_t fixupSize;
};
#pragma pack(pop)
static_assert(sizeof(SegmentRecord) == 20);
constexpr uint32_t kSegmentRecordBytes = 20;

// The 128-byte block between the segment table and the trailer, which the locator skips.
constexpr uint32_t kObjectBlockBytes = 128;

// Segments are indexed with 16 bits everywhere after the reader.
constexpr uint32_t kMaxSegments = 0xFFFF;

// Builds "<base>.<ext>" into buffer (kFileNameBytes): at most 255 characters of the base path and
// 3 of the extension. Returns 0; 1 when basePath is null, 2 when buffer is null.
int MakeFileName(char* buffer, const char* basePath, const char* extension);

// What objectFile holds after a close that failed: the handle is released, but the field stays
// taken, so the next open of the pass is refused and the release does not close it again.
inline FileHandle const kReleasedFile = reinterpret_cast<FileHandle>(~uintptr_t(0));

int OpenObjectFile(LocatorState& run);   // <basePath>.FUD into objectFile; the same file at every open of a pass
int CloseObjectFile(LocatorState& run);  // a failed close keeps the field taken (kReleasedFile) and still succeeds

int ReadObjectTrailer(LocatorState& run);
int ReadSegmentTable(LocatorState& run);
int ReadSegmentRecord(LocatorState& run, Segment* segment);  // the record at the current file position
int ReadFixupTable(LocatorState& run);
int CheckObjectTables(LocatorState& run);
