// The section table: allocation and its failures, the lookups and their selectors, the two
// segment accessors, turning grouped segments into sections, and the placement order.
#include "sections.h"

#include <cstring>
#include <string>
#include <vector>

#include "driver.h"
#include "host_fixture.h"
#include "platform.h"

namespace {

// Input for Segments(), which works out each file offset itself from the sizes before it. A row
// may leave group out and gets 0.
struct Seg {
    uint8_t type;
    uint8_t joined;
    uint32_t size;
    uint8_t group = 0;
};

// What a section made from segments must hold after BuildSections.
struct Expect {
    uint8_t type;
    // Both ends are inclusive segment indices, so a section made from one segment has first equal
    // to last.
    int16_t first;
    int16_t last;
    uint32_t size;
    uint32_t fileOffset;
    // Comes from the group of the segment that gives the section its type, not from segments
    // joined to it later.
    uint8_t encoding = 0;
};

class SectionTable : public LocatorTest {
protected:
    void SetUp() override {
        LocatorTest::SetUp();
        // A fatal failure here keeps the test body from running, so the tests below may use
        // run.sections without checking it first.
        ASSERT_EQ(AllocSectionTable(run), 0);
    }
    void TearDown() override {
        ReleaseRun(run);
        LocatorTest::TearDown();
    }

    // A segment array as the object reader leaves it: back to back from offset 0.
    void Segments(const std::vector<Seg>& list, uint32_t count = 0) {
        // A nonzero count makes the table longer than the list. The entries past the list are not
        // written here, so a test that cares about one sets it itself.
        uint32_t n = count ? count : uint32_t(list.size());
        run.segmentCount = n;
        if (n == 0) return;  // no table: a block of zero bytes cannot be locked
        run.segmentsHandle = PlatformAlloc(uint32_t(n * sizeof(Segment)));
        ASSERT_NE(run.segmentsHandle, nullptr);
        run.segments = static_cast<Segment*>(PlatformLock(run.segmentsHandle));
        ASSERT_NE(run.segments, nullptr);
        run.segmentCount = n;
        // Running sum of the sizes: 10, 20, 30, 40 give the offsets 0, 10, 30, 60.
        uint32_t offset = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            Segment& s = run.segments[i];
            s.fileOffset = offset;
            s.size = list[i].size;
            s.type = list[i].type;
            s.joined = list[i].joined;
            s.group = list[i].group;
            offset += list[i].size;
        }
    }

    // A section in the next free slot, as the info blocks or an earlier step leave it; `size`
    // tells sections apart.
    void Put(uint8_t type, uint32_t size = 0) {
        // Taking the first free slot means that repeated calls fill the table from slot 0 upwards
        // without gaps. The slot becomes used only when a nonzero type is stored; type 0 would
        // leave it free for the next call.
        SectionRecord* slot = LookupSection(run, kFreeSlot);
        ASSERT_NE(slot, nullptr);
        slot->type = type;
        slot->size = size;
    }

    std::vector<uint8_t> Types() {
        std::vector<uint8_t> types;
        for (int i = 0; i < SectionCount(run); ++i) types.push_back(uint8_t(LookupSection(run, i)->type));
        return types;
    }
};

// --- Allocation --------------------------------------------------------------------------------

class SectionAlloc : public LocatorTest {
protected:
    // These tests allocate for themselves or not at all, so ReleaseRun also meets a run whose
    // allocation failed and one that the test has already released.
    void TearDown() override {
        ReleaseRun(run);
        LocatorTest::TearDown();
    }
};

TEST_F(SectionAlloc, FreshTableIsZeroedAndHoldsNoSection) {
    ASSERT_EQ(AllocSectionTable(run), 0);
    ASSERT_NE(run.sections, nullptr);
    const auto* bytes = reinterpret_cast<const uint8_t*>(run.sections);
    for (uint32_t i = 0; i < kSectionTableBytes; ++i) ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(SectionCount(run), 0);
    // Type 0 marks a free slot, so zeroing the block is all it takes to make slot 0 the first free
    // one.
    EXPECT_EQ(LookupSection(run, kFreeSlot), &run.sections[0]);
}

