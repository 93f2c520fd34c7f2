// Relocation: fix-up records become relocation entries, the entries are paged in address order
// (a page carries over while the next range still lies under the window it opens), and segment
// bytes are patched with 16-bit page numbers and normalised far pointers before they are written.
#include "relocation.h"

#include <algorithm>

#include "byte_order.h"
#include "errors.h"
#include "sections.h"

namespace {

// Where a record's items run outside the bytes it may use, the table is broken: the record is
// refused before anything past its range is read.
constexpr int32_t kRecordOutsideTable = 75;    // records run past the end of the fix-up table
constexpr int32_t kRecordOutsideSegment = 73;  // records run past their segment's fix-up range
constexpr int32_t kTooManyRecords = 95;        // more records than 16-bit entry numbers can count
constexpr int32_t kNoEntries = 62;             // no relocation table, or no entries for a segment
constexpr int32_t kEmptyWindowGroup = 96;      // pages per window x bank size is 0

// Bytes of banked memory one window shows at once, as the page computation divides by it.
uint32_t WindowGroupBytes(uint32_t pagesPerWindow) { return pagesPerWindow * ctx.bankSize; }

// A window-sized group of banks holds the address; the first bank of that group is the page.
uint32_t WindowPage(uint32_t linear, uint32_t pagesPerWindow) {
    uint32_t group = pagesPerWindow * ctx.bankSize;
    if (group == 0) return 0;  // callers refuse this case before they ask for a page
    return pagesPerWindow * ((linear - ctx.bankBase) / group);
}

// Checks that the record at `offset` lies whole inside [offset, limit) of the fix-up table.
bool RecordFits(uint64_t offset, uint64_t limit) {
    if (offset > limit || limit - offset < kFixupHeadBytes) return false;
    return offset + FixupRecordLength(ctx.fixupData + offset) <= limit;
}

// The segment's fix-up range must lie inside the table before any record of it is read.
bool SegmentRangeFits(const Segment& s) {
    return uint64_t(s.fixupOffset) + s.fixupSize <= ctx.fixupDataSize;
}

// The locked pointers outlive the release at the end of a pass; only a held handle says that
// the pointer belongs to this pass.
bool RelocTableHeld() { return ctx.relocsHandle && ctx.relocs; }
bool FixupTableHeld() { return ctx.fixupDataHandle && ctx.fixupData; }

}  // namespace

FixupRecord LoadFixupRecord(const uint8_t* record) {
    FixupRecord r;
    r.span = LoadU32(record);
    r.pageOffset = int32_t(LoadU32(record + 4));
    r.targetSegment = LoadU16(record + 8);
    r.reserved = LoadU16(record + 10);
    r.itemCount = LoadU32(record + 12);
    return r;
}

FixupRecordItem LoadFixupItem(const uint8_t* record, uint32_t k) {
    const uint8_t* item = record + kFixupHeadBytes + uint64_t(k) * kFixupItemBytes;
    return {LoadU32(item), LoadU32(item + 4)};
}

uint64_t FixupRecordLength(const uint8_t* record) {
    return kFixupHeadBytes + uint64_t(LoadU32(record + 12)) * kFixupItemBytes;
}

uint32_t CountFixupRecords(const uint8_t* table, uint32_t size, uint64_t* end) {
    uint32_t count = 0;
    uint64_t offset = 0;
    while (offset < size) {
        if (size - offset < kFixupHeadBytes) {
            offset = uint64_t(size) + 1;  // a head cut off by the end of the table
            ++count;
            break;
        }
        offset += FixupRecordLength(table + offset);
        ++count;
    }
    if (end) *end = offset;
    return count;
}

const uint8_t* NextFixupRecord(const uint8_t* record) { return record + FixupRecordLength(record); }

FixupHeadInfo ReadFixupHead(const uint8_t* record) {
    FixupRecord r = LoadFixupRecord(record);
    FixupHeadInfo head;
    head.targetSegment = r.targetSegment;
    head.span = r.span;
    // A record without items has no first item: its range is taken from the target's start
    // instead of reading the bytes that follow the record.
    head.firstTargetOffset = r.itemCount > 0 ? LoadFixupItem(record, 0).targetOffset : 0;
    head.length = FixupRecordLength(record);
    return head;
}

