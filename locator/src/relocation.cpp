// Relocation: fix-up records become relocation entries, the entries are paged in address order
// (a page carries over while the next range still lies under the window it opens), and segment
// bytes are patched with 16-bit page numbers and normalised far pointers before they are written.
#include "relocation.h"

#include <algorithm>
#include <array>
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

// The one bound of every walk through fix-up records, for counting, collecting and patching
// alike: the length of the record at `record` when its head and all its items lie within the
// `room` bytes left of the walk, 0 when they do not. No byte at or past the room is read.
inline uint64_t RecordLengthWithin(const uint8_t* record, uint64_t room) {
    if (room < kFixupHeadBytes) return 0;
    const uint64_t length = FixupRecordLength(record);
    return length <= room ? length : 0;
}

// The window a segment of each type is seen through: segments of types 4 and 8 are code. A
// table, as the two compares cost the collect walk several instructions a record.
constexpr std::array<uint8_t, 256> kWindowOfType = [] {
    std::array<uint8_t, 256> window{};
    for (uint32_t type = 0; type < window.size(); ++type)
        window[type] = uint8_t(type == 4 || type == 8 ? kCodeWindow : kProjectWindow);
    return window;
}();
static_assert(sizeof(Segment::type) == 1, "every segment type has its place in the table");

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

// A table of a few entries is sorted by insertion on the positions, for which clearing the
// radix sort's counts would cost more than the sort: the same order, under the same condition
// on the indices.
constexpr uint32_t kFewEntries = 64;

uint16_t* InsertionOrderByAddress(const RelocEntry* e, uint16_t* order, uint32_t n, bool& indexed) {
    uint32_t misplaced = 0;
    for (uint32_t i = 0; i < n; ++i) misplaced |= e[i].index ^ i;
    indexed = misplaced == 0;
    if (!indexed) return nullptr;
    for (uint32_t k = 0; k < n; ++k) {
        // Moving a position only past larger addresses keeps equal addresses in making order.
        const uint32_t address = e[k].address;
        uint32_t j = k;
        for (; j > 0 && e[order[j - 1]].address > address; --j) order[j] = order[j - 1];
        order[j] = uint16_t(k);
    }
    return order;
}

// Stable LSD radix sort of positions by their entries' 32-bit address, in three passes of 11,
// 11 and 10 bits, for a table whose entries stand at the positions their indices name (as the
// collect passes make them), so that a stable sort by address alone gives address-then-index
// order. One read of the table counts the digits of all three passes, and the first pass that
// moves positions checks the indices; a pass whose digit is the same in every entry would move
// nothing and is left out, so addresses under 4 MiB apart take two passes, and one address none
// (a read of the indices alone then). Returns the array whose k-th position is the entry that
// belongs at k; null with `indexed` false when the indices are not the positions (the caller
// sorts by comparison then), null with `indexed` true when the making order is already the
// address order.
constexpr int kDigitBits = 11;
constexpr uint32_t kDigitValues = 1u << kDigitBits;
constexpr uint32_t kDigitMask = kDigitValues - 1;
constexpr int kRadixPasses = 3;
static_assert(kDigitBits * kRadixPasses >= 32, "the passes must cover the whole address");
static_assert(kMaxRelocEntries <= 0xFFFF, "positions and digit counts must fit 16 bits");

// Left scalar: vectorised, the strided loads of 16-bit indices cost more instructions than the
// counting itself.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
uint16_t* RadixOrderByAddress(const RelocEntry* e, uint16_t* a, uint16_t* b, uint32_t n, bool& indexed) {
    // A digit's count, and its running start in the passes, is at most n: 16 bits suffice, and
    // the counts take 12 KiB to clear.
    uint16_t counts[kRadixPasses][kDigitValues] = {};
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t address = e[i].address;
        ++counts[0][address & kDigitMask];
        ++counts[1][(address >> kDigitBits) & kDigitMask];
        ++counts[2][address >> (2 * kDigitBits)];
    }
    // The indices are checked in the first pass that moves positions, which walks the table in
    // making order anyway; the positions it wrote are dropped when they are not the indices.
    uint32_t misplaced = 0;
    uint16_t* from = nullptr;  // null: the positions in making order, 0 to n - 1
    uint16_t* to = a;
    for (int pass = 0; pass < kRadixPasses; ++pass) {
        const int shift = kDigitBits * pass;
        uint16_t* count = counts[pass];
        if (count[(e[0].address >> shift) & kDigitMask] == n) continue;
        uint32_t at = 0;
        for (uint32_t digit = 0; digit < kDigitValues; ++digit) {
            const uint32_t here = count[digit];
            count[digit] = uint16_t(at);
            at += here;
        }
        if (!from) {
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t address = e[i].address;
                misplaced |= e[i].index ^ i;
                to[count[(address >> shift) & kDigitMask]++] = uint16_t(i);
            }
            if (misplaced != 0) break;
        } else {
            for (uint32_t i = 0; i < n; ++i) {
                const uint16_t p = from[i];
                to[count[(e[p].address >> shift) & kDigitMask]++] = p;
            }
        }
        from = to;
        to = to == a ? b : a;
    }
    if (!from && misplaced == 0) {
        // One address throughout: no pass ran to check the indices.
        for (uint32_t i = 0; i < n; ++i) misplaced |= e[i].index ^ i;
    }
    indexed = misplaced == 0;
    return indexed ? from : nullptr;
}

}  // namespace

