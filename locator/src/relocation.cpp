// Relocation: fix-up records become relocation entries, the entries are paged in address order
// (a page carries over while the next range still lies under the window it opens), and segment
// bytes are patched with 16-bit page numbers and normalised far pointers before they are written.
#include "relocation.h"

#include <algorithm>
#include <cstring>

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
constexpr int32_t kSegmentRelocsFailed = 53;   // collecting the relocations of a segment failed
constexpr int32_t kTargetOutsideTable = 85;    // a fix-up names a segment outside the segment table
constexpr int32_t kPageOutsideSegment = 86;    // the page number would land outside the segment
constexpr int32_t kPointerOutsideTarget = 87;  // a far pointer points past its target segment
constexpr int32_t kPatchOutsideSegment = 88;   // a far pointer would land outside the segment

// Bytes of banked memory one window shows at once, as the page computation divides by it.
uint32_t WindowGroupBytes(const LocatorState& run, uint32_t pagesPerWindow) { return pagesPerWindow * run.bankSize; }

// A window-sized group of banks holds the address; the first bank of that group is the page.
uint32_t WindowPage(const LocatorState& run, uint32_t linear, uint32_t pagesPerWindow) {
    const uint32_t group = WindowGroupBytes(run, pagesPerWindow);
    if (group == 0) return 0;  // callers refuse this case before they ask for a page
    return pagesPerWindow * ((linear - run.bankBase) / group);
}

// The one walk through fix-up records, for counting, collecting and patching alike: the record
// at `offset` of a walk that must stay below `limit`, with `offset` moved past it, when its head
// and all its items lie below the limit; null, with `offset` left as it was, when they do not.
// No byte at or past the limit is read.
const uint8_t* NextRecordWithin(const uint8_t* table, uint64_t& offset, uint64_t limit) {
    if (offset > limit || limit - offset < kFixupHeadBytes) return nullptr;
    const uint8_t* record = table + offset;
    const uint64_t length = FixupRecordLength(record);
    if (length > limit - offset) return nullptr;
    offset += length;
    return record;
}

// The segment's fix-up range must lie inside the table before any record of it is read.
bool SegmentRangeFits(const LocatorState& run, const Segment& s) {
    return uint64_t(s.fixupOffset) + s.fixupSize <= run.fixupDataSize;
}

// The locked pointers outlive the release at the end of a pass; only a held handle says that
// the pointer belongs to this pass.
bool RelocTableHeld(const LocatorState& run) { return run.relocsHandle && run.relocs; }
bool FixupTableHeld(const LocatorState& run) { return run.fixupDataHandle && run.fixupData; }

// A normalised far pointer: `rel` bytes past the first byte of the bank page, seen through a
// window whose base is paragraph `baseSegment`; segment in the high word, offset 0..15 below.
inline uint32_t NormalisedPointer(uint32_t rel, uint32_t baseSegment) {
    return ((((rel >> 4) & 0xFFFF) + baseSegment) & 0xFFFF) << 16 | (rel & 0xF);
}

// A patched pointer, little-endian. On a little-endian host that is one store of the value: the
// byte-wise form leaves the compiler four stores, as it knows one of the bytes to be 0.
inline void StorePointer(uint8_t* p, uint32_t pointer) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(p, &pointer, sizeof pointer);
#else
    StoreU32(p, pointer);
#endif
}

// What every far pointer of a run is made from, read from the run context once: the banks and
// the paragraphs at which the two windows start.
struct PointerFrame {
    uint32_t bankSize;
    uint32_t bankBase;
    uint32_t codeSegment;
    uint32_t projectSegment;
};

PointerFrame FrameOfRun(const LocatorState& run) {
    return {run.bankSize, run.bankBase, (run.codeWindowBase >> 4) & 0xFFFF, (run.projectWindowBase >> 4) & 0xFFFF};
}

// The far pointer to `linear` through `window` while bank page `page` is shown there.
inline uint32_t PointerThrough(const PointerFrame& frame, uint16_t page, uint32_t linear, uint16_t window) {
    const uint32_t rel = linear - uint32_t(page) * frame.bankSize - frame.bankBase;
    return NormalisedPointer(rel, (window & 1) ? frame.codeSegment : frame.projectSegment);
}

