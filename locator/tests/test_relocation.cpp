// Relocation: collecting entries from fix-up records, paging them in address order, and patching
// segment bytes with page numbers and far pointers, including the refusals of broken records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "byte_order.h"
#include "driver.h"
#include "errors.h"
#include "host_fixture.h"
#include "relocation.h"
#include "state.h"

namespace {

struct Item {
    uint32_t patchOffset;
    uint32_t targetOffset;
};

struct Record {
    uint32_t span = 0;
    int32_t pageOffset = -1;
    uint16_t targetSegment = 0;
    std::vector<Item> items;
    int64_t itemCount = -1;  // written instead of items.size() when not -1
};

// The record format written independently of the locator's reader.
void AppendRecord(std::vector<uint8_t>& table, const Record& r) {
    size_t at = table.size();
    table.resize(at + 16 + 8 * r.items.size());
    uint8_t* p = table.data() + at;
    StoreU32(p, r.span);
    StoreU32(p + 4, uint32_t(r.pageOffset));
    StoreU16(p + 8, r.targetSegment);
    StoreU16(p + 10, 0xBEEF);  // reserved, never read
    StoreU32(p + 12, r.itemCount >= 0 ? uint32_t(r.itemCount) : uint32_t(r.items.size()));
    for (size_t k = 0; k < r.items.size(); ++k) {
        StoreU32(p + 16 + 8 * k, r.items[k].patchOffset);
        StoreU32(p + 20 + 8 * k, r.items[k].targetOffset);
    }
}

struct SegmentShape {
    uint32_t size;
    uint32_t address;
    uint8_t type = 1;
    std::vector<Record> records;
};

class RelocationTest : public LocatorTest {
protected:
    void SetUp() override {
        LocatorTest::SetUp();
        run.bankBase = 0x100000;
        run.bankSize = 0x4000;
        run.codeWindowBase = 0xD0000;
        run.codeWindowSize = 0x10000;
        run.codePagesPerWindow = 4;
        run.projectWindowBase = 0xC0000;
        run.projectWindowSize = 0x8000;
        run.projectPagesPerWindow = 3;
        blocksBefore = PlatformBlocksHeld();
    }
    void TearDown() override {
        ReleaseRun(run);
        EXPECT_EQ(PlatformBlocksHeld(), blocksBefore);
        LocatorTest::TearDown();
    }

    int blocksBefore = 0;

    // Segment array and fix-up table in movable blocks, as the object-file reader leaves them.
    void Load(const std::vector<SegmentShape>& shapes, std::vector<uint8_t> table = {}) {
        bool build = table.empty();
        run.segmentCount = uint32_t(shapes.size());
        run.segmentsHandle = PlatformAlloc(uint32_t(shapes.size() * sizeof(Segment)));
        run.segments = static_cast<Segment*>(PlatformLock(run.segmentsHandle));
        for (size_t i = 0; i < shapes.size(); ++i) {
            Segment& s = run.segments[i];
            s.size = shapes[i].size;
            s.address = shapes[i].address;
            s.type = shapes[i].type;
            s.fixupOffset = build ? uint32_t(table.size()) : 0;
            if (build)
                for (const Record& r : shapes[i].records) AppendRecord(table, r);
            // A table given whole belongs to the first segment.
            s.fixupSize = build ? uint32_t(table.size()) - s.fixupOffset : (i == 0 ? uint32_t(table.size()) : 0);
        }
        run.fixupDataSize = uint32_t(table.size());
        run.fixupDataHandle = PlatformAlloc(run.fixupDataSize);
        run.fixupData = static_cast<uint8_t*>(PlatformLock(run.fixupDataHandle));
        if (run.fixupData) std::memcpy(run.fixupData, table.data(), table.size());
    }

    // The whole relocation path of a pass: table, entries, pages, record order again.
    void Relocate() {
        ASSERT_EQ(AllocRelocTable(run), 0);
        ASSERT_EQ(CollectRelocs(run), 0);
        ASSERT_EQ(SortRelocsByAddress(run), 0);
        ASSERT_EQ(AssignRelocPages(run), 0);
        ASSERT_EQ(SortRelocsByIndex(run), 0);
        ASSERT_TRUE(QueuedPairs(run).empty());
    }