uint32_t CountFixupRecords(const uint8_t* table, uint32_t size, uint64_t* end) {
    // Walked on a pointer, as collecting and patching walk.
    uint32_t count = 0;
    const uint8_t* record = table;
    const uint8_t* const tableEnd = table + size;
    while (record != tableEnd) {
        const uint64_t length = RecordLengthWithin(record, uint64_t(tableEnd - record));
        if (length == 0) break;
        record += length;
        ++count;
    }
    if (end) *end = uint64_t(record - table);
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
    // record costs a few loads then. The target check is SegmentAt's, which counts in 16 bits.
    const uint8_t* record = run.fixupData + s->fixupOffset;
    const uint8_t* const recordsEnd = record + s->fixupSize;
    const Segment* const segments = run.segments;
    const uint32_t targets = uint16_t(run.segmentCount);
    const bool held = RelocTableHeld(run);
    // The table was sized by counting the records of the whole fix-up table; more entries than
    // that means the segments' ranges do not add up to the table. Without a table no entry fits:
    // one count of the places left serves both tests.
    const uint32_t capacity = held ? run.relocCapacity : 0;
    uint32_t placesLeft = capacity > counter ? capacity - counter : 0;
    RelocEntry* e = held ? run.relocs + counter : nullptr;
    uint16_t next = counter;
    while (record != recordsEnd) {
        const uint64_t length = RecordLengthWithin(record, uint64_t(recordsEnd - record));
        if (length == 0) {
            counter = next;
            PushError(run, kStageCollectSegmentRelocs, kRecordOutsideSegment);
            return 1;
        }
        const uint32_t target = LoadU16(record + 8);
        if (target >= targets) {
            counter = next;
            PushError(run, kStageCollectSegmentRelocs, kTargetOutsideTable);
            return 1;
        }
        if (placesLeft == 0) {
            counter = next;
            PushError(run, kStageCollectSegmentRelocs, held ? kRecordOutsideTable : kNoEntries);
            return 1;
        }
        --placesLeft;
        const Segment& u = segments[target];
        // A record without items has no first item: its range is taken from the target's start
        // instead of reading the bytes that follow the record.
        const uint32_t firstTargetOffset = length > kFixupHeadBytes ? LoadU32(record + kFixupHeadBytes + 4) : 0;
        e->index = next;
        e->address = u.address + firstTargetOffset;
        e->length = LoadU32(record);
        e->page = uint16_t(target);
        e->window = kWindowOfType[u.type];
        ++e;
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
        bool indexed = false;
        const uint16_t* sorted = n <= kFewEntries ? InsertionOrderByAddress(run.relocs, order, n, indexed)
                                                  : RadixOrderByAddress(run.relocs, order, order + n, n, indexed);
        if (indexed) {
            run.relocByAddress = sorted;  // null: the making order is the address order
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
    const uint32_t count = run.relocCount;
    const uint64_t bankBase = run.bankBase;
    const uint64_t bankSize = run.bankSize;
    const uint64_t codeWindowSize = run.codeWindowSize;
    const uint64_t projectWindowSize = run.projectWindowSize;
    // The window the current page opens, as its start and its end in either window, changed
    // only when a page is computed afresh. Compared in 64 bits: a range or window near the top
    // of the address space must not wrap round and appear to fit under the current page.
    uint32_t current = 0;
    uint64_t windowStart = bankBase;
    uint64_t codeEnd = windowStart + codeWindowSize;
    uint64_t projectEnd = windowStart + projectWindowSize;
    for (uint32_t k = 0; k < count; ++k) {
        RelocEntry& e = entries[throughOrder ? order[k] : k];
        const uint32_t address = e.address;
        const bool code = e.window == kCodeWindow;
        const uint64_t rangeEnd = uint64_t(address) + e.length;
        if (address >= windowStart && rangeEnd < (code ? codeEnd : projectEnd)) {
            e.page = uint16_t(current);
            continue;
        }
        const uint32_t pages = code ? run.codePagesPerWindow : run.projectPagesPerWindow;
        if (WindowGroupBytes(run, pages) == 0) {
            PushError(run, kStageAssignRelocPages, kEmptyWindowGroup);
            return 1;
        }
        current = code ? CodeWindowPage(run, address) : ProjectWindowPage(run, address);
        e.page = uint16_t(current);
        windowStart = bankBase + uint64_t(current & 0xFFFF) * bankSize;
        codeEnd = windowStart + codeWindowSize;
        projectEnd = windowStart + projectWindowSize;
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

namespace {

// One item of a record: its far pointer stored in the segment's bytes, or the code of the check
// it fails, the target's bound before the segment's.
inline int32_t PatchItem(uint8_t* buffer, const uint8_t* item, uint32_t targetSize, int64_t lastPatchOffset,
                         uint32_t targetFromPage, uint32_t baseSegment) {
    const uint32_t patchOffset = LoadU32(item);
    const uint32_t targetOffset = LoadU32(item + 4);
    if (targetOffset >= targetSize) return kPointerOutsideTarget;
    if (int64_t(patchOffset) > lastPatchOffset) return kPatchOutsideSegment;
    StorePointer(buffer + patchOffset, NormalisedPointer(targetFromPage + targetOffset, baseSegment));
    return 0;
}

}  // namespace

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
    // read them again after each patch.
    const uint8_t* record = run.fixupData + s.fixupOffset;
    const uint8_t* const recordsEnd = record + s.fixupSize;
    const Segment* const segments = run.segments;
    const uint32_t segmentCount = run.segmentCount;
    const RelocEntry* entry = run.relocs + s.relocFirst;
    // The last offsets at which a page number and a far pointer still lie wholly inside the
    // segment, signed and in 64 bits: offsets near 4 GiB cannot wrap round and pass, a segment
    // shorter than the value passes none, and no page offset passes as -1 (0xFFFFFFFF), which
    // is above every limit, so the usual record costs one test for its page number.
    const int64_t lastPageOffset = int64_t(s.size) - 2;
    const int64_t lastPatchOffset = int64_t(s.size) - 4;
    const PointerFrame frame = FrameOfRun(run);
    const uint32_t windowSegment[2] = {frame.projectSegment, frame.codeSegment};
    for (uint32_t left = s.relocNumber; left != 0; --left, ++entry) {
        const uint64_t length = RecordLengthWithin(record, uint64_t(recordsEnd - record));
        if (length == 0) {
            PushError(run, kStageApplyFixups, kRecordOutsideSegment);
            return 1;
        }
        const uint32_t pageOffset = LoadU32(record + 4);
        const uint16_t targetSegment = LoadU16(record + 8);
        if (targetSegment >= segmentCount) {
            PushError(run, kStageApplyFixups, kTargetOutsideTable);
            return 1;
        }
        const uint16_t page = entry->page;
        if (int64_t(pageOffset) > lastPageOffset) [[unlikely]] {
            if (int32_t(pageOffset) != kNoPageOffset) {
                PushError(run, kStageApplyFixups, kPageOutsideSegment);
                return 1;
            }
        } else {
            StoreU16(buffer + pageOffset, page);
        }
        const Segment& target = segments[targetSegment];
        const uint32_t targetSize = target.size;
        // Every pointer of the record is `rel` bytes past the first byte of its page: the target's
        // address less the page's start, plus the item's target offset (wrapping as FarPointer).
        const uint32_t targetFromPage = target.address - uint32_t(page) * frame.bankSize - frame.bankBase;
        const uint32_t baseSegment = windowSegment[entry->window & 1];
        const uint8_t* item = record + kFixupHeadBytes;
        record += length;
        if (length == kFixupHeadBytes + kFixupItemBytes) {
            // The usual record has one item: patched without a loop around it, whose bookkeeping
            // would cost the compiler registers it spills on every record.
            const int32_t fault = PatchItem(buffer, item, targetSize, lastPatchOffset, targetFromPage, baseSegment);
            if (fault != 0) {
                PushError(run, kStageApplyFixups, fault);
                return 1;
            }
            continue;
        }
        for (; item != record; item += kFixupItemBytes) {
            const int32_t fault = PatchItem(buffer, item, targetSize, lastPatchOffset, targetFromPage, baseSegment);
            if (fault != 0) {
                PushError(run, kStageApplyFixups, fault);
                return 1;
            }
        }
    }
    return 0;
}

uint32_t FarPointer(const LocatorState& run, uint16_t page, uint32_t linear, uint16_t window) {
    return PointerThrough(FrameOfRun(run), page, linear, window);
}