// The relocation table's block holds the entries and, behind them, two arrays of 16-bit
// positions (4 bytes an entry, not a second copy of the table): the address sort orders
// positions in them, so it needs no memory of its own and cannot fail on a held table. The
// entries themselves stay where they were made: the page pass walks them through the positions,
// and the sort back by index has nothing left to move (relocByAddress). Only a table that
// AllocRelocTable made has the arrays; one made any other way is sorted in place by comparison.
constexpr uint32_t kOrderBytesPerEntry = 2 * sizeof(uint16_t);

uint16_t* OrderArrays(const LocatorState& run, uint32_t count) {
    if (!RelocTableHeld(run) || !run.relocOrder || count > run.relocCapacity) return nullptr;
    return run.relocOrder;
}

// What the address sort learns from one look at the table: whether the indices rise (as the
// collect passes make them), and the lowest and highest address.
struct AddressSpan {
    bool rising;
    uint32_t lowest;
    uint32_t highest;
};

// Left scalar: vectorised, the strided loads of 16-bit indices cost three times the instructions.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
AddressSpan ScanAddresses(const RelocEntry* e, uint32_t n) {
    uint32_t fallen = 0;
    uint32_t lowest = e[0].address;
    uint32_t highest = e[0].address;
    for (uint32_t i = 1; i < n; ++i) {
        const uint32_t address = e[i].address;
        fallen |= e[i].index <= e[i - 1].index;
        lowest = address < lowest ? address : lowest;
        highest = address > highest ? address : highest;
    }
    return {fallen == 0, lowest, highest};
}

// Stable sort of positions by their entries' address, for entries whose indices rise, so that a
// stable sort by address alone gives address-then-index order. Returns the array whose k-th
// position is the entry that belongs at k, or null when the sort was not done this way.
//
// The usual table is spread over a range of addresses not much wider than the entries are many:
// one counting pass puts the positions into buckets of the address's high part, about one entry a
// bucket, and an insertion sort puts them in order within their buckets, which it finds in order
// already but for a few neighbours. A bucket of more than kBucketLimit entries (many equal or
// clustered addresses) would make the insertion sort slow: such a table is left to the radix sort.
constexpr uint32_t kBucketLimit = 32;

uint16_t* BucketOrderByAddress(const RelocEntry* e, uint16_t* order, uint16_t* start, uint32_t n, const AddressSpan& span) {
    // At most n buckets, so that their starts fit the second array; every start and count is at
    // most n, which fits 16 bits.
    const uint32_t range = span.highest - span.lowest;
    int shift = 0;
    while ((range >> shift) >= n) ++shift;
    const uint32_t buckets = (range >> shift) + 1;
    std::memset(start, 0, buckets * sizeof(uint16_t));
    const uint32_t lowest = span.lowest;
    for (uint32_t i = 0; i < n; ++i) ++start[(e[i].address - lowest) >> shift];
    uint32_t at = 0;
    for (uint32_t bucket = 0; bucket < buckets; ++bucket) {
        const uint32_t here = start[bucket];
        if (here > kBucketLimit) return nullptr;
        start[bucket] = uint16_t(at);
        at += here;
    }
    for (uint32_t i = 0; i < n; ++i) order[start[(e[i].address - lowest) >> shift]++] = uint16_t(i);
    // Within a bucket the positions stand in making order; moving a position only past larger
    // addresses keeps equal addresses in that order.
    uint32_t previous = e[order[0]].address;
    for (uint32_t k = 1; k < n; ++k) {
        const uint16_t p = order[k];
        const uint32_t address = e[p].address;
        if (address >= previous) {
            previous = address;
            continue;
        }
        uint32_t j = k;
        do {
            order[j] = order[j - 1];
            --j;
        } while (j > 0 && e[order[j - 1]].address > address);
        order[j] = p;
    }
    return order;
}