int AllocRelocTable() {
    if (!FixupTableHeld()) {
        PushError(25, 62);
        return 1;
    }
    uint64_t end = 0;
    uint32_t n = CountFixupRecords(ctx.fixupData, ctx.fixupDataSize, &end);
    if (end != ctx.fixupDataSize) {
        PushError(25, kRecordOutsideTable);
        return 1;
    }
    if (n > kMaxRelocEntries) {
        PushError(25, kTooManyRecords);
        return 1;
    }
    ctx.relocsHandle = PlatformAlloc(n * uint32_t(sizeof(RelocEntry)));
    if (!ctx.relocsHandle) {
        PushError(25, 60);
        return 1;
    }
    ctx.relocs = static_cast<RelocEntry*>(PlatformLock(ctx.relocsHandle));
    if (!ctx.relocs) {
        PushError(25, 61);
        return 1;
    }
    ctx.relocCapacity = n;
    ctx.relocCount = 0;
    return 0;
}

int CollectSegmentRelocs(int segmentIndex, uint16_t& counter) {
    Segment* s = SegmentAt(segmentIndex);
    if (!s) {
        PushError(26, 39);
        return 1;
    }
    s->relocFirst = counter;
    if (s->fixupSize > 0 && !SegmentRangeFits(*s)) {
        PushError(26, kRecordOutsideSegment);
        return 1;
    }
    uint64_t offset = s->fixupOffset;
    const uint64_t limit = uint64_t(s->fixupOffset) + s->fixupSize;
    while (offset < limit) {
        if (!RecordFits(offset, limit)) {
            PushError(26, kRecordOutsideSegment);
            return 1;
        }
        FixupHeadInfo head = ReadFixupHead(ctx.fixupData + offset);
        offset += head.length;
        Segment* u = SegmentAt(head.targetSegment);
        if (!u) {
            PushError(26, 85);
            return 1;
        }
        if (!RelocTableHeld()) {
            PushError(26, kNoEntries);
            return 1;
        }
        // The table was sized by counting the records of the whole fix-up table; more entries
        // than that means the segments' ranges do not add up to the table.
        if (counter >= ctx.relocCapacity) {
            PushError(26, kRecordOutsideTable);
            return 1;
        }
        RelocEntry& e = ctx.relocs[counter];
        e.index = counter;
        e.address = u->address + head.firstTargetOffset;
        e.length = head.span;
        e.page = head.targetSegment;
        e.window = (u->type == 4 || u->type == 8) ? kCodeWindow : kProjectWindow;
        counter = uint16_t(counter + 1);
    }
    s->relocNumber = uint16_t(counter - s->relocFirst);
    return 0;
}

int CollectLeadRelocs() {
    ctx.relocCount = 0;
    uint16_t counter = 0;
    const SectionRecord* lead = LookupSection(kFirstOfType5);
    if (!lead) return 0;
    for (int16_t j = lead->firstSegment; j <= lead->lastSegment; ++j) {
        if (CollectSegmentRelocs(j, counter) != 0) {
            PushError(48, 53);
            return 1;
        }
        if (j == INT16_MAX) break;
    }
    ctx.relocCount = counter;
    return 0;
}

int CollectRelocs() {
    uint16_t counter = 0;
    for (uint32_t i = 0; i < ctx.segmentCount; ++i) {
        if (CollectSegmentRelocs(int(i), counter) != 0) {
            PushError(49, 53);
            return 1;
        }
    }
    ctx.relocCount = counter;
    return 0;
}

int SortRelocsByAddress() {
    if (!RelocTableHeld()) return 1;
    if (ctx.relocCount == 0) return 0;
    std::sort(ctx.relocs, ctx.relocs + ctx.relocCount,
              [](const RelocEntry& a, const RelocEntry& b) { return CompareRelocAddress(a, b) < 0; });
    return 0;
}

int SortRelocsByIndex() {
    if (!RelocTableHeld()) return 1;
    if (ctx.relocCount == 0) return 0;
    // The indices are the positions the entries were made at, 0 to count - 1 once each, so each
    // entry can be swapped straight to its place. Should they ever not be, the general sort
    // gives the same order.
    RelocEntry* e = ctx.relocs;
    const uint32_t n = ctx.relocCount;
    for (uint32_t i = 0; i < n; ++i) {
        while (e[i].index != i) {
            uint32_t to = e[i].index;
            if (to >= n || e[to].index == to) {
                std::sort(e, e + n, [](const RelocEntry& a, const RelocEntry& b) { return CompareRelocIndex(a, b) < 0; });
                return 0;
            }
            std::swap(e[i], e[to]);
        }
    }
    return 0;
}

