// Relocation: every fix-up record of the object file becomes one relocation entry, the entries
// get their bank pages in address order, and each segment's bytes are patched with page numbers
// and real-mode far pointers just before they are written to the images.
#pragma once
#include <cstdint>

#include "byte_order.h"
#include "state.h"

// A FixupRecord as it stands in the object file's fix-up table, little-endian, no padding:
//   offset 0   span           u32  bytes of the target range the record's pointers reach
//   offset 4   pageOffset     i32  where the 16-bit page number goes; -1: nowhere
//   offset 8   targetSegment  u16  index of the target segment
//   offset 10  reserved       u16  not read
//   offset 12  itemCount      u32  number of items that follow
//   then itemCount items of 8 bytes:
//   offset 0   patchOffset    u32  where the 32-bit far pointer goes in the segment being fixed
//   offset 4   targetOffset   u32  the byte it points to, from the start of the target segment
// The records are read in place through LoadU16/LoadU32; the structs only name the fields.
struct FixupRecord {
    uint32_t span;
    int32_t pageOffset;
    uint16_t targetSegment;
    uint16_t reserved;
    uint32_t itemCount;
};
struct FixupRecordItem {
    uint32_t patchOffset;
    uint32_t targetOffset;
};
constexpr uint32_t kFixupHeadBytes = 16;
constexpr uint32_t kFixupItemBytes = 8;
static_assert(sizeof(FixupRecord) == kFixupHeadBytes, "a FixupRecord head is 16 bytes");
static_assert(sizeof(FixupRecordItem) == kFixupItemBytes, "a FixupRecord item is 8 bytes");

constexpr int32_t kNoPageOffset = -1;
// Entry numbers, relocFirst and relocNumber are 16-bit: one pass handles at most this many.
constexpr uint32_t kMaxRelocEntries = 0xFFFF;

constexpr uint16_t kCodeWindow = 1;
constexpr uint16_t kProjectWindow = 2;

// Length of the record at `record` (16 + 8 x itemCount), as a 64-bit value so that a huge
// itemCount cannot wrap; the caller must have checked that the 16 head bytes are there.
inline uint64_t FixupRecordLength(const uint8_t* record) {
    return kFixupHeadBytes + uint64_t(LoadU32(record + 12)) * kFixupItemBytes;
}

// Number of whole records in the first `size` bytes of a fix-up table. When `end` is given it
// receives the offset just past the last of them; an end other than `size` means that a record
// runs past the table (or its head is cut off).
uint32_t CountFixupRecords(const uint8_t* table, uint32_t size, uint64_t* end = nullptr);

int AllocRelocTable(LocatorState& run);
int CollectSegmentRelocs(LocatorState& run, int segmentIndex, uint16_t& counter);
int CollectLeadRelocs(LocatorState& run);
int CollectRelocs(LocatorState& run);

// The two orders of the table: -1 less, 1 greater, never 0. Entries with equal addresses keep
// their making order, so the same object file always gives the same pages and the same images.
inline int CompareRelocAddress(const RelocEntry& a, const RelocEntry& b) {
    if (a.address != b.address) return a.address < b.address ? -1 : 1;
    return a.index < b.index ? -1 : 1;
}
inline int CompareRelocIndex(const RelocEntry& a, const RelocEntry& b) { return a.index < b.index ? -1 : 1; }
// The address sort leaves the entries of a table that the collect passes made where they are and
// keeps their address order as positions beside them (relocByAddress), which the page pass walks
// and the index sort drops again; any other table it sorts in place. Either way the entry of
// rank k in address order is RelocInAddressOrder(run, k), up to the index sort.
int SortRelocsByAddress(LocatorState& run);
const RelocEntry& RelocInAddressOrder(const LocatorState& run, uint32_t rank);
int SortRelocsByIndex(LocatorState& run);

uint32_t CodeWindowPage(const LocatorState& run, uint32_t linear);
uint32_t ProjectWindowPage(const LocatorState& run, uint32_t linear);
int AssignRelocPages(LocatorState& run);

int ApplyFixups(LocatorState& run, uint8_t* buffer, const Segment& segment);
uint32_t FarPointer(const LocatorState& run, uint16_t page, uint32_t linear, uint16_t window);