// Stable LSD radix sort of positions by their entries' 32-bit address, in three passes of 11,
// 11 and 10 bits, for entries whose indices rise (see above); a pass whose digit is the same in
// every entry would move nothing and is left out, so addresses under 4 MiB apart take two
// passes. Returns the array whose k-th position is the entry that belongs at k, or null when
// nothing is to be moved.
constexpr int kDigitBits = 11;
constexpr uint32_t kDigitValues = 1u << kDigitBits;
constexpr int kRadixPasses = 3;
static_assert(kDigitBits * kRadixPasses >= 32, "the passes must cover the whole address");
static_assert(kMaxRelocEntries <= 0x10000, "positions must fit 16 bits");

uint16_t* RadixOrderByAddress(const RelocEntry* e, uint16_t* a, uint16_t* b, uint32_t n) {
    uint32_t counts[kRadixPasses][kDigitValues] = {};
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t address = e[i].address;
        ++counts[0][address & (kDigitValues - 1)];
        ++counts[1][(address >> kDigitBits) & (kDigitValues - 1)];
        ++counts[2][address >> (2 * kDigitBits)];
    }
    uint16_t* from = nullptr;  // null: the positions in making order, 0 to n - 1
    uint16_t* to = a;
    for (int pass = 0; pass < kRadixPasses; ++pass) {
        const int shift = kDigitBits * pass;
        uint32_t* count = counts[pass];
        if (count[(e[0].address >> shift) & (kDigitValues - 1)] == n) continue;
        uint32_t at = 0;
        for (uint32_t digit = 0; digit < kDigitValues; ++digit) {
            const uint32_t here = count[digit];
            count[digit] = at;
            at += here;
        }
        if (!from) {
            for (uint32_t i = 0; i < n; ++i) to[count[(e[i].address >> shift) & (kDigitValues - 1)]++] = uint16_t(i);
        } else {
            for (uint32_t i = 0; i < n; ++i) {
                const uint16_t p = from[i];
                to[count[(e[p].address >> shift) & (kDigitValues - 1)]++] = p;
            }
        }
        from = to;
        to = to == a ? b : a;
    }
    return from;
}

}  // namespace

uint32_t CountFixupRecords(const uint8_t* table, uint32_t size, uint64_t* end) {
    uint32_t count = 0;
    uint64_t offset = 0;
    while (offset < size && NextRecordWithin(table, offset, size)) ++count;
    if (end) *end = offset;
    return count;
}

int AllocRelocTable(LocatorState& run) {
    if (!FixupTableHeld(run)) {
        PushError(run, kStageAllocRelocTable, kNoEntries);
        return 1;
    }
    uint64_t end = 0;
    uint32_t n = CountFixupRecords(run.fixupData, run.fixupDataSize, &end);
    if (end != run.fixupDataSize) {
        PushError(run, kStageAllocRelocTable, kRecordOutsideTable);
        return 1;
    }
    if (n > kMaxRelocEntries) {
        PushError(run, kStageAllocRelocTable, kTooManyRecords);
        return 1;
    }
    // The entries and the address sort's two position arrays (20 bytes an entry, at most
    // 1.25 MiB as n < 65,536).
    run.relocsHandle = PlatformAlloc(n * uint32_t(sizeof(RelocEntry) + kOrderBytesPerEntry));
    if (!run.relocsHandle) {
        PushError(run, kStageAllocRelocTable, kAllocFailed);
        return 1;
    }
    run.relocs = static_cast<RelocEntry*>(PlatformLock(run.relocsHandle));
    if (!run.relocs) {
        PushError(run, kStageAllocRelocTable, kLockFailed);
        return 1;
    }
    run.relocCapacity = n;
    run.relocCount = 0;
    run.relocOrder = reinterpret_cast<uint16_t*>(run.relocs + n);
    run.relocByAddress = nullptr;
    return 0;
}