    void SetEntries(const std::vector<RelocEntry>& entries) {
        if (run.relocsHandle) {
            PlatformUnlock(run.relocsHandle);
            run.relocsHandle = PlatformFree(run.relocsHandle);
        }
        run.relocsHandle = PlatformAlloc(uint32_t(entries.size() * sizeof(RelocEntry)));
        run.relocs = static_cast<RelocEntry*>(PlatformLock(run.relocsHandle));
        std::memcpy(run.relocs, entries.data(), entries.size() * sizeof(RelocEntry));
        run.relocCount = run.relocCapacity = uint32_t(entries.size());
    }
};

RelocEntry Entry(uint16_t index, uint32_t address, uint32_t length, uint16_t window) {
    return RelocEntry{index, address, length, 0xEEEE, window};
}

TEST_F(RelocationTest, PagesCarryAcrossEntriesAndWindowsWhileTheRangeFits) {
    struct Case {
        const char* what;
        std::vector<RelocEntry> entries;  // in address order
        std::vector<uint16_t> pages;
    };
    const std::vector<Case> cases = {
        {"the first entry fits page 0; the next is past its window and opens page 4",
         {Entry(0, 0x10A100, 0x100, 1), Entry(1, 0x112000, 0x10, 1)},
         {0, 4}},
        {"a project entry keeps the code page 4 although a fresh project page would be 3",
         {Entry(0, 0x112000, 0x10, 1), Entry(1, 0x113000, 0x100, 2)},
         {4, 4}},
        {"an end exactly at the window's end does not fit: the project page is computed anew",
         {Entry(0, 0x112000, 0x10, 1), Entry(1, 0x117F00, 0x100, 2)},
         {4, 3}},
        {"the strict end at 0x10FFF0 + 0x10 computes page 0 anew",
         {Entry(0, 0x10FFF0, 0x10, 1)},
         {0}},
        {"a fresh page is taken from the first byte even when the range crosses its group",
         {Entry(0, 0x11FF00, 0x200, 1), Entry(1, 0x120000, 0x10, 1)},
         {4, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetEntries(c.entries);
        ASSERT_EQ(AssignRelocPages(run), 0);
        for (size_t i = 0; i < c.pages.size(); ++i) EXPECT_EQ(run.relocs[i].page, c.pages[i]) << "entry " << i;
        ReleaseRun(run);
    }
}

TEST_F(RelocationTest, WrappedRangeGetsAFreshPageInsteadOfTheCarriedOne) {
    // Carried page 4 (project window 0x110000..0x117FFF); an entry at 0x117000 whose span wraps
    // round 32 bits would pass a 32-bit end test and keep page 4. It needs a page of its own.
    SetEntries({Entry(0, 0x112000, 0x10, 1), Entry(1, 0x117000, 0xFFFFFF00, 2)});
    ASSERT_EQ(AssignRelocPages(run), 0);
    EXPECT_EQ(run.relocs[0].page, 4);
    EXPECT_EQ(run.relocs[1].page, 3);  // fresh: 3 x (0x17000 / 0xC000)
    SetEntries({Entry(0, 0x122000, 0x10, 1), Entry(1, 0x128000, 0xFFFFF000, 2)});
    ASSERT_EQ(AssignRelocPages(run), 0);
    EXPECT_EQ(run.relocs[0].page, 8);
    EXPECT_EQ(run.relocs[1].page, 3 * (0x28000 / 0xC000));  // fresh project page 9, not 8
}

TEST_F(RelocationTest, FarPointersAreNormalisedAndStoredOffsetFirst) {
    EXPECT_EQ(FarPointer(run, 0, 0x10A123, 1), 0xDA120003u);
    EXPECT_EQ(FarPointer(run, 4, 0x112005, 1), 0xD2000005u);
    EXPECT_EQ(FarPointer(run, 4, 0x11300F, 2), 0xC300000Fu);  // project window base 0xC0000
    // A window base above segment 0xF000 wraps within 16 bits.
    run.codeWindowBase = 0xF8000;
    EXPECT_EQ(FarPointer(run, 0, 0x10A123, 1), (uint32_t(0xA12 + 0xF800) & 0xFFFF) << 16 | 3);

    // Through the whole path: one item pointing at linear 0x10A123 from a code segment.
    run.codeWindowBase = 0xD0000;
    Load({{0x40, 0x100000, 1, {{0x100, -1, 1, {{0x10, 0x123}}}}}, {0x1000, 0x10A000, 4, {}}});
    Relocate();
    std::vector<uint8_t> bytes(0x40, 0xAA);
    ASSERT_EQ(ApplyFixups(run, bytes.data(), run.segments[0]), 0);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 0x10, bytes.begin() + 0x14), (std::vector<uint8_t>{0x03, 0x00, 0x12, 0xDA}));
    EXPECT_EQ(bytes[0x0F], 0xAA);
    EXPECT_EQ(bytes[0x14], 0xAA);
}

TEST_F(RelocationTest, CollectedEntriesDescribeTheirRecordsAndReturnToRecordOrder) {
    // Segment 0 without fix-ups, segment 1 with three records in falling address order,
    // segment 2 (type 8: code window) the target of one of them, segment 3 none again.
    Load({{0x10, 0x100000, 1, {}},
          {0x40, 0x100010, 1,
           {{0x20, 0, 2, {{0x04, 0x30}, {0x08, 0x31}}},
            {0x08, 0x30, 3, {{0x10, 0x00}}},
            {0x10, -1, 0, {{0x20, 0x05}}}}},
          {0x100, 0x130000, 8, {}},
          {0x10, 0x140000, 2, {}}});
    ASSERT_EQ(AllocRelocTable(run), 0);
    ASSERT_EQ(CollectRelocs(run), 0);
    ASSERT_EQ(run.relocCount, 3u);
    EXPECT_EQ(run.segments[0].relocFirst, 0);
    EXPECT_EQ(run.segments[0].relocNumber, 0);
    EXPECT_EQ(run.segments[1].relocFirst, 0);
    EXPECT_EQ(run.segments[1].relocNumber, 3);
    EXPECT_EQ(run.segments[3].relocFirst, 3);
    EXPECT_EQ(run.segments[3].relocNumber, 0);

    const RelocEntry& a = run.relocs[0];
    EXPECT_EQ(a.index, 0);
    EXPECT_EQ(a.address, 0x130030u);  // the first item's target offset
    EXPECT_EQ(a.length, 0x20u);
    EXPECT_EQ(a.page, 2);  // the target segment until paged
    EXPECT_EQ(a.window, 1);
    EXPECT_EQ(run.relocs[1].address, 0x140000u);
    EXPECT_EQ(run.relocs[1].window, 2);
    EXPECT_EQ(run.relocs[2].address, 0x100005u);

    ASSERT_EQ(SortRelocsByAddress(run), 0);
    EXPECT_EQ(RelocInAddressOrder(run, 0).index, 2);
    EXPECT_EQ(RelocInAddressOrder(run, 1).index, 0);
    EXPECT_EQ(RelocInAddressOrder(run, 2).index, 1);
    ASSERT_EQ(AssignRelocPages(run), 0);
    ASSERT_EQ(SortRelocsByIndex(run), 0);
    for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(run.relocs[i].index, i);
    EXPECT_EQ(run.relocs[0].page, 12);  // fresh code page 4 x (0x30030 / 0x10000)
    EXPECT_EQ(run.relocs[1].page, 15);  // past page 12's project window: 3 x (0x40000 / 0xC000)
    EXPECT_EQ(run.relocs[2].page, 0);

    std::vector<uint8_t> bytes(0x40, 0);
    ASSERT_EQ(ApplyFixups(run, bytes.data(), run.segments[1]), 0);
    EXPECT_EQ(LoadU32(bytes.data() + 0x04), FarPointer(run, run.relocs[0].page, 0x130030, 1));
    EXPECT_EQ(LoadU32(bytes.data() + 0x08), FarPointer(run, run.relocs[0].page, 0x130031, 1));
    EXPECT_EQ(LoadU16(bytes.data() + 0x00), 12);
    EXPECT_EQ(LoadU32(bytes.data() + 0x10), FarPointer(run, 15, 0x140000, 2));
    EXPECT_EQ(LoadU16(bytes.data() + 0x30), 15);
    EXPECT_EQ(LoadU32(bytes.data() + 0x20), FarPointer(run, 0, 0x100005, 2));

    // Segments without fix-ups come out of ApplyFixups unchanged.
    std::vector<uint8_t> untouched(0x10, 0x5A);
    ASSERT_EQ(ApplyFixups(run, untouched.data(), run.segments[0]), 0);
    EXPECT_EQ(untouched, std::vector<uint8_t>(0x10, 0x5A));
}

TEST_F(RelocationTest, EqualAddressesSortByMakingOrder) {
    std::vector<RelocEntry> entries;
    for (uint16_t i = 0; i < 200; ++i) entries.push_back(Entry(uint16_t(199 - i), 0x110000 + (i % 3) * 0x10, 4, 1 + i % 2));
    SetEntries(entries);
    ASSERT_EQ(SortRelocsByAddress(run), 0);
    for (uint32_t i = 1; i < run.relocCount; ++i) {
        const RelocEntry& a = run.relocs[i - 1];
        const RelocEntry& b = run.relocs[i];
        ASSERT_TRUE(a.address < b.address || (a.address == b.address && a.index < b.index)) << i;
    }
    EXPECT_EQ(CompareRelocAddress(run.relocs[0], run.relocs[1]), -1);
    EXPECT_EQ(CompareRelocAddress(run.relocs[1], run.relocs[0]), 1);
    ASSERT_EQ(SortRelocsByIndex(run), 0);
    for (uint32_t i = 0; i < run.relocCount; ++i) ASSERT_EQ(run.relocs[i].index, i);

    // Indices that are not a permutation (never made so, but a table is outside input to the
    // sort) still come out in index order.
    SetEntries({Entry(3, 0x10, 1, 1), Entry(1, 0x20, 1, 1), Entry(3, 0x30, 1, 1), Entry(7, 0x40, 1, 1), Entry(0, 0x50, 1, 1)});
    ASSERT_EQ(SortRelocsByIndex(run), 0);
    std::vector<uint16_t> order;
    for (uint32_t i = 0; i < run.relocCount; ++i) order.push_back(run.relocs[i].index);
    EXPECT_EQ(order, (std::vector<uint16_t>{0, 1, 3, 3, 7}));
}

TEST_F(RelocationTest, AddressOrderOfSpreadTablesMatchesTheComparisonSort) {
    // Tables as the collect pass makes them whose addresses spread about as widely as they are
    // many (the usual case), with repeats, falling or crowded, and either side of the size at
    // which the insertion sort of a few entries gives way to the radix sort.
    struct Case {
        const char* what;
        uint32_t count;
        uint32_t spread;     // addresses drawn from [0x100000, 0x100000 + spread)
        uint32_t sameEvery;  // every sameEvery-th record repeats the address before it; 0: never
        bool falling;        // addresses fall with the making order instead of being random
    };
    const std::vector<Case> cases = {
        {"random over 1 MiB, 65,535 records", 65535, 0x100000, 0, false},
        {"random over 1 MiB with repeats", 20000, 0x100000, 3, false},
        {"falling addresses, each bucket reversed", 5000, 0x10000, 0, true},
        {"spread narrower than the count: many equal addresses", 5000, 600, 0, false},
        {"two records", 2, 0x100, 0, false},
        {"64 records with repeats", 64, 0x100, 2, false},
        {"64 records falling", 64, 0x1000, 0, true},
        {"65 records with repeats", 65, 0x100, 2, false},
        {"65 records falling", 65, 0x1000, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::mt19937 random(c.count);
        std::vector<SegmentShape> shapes = {{0x10, 0x100000, 1, {}}, {c.spread + 0x10, 0x100000, 2, {}}};
        uint32_t previous = 0;
        for (uint32_t i = 0; i < c.count; ++i) {
            uint32_t offset = c.falling ? c.spread - 1 - uint32_t(uint64_t(i) * c.spread / c.count) : random() % c.spread;
            if (c.sameEvery && i % c.sameEvery == 1) offset = previous;
            previous = offset;
            shapes[0].records.push_back({4, -1, 1, {{0, offset}}});
        }
        Load(shapes);
        ASSERT_EQ(AllocRelocTable(run), 0);
        ASSERT_EQ(CollectRelocs(run), 0);
        std::vector<RelocEntry> expected(run.relocs, run.relocs + run.relocCount);
        std::sort(expected.begin(), expected.end(),
                  [](const RelocEntry& a, const RelocEntry& b) { return CompareRelocAddress(a, b) < 0; });
        ASSERT_EQ(SortRelocsByAddress(run), 0);
        for (uint32_t k = 0; k < run.relocCount; ++k) {
            ASSERT_EQ(RelocInAddressOrder(run, k).index, expected[k].index) << "rank " << k;
        }
        ASSERT_EQ(AssignRelocPages(run), 0);
        ASSERT_EQ(SortRelocsByIndex(run), 0);
        for (uint32_t i = 0; i < run.relocCount; ++i) ASSERT_EQ(run.relocs[i].index, i);
        ReleaseRun(run);
    }
}

TEST_F(RelocationTest, TablesOfManyEqualAddressesSortByAddressThenIndexAndBack) {
    // 3,000 (and 40) records onto 20 addresses that differ in every part of the 32 bits, as the
    // collect pass makes them (rising indices), and the same table with its indices tampered with.
    const std::vector<uint32_t> bases = {0x00100000, 0x00100800, 0x12345678, 0xFFFFE000, 0x00300000};
    const std::vector<uint32_t> offsets = {0x7FF, 0, 0x800, 1};
    auto shapesOf = [&](uint32_t records) {
        std::vector<SegmentShape> shapes = {{0x10, 0x100000, 1, {}}};
        for (uint32_t base : bases) shapes.push_back({0x1000, base, 2, {}});
        for (uint32_t i = 0; i < records; ++i)
            shapes[0].records.push_back({4, -1, uint16_t(1 + (i * 3) % 5), {{0, offsets[(i / 5) % 4]}}});
        return shapes;
    };

    // Reference: address first, then index, by the comparison the sorts are defined by.
    auto sorted = [](std::vector<RelocEntry> v) {
        std::sort(v.begin(), v.end(), [](const RelocEntry& a, const RelocEntry& b) { return CompareRelocAddress(a, b) < 0; });
        return v;
    };
    auto table = [this] { return std::vector<RelocEntry>(run.relocs, run.relocs + run.relocCount); };
    auto inAddressOrder = [this] {
        std::vector<RelocEntry> v;
        for (uint32_t k = 0; k < run.relocCount; ++k) v.push_back(RelocInAddressOrder(run, k));
        return v;
    };
    auto same = [](const std::vector<RelocEntry>& a, const std::vector<RelocEntry>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(RelocEntry)) == 0;
    };
    for (uint32_t records : {3000u, 40u})
    for (int tamper : {0, 1, 2}) {
        SCOPED_TRACE(std::to_string(records) + " records, " +
                     (tamper == 0 ? "as collected" : tamper == 1 ? "indices that fall" : "an index twice"));
        Load(shapesOf(records));
        ASSERT_EQ(AllocRelocTable(run), 0);
        ASSERT_EQ(CollectRelocs(run), 0);
        ASSERT_EQ(run.relocCount, records);
        if (tamper == 1) {
            for (uint32_t i = 0; i < run.relocCount; ++i) run.relocs[i].index = uint16_t(records - 1 - i);
        }
        std::vector<RelocEntry> made = table();
        ASSERT_EQ(SortRelocsByAddress(run), 0);
        std::vector<RelocEntry> byAddress = inAddressOrder();
        EXPECT_TRUE(same(byAddress, sorted(made)));
        for (size_t i = 1; i < byAddress.size(); ++i) {
            const RelocEntry& a = byAddress[i - 1];
            const RelocEntry& b = byAddress[i];
            ASSERT_TRUE(a.address < b.address || (a.address == b.address && a.index < b.index)) << i;
        }
        EXPECT_EQ(byAddress.front().address, 0x00100000u);
        EXPECT_EQ(byAddress.back().address, 0xFFFFE800u);

        if (tamper == 2) run.relocs[10].index = run.relocs[11].index;
        std::vector<RelocEntry> before = table();
        ASSERT_EQ(SortRelocsByIndex(run), 0);
        std::vector<RelocEntry> byIndex = table();
        std::vector<RelocEntry> expected = before;
        std::stable_sort(expected.begin(), expected.end(), [](const RelocEntry& a, const RelocEntry& b) { return a.index < b.index; });
        if (tamper == 2) {
            // Equal indices have no order between them: only the indices are compared.
            for (size_t i = 0; i < byIndex.size(); ++i) ASSERT_EQ(byIndex[i].index, expected[i].index) << i;
        } else {
            EXPECT_TRUE(same(byIndex, expected));
        }
        if (tamper == 0) {
            EXPECT_TRUE(same(byIndex, made));  // the making order again, field by field
        }
        ReleaseRun(run);
    }
}

TEST_F(RelocationTest, OneAddressThroughoutKeepsTheMakingOrderAndStillChecksTheIndices) {
    // More records than the insertion sort takes, all onto one address: no radix pass moves a
    // position, yet a table whose indices are not its positions must still come out by index.
    for (bool tampered : {false, true}) {
        SCOPED_TRACE(tampered ? "indices that fall" : "as collected");
        std::vector<SegmentShape> shapes = {{0x10, 0x100000, 1, {}}, {0x1000, 0x12345678, 2, {}}};
        for (uint32_t i = 0; i < 100; ++i) shapes[0].records.push_back({4, -1, 1, {{0, 0x7FF}}});
        Load(shapes);
        ASSERT_EQ(AllocRelocTable(run), 0);
        ASSERT_EQ(CollectRelocs(run), 0);
        ASSERT_EQ(run.relocCount, 100u);
        if (tampered) {
            for (uint32_t i = 0; i < run.relocCount; ++i) run.relocs[i].index = uint16_t(99 - i);
        }
        ASSERT_EQ(SortRelocsByAddress(run), 0);
        for (uint32_t k = 0; k < run.relocCount; ++k) {
            ASSERT_EQ(RelocInAddressOrder(run, k).index, k) << "rank " << k;
            ASSERT_EQ(RelocInAddressOrder(run, k).address, 0x12345678u + 0x7FF) << "rank " << k;
        }
        ReleaseRun(run);
    }
}

TEST_F(RelocationTest, PageNumbersAndPointersStayInsideTheSegment) {
    const uint32_t size = 0x20;
    struct Case {
        const char* what;
        Record record;
        Pair failure;  // (0, 0): patched
    };
    const std::vector<Case> cases = {
        {"page number in the last two bytes", {8, int32_t(size - 2), 1, {{0, 0}}}, {0, 0}},
        {"page number one byte too far", {8, int32_t(size - 1), 1, {{0, 0}}}, {42, 86}},
        {"page offset near 4 GiB wraps in 32 bits", {8, int32_t(0xFFFFFFFE), 1, {{0, 0}}}, {42, 86}},
        {"pointer in the last four bytes", {8, -1, 1, {{size - 4, 0}}}, {0, 0}},
        {"pointer one byte too far", {8, -1, 1, {{size - 3, 0}}}, {42, 88}},
        {"pointer offset near 4 GiB wraps in 32 bits", {8, -1, 1, {{0xFFFFFFFD, 0}}}, {42, 88}},
        {"target offset at the target's size", {8, -1, 1, {{0, 0x100}}}, {42, 87}},
        {"target offset at the target's last byte", {8, -1, 1, {{0, 0xFF}}}, {0, 0}},
        {"pointer and target both out: the target is named", {8, -1, 1, {{size - 3, 0x100}}}, {42, 87}},
        // Records of several items walk their items in a loop of their own.
        {"second of two pointers in the last four bytes", {8, -1, 1, {{0, 0}, {size - 4, 0xFF}}}, {0, 0}},
        {"second of two pointers one byte too far", {8, -1, 1, {{0, 0}, {size - 3, 0}}}, {42, 88}},
        {"second of two target offsets at the target's size", {8, -1, 1, {{0, 0}, {4, 0x100}}}, {42, 87}},
        {"second of two with pointer and target out", {8, -1, 1, {{0, 0}, {size - 3, 0x100}}}, {42, 87}},
        {"first of three pointers one byte too far", {8, -1, 1, {{size - 3, 0}, {0, 0}, {4, 0}}}, {42, 88}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Load({{size, 0x100000, 1, {c.record}}, {0x100, 0x104000, 1, {}}});
        Relocate();
        std::vector<uint8_t> bytes(size, 0);
        int result = ApplyFixups(run, bytes.data(), run.segments[0]);
        EXPECT_EQ(result, c.failure.first ? 1 : 0);
        std::vector<Pair> expected;
        if (c.failure.first) expected.push_back(c.failure);
        EXPECT_EQ(QueuedPairs(run), expected);
        ClearErrors(run);
        ReleaseRun(run);
    }
}

TEST_F(RelocationTest, PageNumberOnlyWhenAskedForAndPointersAlways) {
    // Record 0 stores no page number but pointers under page 4; record 1 has no items and stores
    // only its page number, which (having no first item) is that of the target's first byte.
    Load({{0x20, 0x100000, 1,
           {{0x10, -1, 1, {{0x00, 0x2000}}},
            {0x10, 0x08, 1, {}, 0}}},
          {0x4000, 0x110000, 1, {}}});
    Relocate();
    std::vector<uint8_t> bytes(0x20, 0xCC);
    ASSERT_EQ(ApplyFixups(run, bytes.data(), run.segments[0]), 0);
    EXPECT_EQ(LoadU32(bytes.data()), FarPointer(run, 3, 0x112000, 2));
    EXPECT_EQ(run.relocs[1].address, 0x110000u);
    EXPECT_EQ(LoadU16(bytes.data() + 8), run.relocs[1].page);
    std::vector<uint8_t> expected(0x20, 0xCC);
    StoreU32(expected.data(), FarPointer(run, 3, 0x112000, 2));
    StoreU16(expected.data() + 8, run.relocs[1].page);
    EXPECT_EQ(bytes, expected);  // nothing else touched
}

TEST_F(RelocationTest, BrokenTablesAreRefusedBeforeAnythingPastThemIsRead) {
    struct Case {
        const char* what;
        std::vector<SegmentShape> segments;
        std::vector<uint8_t> table;  // empty: built from the segments' records
        int64_t firstFixupSize;      // -1: as built
        std::vector<Pair> queue;
    };
    std::vector<uint8_t> huge;
    AppendRecord(huge, {4, -1, 0, {{0, 0}}, 0x20000000});  // 8 x itemCount wraps to 0 in 32 bits
    std::vector<uint8_t> cut;
    AppendRecord(cut, {4, -1, 0, {{0, 0}}});
    cut.resize(cut.size() + 7);  // a head without its last bytes
    std::vector<uint8_t> longRecord;
    AppendRecord(longRecord, {4, -1, 0, {{0, 0}}, 3});
    const std::vector<Case> cases = {
        {"an item count that wraps round", {{0x10, 0x100000, 1, {}}}, huge, -1, {{25, 75}}},
        {"a record head cut off at the end", {{0x10, 0x100000, 1, {}}}, cut, -1, {{25, 75}}},
        {"items past the end of the table", {{0x10, 0x100000, 1, {}}}, longRecord, -1, {{25, 75}}},
        {"a record running past its segment's range",
         {{0x10, 0x100000, 1, {{4, -1, 0, {{0, 0}, {4, 0}}}}}, {0x10, 0x100010, 1, {{4, -1, 0, {{0, 0}}}}}},
         {}, 16 + 8, {{26, 73}, {49, 53}}},
        {"a target segment outside the table",
         {{0x10, 0x100000, 1, {{4, -1, 7, {{0, 0}}}}}}, {}, -1, {{26, 85}, {49, 53}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Load(c.segments, c.table);
        if (c.firstFixupSize >= 0) {
            run.segments[0].fixupSize = uint32_t(c.firstFixupSize);
            run.segments[1].fixupOffset = uint32_t(c.firstFixupSize);
            run.segments[1].fixupSize = run.fixupDataSize - uint32_t(c.firstFixupSize);
        }
        if (AllocRelocTable(run) == 0) {
            EXPECT_EQ(CollectRelocs(run), 1);
        }
        EXPECT_EQ(QueuedPairs(run), c.queue);
        ClearErrors(run);
        ReleaseRun(run);
    }
}

TEST_F(RelocationTest, ApplyRefusesRecordsOutsideItsRangeOrTable) {
    Load({{0x20, 0x100000, 1, {{4, -1, 1, {{0, 0}}}}}, {0x10, 0x104000, 1, {}}});
    Relocate();
    std::vector<uint8_t> bytes(0x20, 0);
    StoreU16(run.fixupData + 8, 9);  // the target segment changed after collecting
    EXPECT_EQ(ApplyFixups(run, bytes.data(), run.segments[0]), 1);
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{42, 85}}));
    ClearErrors(run);
    StoreU16(run.fixupData + 8, 1);
    StoreU32(run.fixupData + 12, 0x7FFFFFFF);  // items beyond the segment's range
    EXPECT_EQ(ApplyFixups(run, bytes.data(), run.segments[0]), 1);
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{42, 73}}));
    ClearErrors(run);
    Segment stray = run.segments[0];
    stray.relocFirst = 1;  // entries the table does not hold
    EXPECT_EQ(ApplyFixups(run, bytes.data(), stray), 1);
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{42, 62}}));
}