TEST_F(SectionAlloc, FailuresPushTheirCodeAndHoldNothing) {
    struct Row {
        PlatformOp op;
        int32_t code;
    } rows[] = {{PlatformOp::Alloc, 60}, {PlatformOp::Lock, 61}};
    for (const Row& row : rows) {
        // A fresh state drops the error pair queued by the previous row; otherwise the second
        // comparison would see two pairs.
        run = LocatorState{};
        PlatformFaultReset();
        PlatformFaultArm({row.op, 1, false});
        EXPECT_EQ(AllocSectionTable(run), 1);
        // Both failures share the first number, 23; the second one tells the failed step, 60 for
        // the allocation and 61 for the lock.
        EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{23, row.code}}));
        EXPECT_EQ(run.sectionsHandle, nullptr);
        // Matters most for the lock row: the block was already allocated when the lock failed, so
        // the function has to give it back and clear the handle.
        EXPECT_EQ(PlatformBlocksHeld(), 0);
        EXPECT_EQ(SectionCount(run), 0);
        EXPECT_EQ(LookupSection(run, kFreeSlot), nullptr) << "no table, no free slot";
    }
}

TEST_F(SectionAlloc, WithoutATableEveryLookupMisses) {
    EXPECT_EQ(SectionCount(run), 0);
    // One selector of each working kind: an index, the free slot, and the five that look for a
    // type.
    for (int selector : {0, kFreeSlot, -1, -5, -9, -10, -11}) EXPECT_EQ(LookupSection(run, selector), nullptr) << selector;
    EXPECT_EQ(FindSectionIndex(run, 1), -1);
    EXPECT_EQ(SegmentAt(run, 0), nullptr);
    EXPECT_EQ(LargestSegmentSize(run), 0u);
    // A released table is not looked into, although its pointer stays behind.
    ASSERT_EQ(AllocSectionTable(run), 0);
    // Marks slot 0 as used, so the count of 0 below comes from the release and not from a table
    // that was empty anyway.
    run.sections[0].type = 1;
    ReleaseRun(run);
    EXPECT_EQ(SectionCount(run), 0);
    EXPECT_EQ(LookupSection(run, 0), nullptr);
}

// --- Lookups -----------------------------------------------------------------------------------

TEST_F(SectionTable, LookupSelectorsFindTheFirstSlotOfEachKind) {
    // Types 5 and 1 are present twice, in slots 2 and 4 and in slots 3 and 6, so a search that
    // returned the last match would fail.
    for (uint8_t type : {11, 9, 5, 1, 5, 10, 1, 2}) Put(type);
    struct Row {
        // Zero and up is a slot index, valid below the section count. A negative selector -n looks
        // for type n, but only for 1, 5, 9, 10 and 11: -2 gives null although slot 7 holds type 2.
        int selector;
        int slot;  // -1: null
    } rows[] = {
        {0, 0},   {7, 7},   {8, -1},  {63, -1}, {64, -1}, {1000, -1},             // indices
        {-12, 8},                                                            // the first free slot
        {-1, 3},  {-5, 2},  {-9, 1},  {-10, 5}, {-11, 0},                     // the first of a type
        {-2, -1}, {-3, -1}, {-4, -1}, {-6, -1}, {-7, -1}, {-8, -1}, {-13, -1}, // no such selector
    };
    for (const Row& row : rows) {
        SectionRecord* expected = row.slot < 0 ? nullptr : &run.sections[row.slot];
        EXPECT_EQ(LookupSection(run, row.selector), expected) << "selector " << row.selector;
    }
    EXPECT_EQ(FindSectionIndex(run, 5), 2);
    // This search takes the plain type, so it reaches type 2, for which LookupSection has no
    // selector.
    EXPECT_EQ(FindSectionIndex(run, 2), 7);
    EXPECT_EQ(FindSectionIndex(run, 3), -1);
    EXPECT_EQ(FindSectionIndex(run, 0), -1) << "a free slot is not a section";
    EXPECT_EQ(run.errorCount, 0) << "lookups push nothing";
}

TEST_F(SectionTable, CountEndsAtTheFirstFreeSlotAndLookupsStayInsideIt) {
    Put(1);
    // Written directly, because Put takes the first free slot and so cannot leave a gap.
    run.sections[2].type = 2;  // beyond a gap, which the table's own steps never make
    EXPECT_EQ(SectionCount(run), 1);
    EXPECT_EQ(LookupSection(run, 2), nullptr);
    EXPECT_EQ(FindSectionIndex(run, 2), -1);
    EXPECT_EQ(LookupSection(run, kFreeSlot), &run.sections[1]);
}