int CollectSegmentRelocs(LocatorState& run, int segmentIndex, uint16_t& counter) {
    Segment* s = SegmentAt(run, segmentIndex);
    if (!s) {
        PushError(run, kStageCollectSegmentRelocs, kNoSegment);
        return 1;
    }
    s->relocFirst = counter;
    if (s->fixupSize > 0 && !SegmentRangeFits(run, *s)) {
        PushError(run, kStageCollectSegmentRelocs, kRecordOutsideSegment);
        return 1;
    }
    // What the loop needs of the run context is read once, and the walk runs on pointers: one
    // record costs a few loads then. The record bounds are those of NextRecordWithin; the target
    // check is SegmentAt's, which counts in 16 bits.
    const uint8_t* record = run.fixupData + s->fixupOffset;
    const uint8_t* const recordsEnd = record + s->fixupSize;
    const Segment* const segments = run.segments;
    const uint16_t targets = uint16_t(run.segmentCount);
    const bool held = RelocTableHeld(run);
    const uint32_t capacity = run.relocCapacity;
    RelocEntry* const entries = run.relocs;
    uint16_t next = counter;
    while (record != recordsEnd) {
        const uint64_t room = uint64_t(recordsEnd - record);
        const uint64_t length = room < kFixupHeadBytes ? 0 : FixupRecordLength(record);
        if (room < kFixupHeadBytes || length > room) {
            counter = next;
            PushError(run, kStageCollectSegmentRelocs, kRecordOutsideSegment);
            return 1;
        }
        const uint16_t target = LoadU16(record + 8);
        if (target >= targets) {
            counter = next;
            PushError(run, kStageCollectSegmentRelocs, kTargetOutsideTable);
            return 1;
        }
        if (!held) {
            counter = next;
            PushError(run, kStageCollectSegmentRelocs, kNoEntries);
            return 1;
        }
        // The table was sized by counting the records of the whole fix-up table; more entries
        // than that means the segments' ranges do not add up to the table.
        if (next >= capacity) {
            counter = next;
            PushError(run, kStageCollectSegmentRelocs, kRecordOutsideTable);
            return 1;
        }
        const Segment& u = segments[target];
        // A record without items has no first item: its range is taken from the target's start
        // instead of reading the bytes that follow the record.
        const uint32_t firstTargetOffset = length > kFixupHeadBytes ? LoadU32(record + kFixupHeadBytes + 4) : 0;
        RelocEntry& e = entries[next];
        e.index = next;
        e.address = u.address + firstTargetOffset;
        e.length = LoadU32(record);
        e.page = target;
        e.window = (u.type == 4 || u.type == 8) ? kCodeWindow : kProjectWindow;
        next = uint16_t(next + 1);
        record += length;
    }
    counter = next;
    s->relocNumber = uint16_t(counter - s->relocFirst);
    return 0;
}

int CollectLeadRelocs(LocatorState& run) {
    run.relocCount = 0;
    run.relocByAddress = nullptr;
    uint16_t counter = 0;
    const SectionRecord* lead = LookupSection(run, kFirstOfType5);
    if (!lead) return 0;
    for (int16_t j = lead->firstSegment; j <= lead->lastSegment; ++j) {
        if (CollectSegmentRelocs(run, j, counter) != 0) {
            PushError(run, kStageCollectLeadRelocs, kSegmentRelocsFailed);
            return 1;
        }
        if (j == INT16_MAX) break;
    }
    run.relocCount = counter;
    return 0;
}

int CollectRelocs(LocatorState& run) {
    run.relocByAddress = nullptr;
    uint16_t counter = 0;
    for (uint32_t i = 0; i < run.segmentCount; ++i) {
        if (CollectSegmentRelocs(run, int(i), counter) != 0) {
            PushError(run, kStageCollectRelocs, kSegmentRelocsFailed);
            return 1;
        }
    }
    run.relocCount = counter;
    return 0;
}

