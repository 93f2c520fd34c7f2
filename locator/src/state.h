// The run context of the image locator: one per loaded library (owned by the entry point), handed
// by reference to every step of a call.
// Fields are grouped by the stage that fills them; every table is a movable memory block held as
// its handle and its locked pointer.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform.h"

// A queued failure: which step pushed it (stage) and why (code).
struct ErrorEntry {
    int32_t stage;
    int32_t code;
};
static_assert(sizeof(ErrorEntry) == 8);

constexpr int kErrorQueueSlots = 16;

// Room for the name of an image's temporary: the image's name (at most 259 characters) and
// ".<unique>.tmp".
constexpr size_t kTemporaryNameBytes = 300;

// One segment of the object file, in memory. Zero-filled when the table is read, so the fields
// that later stages fill start at 0.
struct Segment {
    uint32_t fileOffset;
    uint32_t size;
    uint32_t address;      // linear load address
    uint32_t fixupOffset;  // first FixupRecord, from the start of the fix-up table
    uint32_t fixupSize;    // bytes of this segment's FixupRecords
    uint16_t relocFirst;   // first RelocEntry of the segment
    uint16_t relocNumber;  // number of its RelocEntries
    uint8_t attr;
    uint8_t group;
    uint8_t type;
    uint8_t joined;        // 1: appended to the section opened before it
};
static_assert(sizeof(Segment) == 28);

// The 42-byte section record, in memory and (field by field, little-endian) in both images.
#pragma pack(push, 1)
struct SectionRecord {
    uint32_t fileOffset;
    uint32_t runOffset;
    uint32_t awsOffset;
    uint32_t size;
    uint32_t awsSize;
    uint32_t address;
    uint16_t rawCrc;
    uint16_t awsCrc;
    uint8_t type;          // 0 marks a free slot
    uint8_t encoding;
    uint8_t origin;        // 4 segments, 2 BP/FW-INFO, 1 type-10 block
    uint8_t reserved;
    int16_t firstSegment;  // -1 for an info block
    int16_t lastSegment;
    uint32_t areaOffset;   // just after the section's 70-byte header in its area
    uint16_t area;         // 4 or 8
};
#pragma pack(pop)
static_assert(sizeof(SectionRecord) == 42);

constexpr int kSectionSlots = 65;  // slots 0..63 can be used; slot 64 ends the count
constexpr uint32_t kSectionTableBytes = kSectionSlots * sizeof(SectionRecord);
static_assert(kSectionTableBytes == 2730);

// One relocation entry per fix-up record.
struct RelocEntry {
    uint16_t index;    // position when made; restores record order after the address sort
    uint32_t address;  // linear address of the target range
    uint32_t length;   // the record's span
    uint16_t page;     // target segment when made, the bank number after paging
    uint16_t window;   // 1 code window, 2 project window
};
static_assert(sizeof(RelocEntry) == 16);

struct LocatorState {
    // Run settings, set at every call.
    char basePath[260];
    char bpInfoText[32];
    char fwInfoText[32];
    MemoryHandle targetParamsHandle;
    uint16_t areaMode;
    uint32_t area4Reserve;
    uint32_t area8Reserve;
    int32_t area4RecordsDropped;
    int32_t area8RecordsDropped;

    // Error queue.
    ErrorEntry errorQueue[kErrorQueueSlots];
    int32_t errorCount;

    // Target geometry, anew at every pass.
    uint32_t memoryLimit;
    uint32_t area4Records;
    uint32_t area8Records;
    uint32_t area4Size;
    uint32_t area8Size;
    uint32_t area4Align;
    uint32_t area8Align;
    uint32_t bankBase;
    uint32_t bankSize;
    uint32_t projectWindowBase;
    uint32_t projectWindowSize;
    uint32_t codeWindowBase;
    uint32_t codeWindowSize;
    uint32_t projectPagesPerWindow;
    uint32_t codePagesPerWindow;
    int32_t maxSections;
    uint16_t targetArea;

    // Object file and its tables. The file's identity is taken at the first open of a pass and
    // every later open of the pass must find the same file.
    FileHandle objectFile;
    PlatformFileId objectIdentity;
    bool objectIdentityTaken;
    uint32_t objectFileSize;
    uint32_t segmentCount;
    uint32_t segmentDataSize;
    uint32_t segmentTableOffset;
    MemoryHandle segmentsHandle;
    Segment* segments;
    uint32_t fixupDataSize;
    MemoryHandle fixupDataHandle;
    uint8_t* fixupData;

    // Section table.
    MemoryHandle sectionsHandle;
    SectionRecord* sections;

    // Info words, written into the image tails.
    uint16_t fwInfoWord;
    uint16_t info3;

    // Placement.
    uint32_t granularity;
    uint32_t area4Used;
    uint32_t area8Used;

    // Relocation table.
    MemoryHandle relocsHandle;
    RelocEntry* relocs;
    uint32_t relocCount;
    uint32_t relocCapacity;  // entries the table has room for: the records of the fix-up table
    uint16_t* relocOrder;    // the address sort's position arrays behind the entries; null: none
    // Between the address sort and the index sort: the positions of the entries in address
    // order, when the sort left the entries where they were made; null: the table's own order.
    const uint16_t* relocByAddress;

    // Images, written under temporary names (empty when there is none) and renamed into place
    // only when the pass succeeds.
    FileHandle runFile;
    FileHandle awsFile;
    char runTemporary[kTemporaryNameBytes];
    char awsTemporary[kTemporaryNameBytes];
};

// Area numbers, also bits of an area mask.
constexpr uint16_t kArea4 = 4;
constexpr uint16_t kArea8 = 8;
constexpr uint16_t kBothAreas = 12;

constexpr uint32_t kAreaHeaderBytes = 18;
constexpr uint32_t kSectionHeaderBytes = 70;