TEST_F(SectionTable, SixtyFourUsedSlotsLeaveNoFreeSlot) {
    for (int i = 0; i < 63; ++i) Put(3);
    EXPECT_EQ(LookupSection(run, kFreeSlot), &run.sections[63]);
    // A type used nowhere else in the table, so that finding it at index 63 proves the search
    // covers the last slot.
    Put(4);
    EXPECT_EQ(SectionCount(run), 64);
    EXPECT_EQ(LookupSection(run, kFreeSlot), nullptr) << "slot 64 only ends the count";
    EXPECT_EQ(LookupSection(run, 63), &run.sections[63]);
    EXPECT_EQ(LookupSection(run, 64), nullptr);
    EXPECT_EQ(FindSectionIndex(run, 4), 63);
}

TEST_F(SectionTable, SegmentAccessorsCountSixteenAndThirtyTwoBits) {
    // 65,538 segments: SegmentAt sees the low 16 bits of the count (2), LargestSegmentSize all.
    std::vector<Seg> list = {{1, 0, 5}, {2, 0, 0x80000000u}};
    Segments(list, 0x10002);
    // The largest size sits in the very last entry, far beyond what SegmentAt reaches. Read as
    // signed numbers, both big sizes would be negative and 5 would win.
    run.segments[0x10001].size = 0x80000001u;
    EXPECT_EQ(SegmentAt(run, 0), &run.segments[0]);
    EXPECT_EQ(SegmentAt(run, 1), &run.segments[1]);
    EXPECT_EQ(SegmentAt(run, 2), nullptr);
    EXPECT_EQ(SegmentAt(run, 0x10001), nullptr);
    EXPECT_EQ(SegmentAt(run, -1), nullptr);
    EXPECT_EQ(LargestSegmentSize(run), 0x80000001u) << "compared unsigned, over every segment";
}

// --- BuildSections -----------------------------------------------------------------------------

TEST_F(SectionTable, BuildSectionsFollowsTheJoinedFlags) {
    // In the second case, segments 0 to 2 become one section of 10 + 20 + 30 = 60 bytes at offset
    // 0, with type 2 and encoding 1 from segment 0. Segment 3 is not joined, so it opens the next
    // section: 40 + 50 = 90 bytes at offset 60.
    struct Case {
        const char* name;
        std::vector<Seg> segments;
        // Where a type-0 segment precedes the one that takes its slot over, the section still
        // counts it: segments 1 and 2 give first 1 and size 4 + 32 = 36. Type, encoding and file
        // offset come from segment 2, hence offset 20 and not 16.
        std::vector<Expect> sections;  // after the two info blocks
    } cases[] = {
        {"no segments", {}, {}},
        {"joined 0,1,1,0,1",
         {{2, 0, 10, 1}, {3, 1, 20, 2}, {3, 1, 30}, {4, 0, 40, 3}, {4, 1, 50}},
         {{2, 0, 2, 60, 0, 1}, {4, 3, 4, 90, 60, 3}}},
        {"the first segment opens a section whatever its flag",
         {{1, 1, 8}, {2, 1, 4}},
         {{1, 0, 1, 12, 0}}},
        {"a type-0 segment inside: the next one takes its slot over",
         {{1, 0, 16}, {0, 0, 4, 2}, {2, 0, 32, 1}, {2, 0, 8}},
         {{1, 0, 0, 16, 0}, {2, 1, 2, 36, 20, 1}, {2, 3, 3, 8, 52}}},
        {"type-0 segments first", {{0, 0, 4}, {0, 1, 6}, {5, 0, 10}}, {{5, 0, 2, 20, 10}}},
        {"a joined type-0 segment is part of its section", {{2, 0, 4}, {0, 1, 6}, {3, 1, 10}}, {{2, 0, 2, 20, 0}}},
        {"type-0 segments at the end make no section", {{1, 0, 16}, {0, 0, 4}, {0, 0, 4}}, {{1, 0, 0, 16, 0}}},
    };
    for (const Case& c : cases) {
        // Has to come before the assignment below, which overwrites the handles. On the first pass
        // it gives back the table made by SetUp.
        ReleaseRun(run);
        run = LocatorState{};
        ASSERT_EQ(AllocSectionTable(run), 0);
        // Types 11 and 9 play the two info blocks. They must survive the build untouched, and the
        // built sections start behind them at slot 2.
        Put(11);
        Put(9);
        Segments(c.segments);
        ASSERT_EQ(BuildSections(run), 0) << c.name;
        EXPECT_EQ(run.errorCount, 0) << c.name;
        ASSERT_EQ(SectionCount(run), int(2 + c.sections.size())) << c.name;
        // Unary plus hands the macro a promoted copy instead of a reference to the record's field,
        // and makes a small integer print as a number.
        EXPECT_EQ(+run.sections[0].type, 11) << c.name;
        EXPECT_EQ(+run.sections[1].type, 9) << c.name;
        for (size_t i = 0; i < c.sections.size(); ++i) {
            const SectionRecord& s = run.sections[2 + i];
            const Expect& e = c.sections[i];
            std::string where = std::string(c.name) + ", section " + std::to_string(i);
            EXPECT_EQ(+s.type, e.type) << where;
            EXPECT_EQ(+s.firstSegment, e.first) << where;
            EXPECT_EQ(+s.lastSegment, e.last) << where;
            EXPECT_EQ(+s.size, e.size) << where;
            EXPECT_EQ(+s.fileOffset, e.fileOffset) << where;
            EXPECT_EQ(+s.encoding, e.encoding) << where;
            // Origin, address and area do not depend on the segments, so they are the same for
            // every case.
            EXPECT_EQ(+s.origin, 4) << where;
            EXPECT_EQ(+s.address, 0u) << where;
            EXPECT_EQ(+s.area, 0) << where;
        }
        ReleaseRun(run);
    }
}