uint32_t CodeWindowPage(uint32_t linear) { return WindowPage(linear, ctx.codePagesPerWindow); }
uint32_t ProjectWindowPage(uint32_t linear) { return WindowPage(linear, ctx.projectPagesPerWindow); }

int AssignRelocPages() {
    if (!RelocTableHeld()) return 1;
    uint32_t current = 0;
    for (uint32_t i = 0; i < ctx.relocCount; ++i) {
        RelocEntry& e = ctx.relocs[i];
        bool code = e.window == kCodeWindow;
        // Compared in 64 bits: a range or window near the top of the address space must not
        // wrap round and appear to fit under the current page.
        uint64_t windowStart = uint64_t(ctx.bankBase) + uint64_t(current & 0xFFFF) * ctx.bankSize;
        uint64_t windowSize = code ? ctx.codeWindowSize : ctx.projectWindowSize;
        uint64_t rangeEnd = uint64_t(e.address) + e.length;
        if (e.address >= windowStart && rangeEnd < windowStart + windowSize) {
            e.page = uint16_t(current);
            continue;
        }
        uint32_t pages = code ? ctx.codePagesPerWindow : ctx.projectPagesPerWindow;
        if (WindowGroupBytes(pages) == 0) {
            PushError(30, kEmptyWindowGroup);
            return 1;
        }
        current = code ? CodeWindowPage(e.address) : ProjectWindowPage(e.address);
        e.page = uint16_t(current);
    }
    return 0;
}

int ApplyFixups(uint8_t* buffer, const Segment& s) {
    if (s.relocNumber == 0) return 0;
    if (!RelocTableHeld() || uint32_t(s.relocFirst) + s.relocNumber > ctx.relocCount) {
        PushError(42, kNoEntries);
        return 1;
    }
    if (!SegmentRangeFits(s)) {
        PushError(42, kRecordOutsideSegment);
        return 1;
    }
    uint64_t offset = s.fixupOffset;
    const uint64_t limit = uint64_t(s.fixupOffset) + s.fixupSize;
    for (uint16_t i = 0; i < s.relocNumber; ++i) {
        if (!RecordFits(offset, limit)) {
            PushError(42, kRecordOutsideSegment);
            return 1;
        }
        const uint8_t* record = ctx.fixupData + offset;
        FixupRecord r = LoadFixupRecord(record);
        const RelocEntry& e = ctx.relocs[s.relocFirst + i];
        if (r.targetSegment >= ctx.segmentCount) {
            PushError(42, 85);
            return 1;
        }
        const Segment& u = ctx.segments[r.targetSegment];
        // Offsets near 4 GiB must not wrap round and pass the bounds test: compare in 64 bits.
        if (r.pageOffset != kNoPageOffset) {
            if (uint64_t(uint32_t(r.pageOffset)) + 2 > s.size) {
                PushError(42, 86);
                return 1;
            }
            StoreU16(buffer + uint32_t(r.pageOffset), e.page);
        }
        for (uint32_t k = 0; k < r.itemCount; ++k) {
            FixupRecordItem item = LoadFixupItem(record, k);
            if (item.targetOffset >= u.size) {
                PushError(42, 87);
                return 1;
            }
            uint32_t pointer = FarPointer(e.page, u.address + item.targetOffset, e.window);
            if (uint64_t(item.patchOffset) + 4 > s.size) {
                PushError(42, 88);
                return 1;
            }
            StoreU32(buffer + item.patchOffset, pointer);
        }
        offset += FixupRecordLength(record);
    }
    return 0;
}

uint32_t FarPointer(uint16_t page, uint32_t linear, uint16_t window) {
    uint32_t base = (window & 1) ? ctx.codeWindowBase : ctx.projectWindowBase;
    uint32_t rel = linear - uint32_t(page) * ctx.bankSize - ctx.bankBase;
    uint32_t segment = (((rel >> 4) & 0xFFFF) + ((base >> 4) & 0xFFFF)) & 0xFFFF;
    uint32_t offset = rel & 0xF;
    return segment << 16 | offset;
}