TEST_F(RelocationTest, RelocationTableLimitsAndFailures) {
    // 65,535 records are the most that 16-bit entry numbers can count; one more is refused.
    for (uint32_t records : {0xFFFFu, 0x10000u}) {
        SCOPED_TRACE(records);
        std::vector<uint8_t> table;
        table.reserve(records * 16);
        for (uint32_t i = 0; i < records; ++i) AppendRecord(table, {1, -1, 0, {}, 0});
        Load({{0x10, 0x100000, 1, {}}}, table);
        if (records == 0xFFFF) {
            ASSERT_EQ(AllocRelocTable(run), 0);
            EXPECT_EQ(run.relocCapacity, 0xFFFFu);
            ASSERT_EQ(CollectRelocs(run), 0);
            EXPECT_EQ(run.relocCount, 0xFFFFu);
            EXPECT_EQ(run.segments[0].relocNumber, 0xFFFF);
            ASSERT_EQ(SortRelocsByAddress(run), 0);
            ASSERT_EQ(SortRelocsByIndex(run), 0);
            for (uint32_t i = 0; i < run.relocCount; ++i) ASSERT_EQ(run.relocs[i].index, i);
        } else {
            EXPECT_EQ(AllocRelocTable(run), 1);
            EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{25, 95}}));
            EXPECT_EQ(MessageNumber(PackError(25, 95)), 6000);
            EXPECT_EQ(run.relocsHandle, nullptr);
        }
        ClearErrors(run);
        ReleaseRun(run);
    }

    run.fixupData = nullptr;  // no fix-up table loaded
    EXPECT_EQ(AllocRelocTable(run), 1);
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{25, 62}}));
    ClearErrors(run);

    for (auto [op, pair] : {std::pair{PlatformOp::Alloc, Pair{25, 60}}, std::pair{PlatformOp::Lock, Pair{25, 61}}}) {
        Load({{0x10, 0x100000, 1, {{4, -1, 0, {{0, 0}}}}}});
        PlatformFaultReset();
        PlatformFaultArm({op, 1, false});
        EXPECT_EQ(AllocRelocTable(run), 1);
        EXPECT_EQ(QueuedPairs(run), std::vector<Pair>{pair});
        PlatformFaultReset();
        ClearErrors(run);
        ReleaseRun(run);
    }

    // Without a table the sorts and the page pass fail quietly; their callers report it.
    EXPECT_EQ(SortRelocsByAddress(run), 1);
    EXPECT_EQ(AssignRelocPages(run), 1);
    EXPECT_EQ(SortRelocsByIndex(run), 1);
    EXPECT_TRUE(QueuedPairs(run).empty());
    EXPECT_EQ(MessageNumber(PackError(25, 75)), 6001);
    EXPECT_EQ(MessageNumber(PackError(26, 73)), 6001);
}

TEST_F(RelocationTest, AnEmptyWindowGroupIsRefusedOnlyWhenAPageMustBeComputed) {
    run.codePagesPerWindow = 0;
    SetEntries({Entry(0, 0x10A100, 0x100, 1)});  // fits page 0: no division needed
    EXPECT_EQ(AssignRelocPages(run), 0);
    EXPECT_EQ(run.relocs[0].page, 0);
    SetEntries({Entry(0, 0x10A100, 0x100, 2), Entry(1, 0x112000, 0x10, 1)});
    EXPECT_EQ(AssignRelocPages(run), 1);
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{30, 96}}));
    ClearErrors(run);
    run.codePagesPerWindow = 4;
    run.bankSize = 0x40000000;  // 4 x bank size wraps to 0
    SetEntries({Entry(0, 0x112000, 0x10, 1)});
    run.codeWindowSize = 0;
    EXPECT_EQ(AssignRelocPages(run), 1);
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{30, 96}}));
}

}  // namespace