TEST_F(SectionTable, BuildSectionsFillsAllSixtyFourSlotsAndRefusesTheSixtyFifth) {
    Put(11);
    Put(9);
    // No segment is joined, so each makes its own section: 62 plus the two info blocks fill all 64
    // slots, and segment 61 lands in slot 63.
    std::vector<Seg> list(62, Seg{3, 0, 2});
    Segments(list);
    ASSERT_EQ(BuildSections(run), 0);
    EXPECT_EQ(SectionCount(run), 64);
    EXPECT_EQ(+run.sections[63].firstSegment, 61);
    ReleaseRun(run);

    run = LocatorState{};
    ASSERT_EQ(AllocSectionTable(run), 0);
    Put(11);
    Put(9);
    list.push_back(Seg{3, 0, 2});
    Segments(list);
    EXPECT_EQ(BuildSections(run), 1);
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{10, 9}}));
    // The sections built before the refusal stay in the table; only the return value and the
    // queued pair tell that the build is incomplete.
    EXPECT_EQ(SectionCount(run), 64);
}

// Segment indices are kept in 16 signed bits; a segment past 32767 would leave its section
// pointing at no segment (or at a range that runs backwards), so the build refuses it.
TEST_F(SectionTable, BuildSectionsRefusesSegmentsPastTheSignedIndexRange) {
    Put(11);
    Put(9);
    // All segments are joined into a single section, so the slots cannot run out and only the
    // index range is tested. The last index here is 32767, the highest that 16 signed bits hold.
    std::vector<Seg> list(32768, Seg{3, 1, 1});
    Segments(list);
    ASSERT_EQ(BuildSections(run), 0);
    EXPECT_EQ(+run.sections[2].lastSegment, 32767);
    EXPECT_EQ(+run.sections[2].size, 32768u);
    ReleaseRun(run);

    run = LocatorState{};
    ASSERT_EQ(AllocSectionTable(run), 0);
    Put(11);
    Put(9);
    // This segment has index 32768, which would read as -32768 in 16 signed bits.
    list.push_back(Seg{3, 1, 1});
    Segments(list);
    EXPECT_EQ(BuildSections(run), 1);
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{10, 39}}));
}

TEST_F(SectionTable, BuildSectionsOnAFullTableRefusesEvenWithoutSegments) {
    for (int i = 0; i < 64; ++i) Put(3);
    Segments({});
    // A build may end with a full table, as the one with 62 segments does, but it may not begin
    // with one: a free slot is required before any segment is looked at.
    EXPECT_EQ(BuildSections(run), 1);
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{10, 9}}));
}