int SortRelocsByAddress(LocatorState& run) {
    if (!RelocTableHeld(run)) return 1;
    run.relocByAddress = nullptr;
    if (run.relocCount == 0) return 0;
    const uint32_t n = run.relocCount;
    if (uint16_t* order = OrderArrays(run, n)) {
        const AddressSpan span = ScanAddresses(run.relocs, n);
        if (span.rising) {
            if (span.lowest == span.highest) return 0;  // one address: the making order stands
            const uint16_t* sorted = BucketOrderByAddress(run.relocs, order, order + n, n, span);
            if (!sorted) sorted = RadixOrderByAddress(run.relocs, order, order + n, n);
            run.relocByAddress = sorted;
            return 0;
        }
    }
    std::sort(run.relocs, run.relocs + run.relocCount,
              [](const RelocEntry& a, const RelocEntry& b) { return CompareRelocAddress(a, b) < 0; });
    return 0;
}

const RelocEntry& RelocInAddressOrder(const LocatorState& run, uint32_t rank) {
    return run.relocs[run.relocByAddress ? run.relocByAddress[rank] : rank];
}

int SortRelocsByIndex(LocatorState& run) {
    if (!RelocTableHeld(run)) return 1;
    if (run.relocByAddress) {
        // The address sort left the entries where they were made, in rising index order.
        run.relocByAddress = nullptr;
        return 0;
    }
    if (run.relocCount == 0) return 0;
    // The indices are the positions the entries were made at, 0 to count - 1 once each, so the
    // entries can follow the cycles of that permutation: the entry held in hand goes to the place
    // its index names, and the one found there is taken in hand next, so every entry moves once.
    // Should the indices ever not be a permutation, the general sort gives the same order.
    RelocEntry* e = run.relocs;
    const uint32_t n = run.relocCount;
    for (uint32_t i = 0; i < n; ++i) {
        if (e[i].index == i) continue;
        RelocEntry held = e[i];
        for (;;) {
            const uint32_t to = held.index;
            if (to >= n || e[to].index == to) {
                // Not a permutation: put the held entry back in the hole at i (every other place
                // still holds one entry) and let the general sort order the table.
                e[i] = held;
                std::sort(e, e + n, [](const RelocEntry& a, const RelocEntry& b) { return CompareRelocIndex(a, b) < 0; });
                return 0;
            }
            const RelocEntry next = e[to];
            e[to] = held;
            if (to == i) break;
            held = next;
        }
    }
    return 0;
}

uint32_t CodeWindowPage(const LocatorState& run, uint32_t linear) { return WindowPage(run, linear, run.codePagesPerWindow); }
uint32_t ProjectWindowPage(const LocatorState& run, uint32_t linear) {
    return WindowPage(run, linear, run.projectPagesPerWindow);
}

namespace {

// The page pass proper over the entries in address order: the k-th is entries[order[k]], or
// entries[k] when there is no order.
template <bool throughOrder>
int AssignPagesInOrder(LocatorState& run, RelocEntry* entries, const uint16_t* order) {
    uint32_t current = 0;
    const uint32_t count = run.relocCount;
    const uint64_t bankBase = run.bankBase;
    const uint64_t bankSize = run.bankSize;
    const uint64_t codeWindowSize = run.codeWindowSize;
    const uint64_t projectWindowSize = run.projectWindowSize;
    for (uint32_t k = 0; k < count; ++k) {
        RelocEntry& e = entries[throughOrder ? order[k] : k];
        bool code = e.window == kCodeWindow;
        // Compared in 64 bits: a range or window near the top of the address space must not
        // wrap round and appear to fit under the current page.
        uint64_t windowStart = bankBase + uint64_t(current & 0xFFFF) * bankSize;
        uint64_t windowSize = code ? codeWindowSize : projectWindowSize;
        uint64_t rangeEnd = uint64_t(e.address) + e.length;
        if (e.address >= windowStart && rangeEnd < windowStart + windowSize) {
            e.page = uint16_t(current);
            continue;
        }
        uint32_t pages = code ? run.codePagesPerWindow : run.projectPagesPerWindow;
        if (WindowGroupBytes(run, pages) == 0) {
            PushError(run, kStageAssignRelocPages, kEmptyWindowGroup);
            return 1;
        }
        current = code ? CodeWindowPage(run, e.address) : ProjectWindowPage(run, e.address);
        e.page = uint16_t(current);
    }
    return 0;
}

}  // namespace