// --- SortSections ------------------------------------------------------------------------------

TEST_F(SectionTable, SortGivesThePlacementOrder) {
    Put(11);
    Put(9);
    for (uint8_t type : {2, 1, 5, 4, 3}) Put(type);
    EXPECT_EQ(SortSections(run), 0);
    EXPECT_EQ(Types(), (std::vector<uint8_t>{11, 9, 5, 1, 2, 4, 3}));
}

TEST_F(SectionTable, SortIsStableAndPutsTypes3678InBuildOrderLast) {
    // (type, build number) in build order.
    const std::vector<std::pair<uint8_t, uint32_t>> built = {
        {2, 1}, {3, 2}, {11, 3}, {6, 4}, {2, 5}, {10, 6}, {8, 7}, {4, 8}, {9, 9}, {5, 10}, {1, 11}, {3, 12}, {7, 13}, {1, 14},
    };
    // The build number travels in the size field, which makes two sections of the same type
    // distinguishable after the sort.
    for (auto [type, id] : built) Put(type, id);
    // By type this reads 11, 9, 10, 5, 1, 1, 2, 2, 4 and then 3, 6, 8, 3, 7. The last five share
    // one priority and therefore keep their build order 2, 4, 7, 12, 13.
    const std::vector<uint32_t> expected = {3, 9, 6, 10, 11, 14, 1, 5, 8, 2, 4, 7, 12, 13};
    EXPECT_EQ(SortSections(run), 0);
    std::vector<uint32_t> order;
    for (int i = 0; i < SectionCount(run); ++i) order.push_back(uint32_t(run.sections[i].size));
    EXPECT_EQ(order, expected);
}

TEST_F(SectionTable, SortOfOneSectionOrNoneChangesNothing) {
    EXPECT_EQ(SortSections(run), 0);
    Put(4, 7);
    EXPECT_EQ(SortSections(run), 0);
    EXPECT_EQ(+run.sections[0].size, 7u);
    EXPECT_EQ(+run.sections[1].type, 0);
}

TEST_F(SectionTable, SwapExchangesAllFortyTwoBytesOfUsedSlotsOnly) {
    // Filling whole records, type included, makes both slots count as used and lets memcmp notice
    // any byte that the swap leaves behind.
    auto fill = [](SectionRecord& s, uint8_t byte) { std::memset(&s, byte, sizeof s); };
    fill(run.sections[0], 0x11);
    fill(run.sections[1], 0x22);
    EXPECT_EQ(SwapSections(run, 0, 1), 0);
    SectionRecord a, b;
    fill(a, 0x22);
    fill(b, 0x11);
    EXPECT_EQ(0, std::memcmp(&run.sections[0], &a, sizeof a));
    EXPECT_EQ(0, std::memcmp(&run.sections[1], &b, sizeof b));

    // Slot 2 is free: nothing moves, and the two are not out of order with it.
    run.sections[2].size = 5;
    // The answer is 0 whether or not anything moved, so a caller cannot learn from it that the
    // swap was skipped.
    EXPECT_EQ(SwapSections(run, 1, 2), 0);
    EXPECT_EQ(0, std::memcmp(&run.sections[1], &b, sizeof b));
    EXPECT_EQ(+run.sections[2].size, 5u);
    EXPECT_EQ(SectionsOutOfOrder(run, 1, 2), 0);
    EXPECT_EQ(SectionsOutOfOrder(run, -1, 0), 0);
}

TEST_F(SectionTable, OutOfOrderIsStrictByPriority) {
    Put(4);
    Put(1);
    Put(1);
    Put(3);
    Put(12);
    // Slot 0 holds type 4 and slot 1 type 1, which is placed earlier, so the pair is out of order;
    // asked the other way round, it is not.
    EXPECT_EQ(SectionsOutOfOrder(run, 0, 1), 1);
    EXPECT_EQ(SectionsOutOfOrder(run, 1, 0), 0);
    EXPECT_EQ(SectionsOutOfOrder(run, 1, 2), 0) << "equal priorities are never swapped";
    EXPECT_EQ(SectionsOutOfOrder(run, 3, 4), 0) << "types outside the list share the last priority";
    EXPECT_EQ(TypePriority(3), TypePriority(12));
    // A larger number means a later place.
    EXPECT_GT(TypePriority(3), TypePriority(4));
}

}  // namespace