int AssignRelocPages(LocatorState& run) {
    if (!RelocTableHeld(run)) return 1;
    // Two copies of the walk, so that the usual one carries no test of the order per entry.
    if (run.relocByAddress) return AssignPagesInOrder<true>(run, run.relocs, run.relocByAddress);
    return AssignPagesInOrder<false>(run, run.relocs, nullptr);
}

int ApplyFixups(LocatorState& run, uint8_t* buffer, const Segment& s) {
    if (s.relocNumber == 0) return 0;
    if (!RelocTableHeld(run) || uint32_t(s.relocFirst) + s.relocNumber > run.relocCount) {
        PushError(run, kStageApplyFixups, kNoEntries);
        return 1;
    }
    if (!SegmentRangeFits(run, s)) {
        PushError(run, kStageApplyFixups, kRecordOutsideSegment);
        return 1;
    }
    // The walk runs on pointers and a few locals, so that the loop keeps everything in registers:
    // the byte stores into `buffer` could otherwise alias every field and force the compiler to
    // read them again after each patch. The record bounds are those of NextRecordWithin.
    const uint8_t* record = run.fixupData + s.fixupOffset;
    const uint8_t* const recordsEnd = record + s.fixupSize;
    const Segment* const segments = run.segments;
    const uint32_t segmentCount = run.segmentCount;
    const RelocEntry* entry = run.relocs + s.relocFirst;
    const RelocEntry* const entriesEnd = entry + s.relocNumber;
    const uint64_t size = s.size;
    const PointerFrame frame = FrameOfRun(run);
    const uint32_t windowSegment[2] = {frame.projectSegment, frame.codeSegment};
    for (; entry != entriesEnd; ++entry) {
        const uint64_t room = uint64_t(recordsEnd - record);
        if (room < kFixupHeadBytes || FixupRecordLength(record) > room) {
            PushError(run, kStageApplyFixups, kRecordOutsideSegment);
            return 1;
        }
        const uint32_t pageOffset = LoadU32(record + 4);
        const uint16_t targetSegment = LoadU16(record + 8);
        const uint32_t itemCount = LoadU32(record + 12);
        if (targetSegment >= segmentCount) {
            PushError(run, kStageApplyFixups, kTargetOutsideTable);
            return 1;
        }
        const uint16_t page = entry->page;
        // Offsets near 4 GiB must not wrap round and pass the bounds test: compare in 64 bits.
        if (int32_t(pageOffset) != kNoPageOffset) {
            if (uint64_t(pageOffset) + 2 > size) {
                PushError(run, kStageApplyFixups, kPageOutsideSegment);
                return 1;
            }
            StoreU16(buffer + pageOffset, page);
        }
        const uint32_t targetSize = segments[targetSegment].size;
        // Every pointer of the record is `rel` bytes past the first byte of its page: the target's
        // address less the page's start, plus the item's target offset (wrapping as FarPointer).
        const uint32_t targetFromPage = segments[targetSegment].address - uint32_t(page) * frame.bankSize - frame.bankBase;
        const uint32_t baseSegment = windowSegment[entry->window & 1];
        const uint8_t* item = record + kFixupHeadBytes;
        record = item + uint64_t(itemCount) * kFixupItemBytes;
        for (; item != record; item += kFixupItemBytes) {
            const uint32_t patchOffset = LoadU32(item);
            const uint32_t targetOffset = LoadU32(item + 4);
            if (targetOffset >= targetSize) {
                PushError(run, kStageApplyFixups, kPointerOutsideTarget);
                return 1;
            }
            if (uint64_t(patchOffset) + 4 > size) {
                PushError(run, kStageApplyFixups, kPatchOutsideSegment);
                return 1;
            }
            StorePointer(buffer + patchOffset, NormalisedPointer(targetFromPage + targetOffset, baseSegment));
        }
    }
    return 0;
}

uint32_t FarPointer(const LocatorState& run, uint16_t page, uint32_t linear, uint16_t window) {
    return PointerThrough(FrameOfRun(run), page, linear, window);
}
