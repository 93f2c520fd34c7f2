// Address assignment: header places at the start of a storage area, the granularity search and
// the load addresses it leads to, and the storage places of the remaining sections with the
// alignment halved until they fit.
#include "placement.h"

#include <vector>

#include "driver.h"
#include "errors.h"
#include "geometry.h"
#include "host_fixture.h"
#include "platform.h"
#include "sections.h"

namespace {
constexpr uint32_t KiB = 1024;

// The entries a failing row expects, none for a row that succeeds.
std::vector<Pair> UnlessFits(bool fits, std::vector<Pair> pairs) { return fits ? std::vector<Pair>{} : pairs; }

class Placement : public LocatorTest {
protected:
    void SetUp() override {
        LocatorTest::SetUp();
        ASSERT_EQ(AllocSectionTable(run), 0);
        run.bankBase = kBankBase;
        run.memoryLimit = 0x100000;
        run.area4Size = 0x80000;
        run.area8Size = 0x40000;
        run.area4Align = run.area8Align = 16;
        run.targetArea = kArea4;
    }
    void TearDown() override {
        ReleaseRun(run);
        LocatorTest::TearDown();
    }

public:
    // The next free slot as a section without segments.
    SectionRecord& Add(uint8_t type, uint32_t size = 0, uint32_t awsSize = 0) {
        SectionRecord* s = LookupSection(run, kFreeSlot);
        *s = SectionRecord{};
        s->type = type;
        s->size = size;
        s->awsSize = awsSize;
        s->firstSegment = -1;
        return *s;
    }

    // A section over the next segments of the given sizes, which are appended to the array.
    SectionRecord& AddWithSegments(uint8_t type, const std::vector<uint32_t>& sizes, uint32_t awsSize = 0) {
        SectionRecord& s = Add(type, 0, awsSize);
        s.firstSegment = int16_t(segmentSizes.size());
        for (uint32_t size : sizes) {
            segmentSizes.push_back(size);
            s.size += size;
        }
        s.lastSegment = int16_t(segmentSizes.size() - 1);
        return s;
    }

    // Makes the segment array from the sizes collected by AddWithSegments.
    void MakeSegments() {
        run.segmentsHandle = PlatformAlloc(uint32_t(segmentSizes.size() + 1) * sizeof(Segment));
        run.segments = static_cast<Segment*>(PlatformLock(run.segmentsHandle));
        ASSERT_NE(run.segments, nullptr);
        for (size_t i = 0; i < segmentSizes.size(); ++i) run.segments[i].size = segmentSizes[i];
        run.segmentCount = uint32_t(segmentSizes.size());
    }

    // Back to an empty table between the rows of a test.
    void Reset() {
        ClearErrors(run);
        ReleaseRun(run);
        segmentSizes.clear();
        ASSERT_EQ(AllocSectionTable(run), 0);
    }

    std::vector<uint32_t> Offsets(int from) const {
        std::vector<uint32_t> offsets;
        for (int i = from; i < SectionCount(run); ++i) offsets.push_back(+run.sections[i].areaOffset);
        return offsets;
    }
    std::vector<uint16_t> Areas(int from) const {
        std::vector<uint16_t> areas;
        for (int i = from; i < SectionCount(run); ++i) areas.push_back(+run.sections[i].area);
        return areas;
    }

    std::vector<uint32_t> segmentSizes;
};

// BP-INFO (100 stored bytes) and FW-INFO (200) from offset 18: 88 and 258, the end 458 rounded
// to 256 is 512, which must stay below the area's size.
TEST_F(Placement, PlaceHeadersInOneAreaNeedsTheRoundedEndBelowTheSize) {
    struct Row {
        uint16_t area;
        uint32_t size;
        std::vector<Pair> pairs;
    } rows[] = {
        {kArea4, 0x10000, {}},
        {kArea8, 0x10000, {}},
        {kArea4, 513, {}},
        {kArea4, 512, {{46, 99}, {20, 54}}},
        {kArea8, 512, {{46, 100}, {20, 54}}},
    };
    for (const Row& row : rows) {
        Reset();
        Add(11, 0, 100);
        Add(9, 0, 200);
        run.targetArea = row.area;
        run.area4Align = run.area8Align = 256;
        run.area4Size = run.area8Size = row.size;
        run.area4Used = run.area8Used = 7;
        EXPECT_EQ(PlaceHeaders(run), row.pairs.empty() ? 0 : 1) << row.area << " " << row.size;
        EXPECT_EQ(QueuedPairs(run), row.pairs);
        EXPECT_EQ(Offsets(0), (std::vector<uint32_t>{88, 258}));
        EXPECT_EQ(Areas(0), (std::vector<uint16_t>{row.area, row.area}));
        uint32_t expected = row.pairs.empty() ? 512 : 7;
        EXPECT_EQ(+row.area == kArea4 ? run.area4Used : run.area8Used, expected);
        EXPECT_EQ(+row.area == kArea4 ? run.area8Used : run.area4Used, 7u);
    }
}

// Packing follows the types 11, 9, 10, 5 whatever the slots, and takes only the first section of
// each type. A section opened by a type-10 segment is the first of its type (no type-10 info
// block is ever read), so it is packed as a header.
TEST_F(Placement, PlaceHeadersTakesTheFirstOfEachHeaderTypeInItsOrder) {
    SectionRecord& lead = Add(5, 0, 50);
    SectionRecord& bp = Add(11, 0, 100);
    SectionRecord& opened10 = AddWithSegments(10, {0x30}, 30);
    SectionRecord& fw = Add(9, 0, 200);
    SectionRecord& secondLead = Add(5, 0, 70);
    ASSERT_EQ(PlaceHeaders(run), 0);
    EXPECT_EQ(+bp.areaOffset, 88u);
    EXPECT_EQ(+fw.areaOffset, 258u);
    EXPECT_EQ(+opened10.areaOffset, 528u);
    EXPECT_EQ(+opened10.area, kArea4);
    EXPECT_EQ(+lead.areaOffset, 628u);
    EXPECT_EQ(+secondLead.areaOffset, 0u);
    EXPECT_EQ(+secondLead.area, 0);
    EXPECT_EQ(run.area4Used, 688u);  // 678 rounded to 16
}

// Both areas: the headers go to area 8 and area 4 keeps only its area header. The unrounded end
// (458) is tested and may equal the size; the end is rounded to at least 16.
TEST_F(Placement, PlaceHeadersInBothAreasUsesArea8) {
    struct Row {
        uint32_t area8Align, area8Size;
        uint32_t area8Used;
        std::vector<Pair> pairs;
    } rows[] = {
        {4, 0x10000, 464, {}},
        {16, 0x10000, 464, {}},
        {256, 0x10000, 512, {}},
        {16, 458, 464, {}},
        {16, 457, 0, {{47, 47}, {20, 55}}},
    };
    for (const Row& row : rows) {
        Reset();
        Add(11, 0, 100);
        Add(9, 0, 200);
        run.targetArea = kBothAreas;
        run.area4Align = 256;
        run.area8Align = row.area8Align;
        run.area8Size = row.area8Size;
        run.area4Used = run.area8Used = 0;
        EXPECT_EQ(PlaceHeaders(run), row.pairs.empty() ? 0 : 1) << row.area8Align << " " << row.area8Size;
        EXPECT_EQ(QueuedPairs(run), row.pairs);
        EXPECT_EQ(Offsets(0), (std::vector<uint32_t>{88, 258}));
        EXPECT_EQ(Areas(0), (std::vector<uint16_t>{kArea8, kArea8}));
        EXPECT_EQ(run.area8Used, row.area8Used);
        EXPECT_EQ(run.area4Used, row.pairs.empty() ? kAreaHeaderBytes : 0u);
    }
}

// The stored sizes of the info blocks come from the store: a sum beyond 32 bits does not fit,
// where it used to wrap to a small end and place FW-INFO at a wrapped offset. The largest stored
// size whose end still fits is placed as before.
TEST_F(Placement, PlaceHeadersRefusesStoredSizesWhoseSumPasses32Bits) {
    const struct Row {
        uint16_t area;
        uint32_t bpAwsSize;
        std::vector<Pair> pairs;
    } rows[] = {
        // The end is 18 + 70 + size + 70 + 200 = size + 0x166: here beyond 32 bits.
        {kArea4, 0xFFFFFFF0, {{46, 99}, {20, 54}}},
        {kArea8, 0xFFFFFFF0, {{46, 100}, {20, 54}}},
        {kBothAreas, 0xFFFFFFF0, {{47, 47}, {20, 55}}},
        {kArea4, 0xFFFFFE9A, {{46, 99}, {20, 54}}},  // the end is exactly 2^32, which wrapped to 0
        // The largest sizes that fit: the rounded end just below area 4, the end equal to area 8.
        {kArea4, 0xFFFFFEF0 - 0x166, {}},
        {kArea4, 0xFFFFFEF0 - 0x166 + 1, {{46, 99}, {20, 54}}},
        {kBothAreas, 0xFFFFFF00 - 0x166, {}},
        {kBothAreas, 0xFFFFFF00 - 0x166 + 1, {{47, 47}, {20, 55}}},
    };
    for (const Row& row : rows) {
        Reset();
        Add(11, 0, row.bpAwsSize);
        Add(9, 0, 200);
        run.targetArea = row.area;
        run.area4Size = run.area8Size = 0xFFFFFF00;
        EXPECT_EQ(PlaceHeaders(run), row.pairs.empty() ? 0 : 1) << row.area << " " << std::hex << row.bpAwsSize;
        EXPECT_EQ(QueuedPairs(run), row.pairs) << row.area << " " << std::hex << row.bpAwsSize;
        if (row.pairs.empty()) {
            EXPECT_EQ(Offsets(0), (std::vector<uint32_t>{88, 88 + row.bpAwsSize + 70}));
        }
    }
}

TEST_F(Placement, PlaceHeadersRefusesAnyOtherTargetArea) {
    Add(11, 0, 100);
    for (uint16_t area : {0, 2, 6, 16}) {
        ClearErrors(run);
        run.targetArea = area;
        EXPECT_EQ(PlaceHeaders(run), 1) << area;
        EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{20, 24}})) << area;
        EXPECT_EQ(run.sections[0].areaOffset, 0u);
    }
}

// A type-1 section of 36 KiB and a type-2 section of 256 bytes; the info blocks and the lead
// before the type-1 section are not counted, however large.
TEST_F(Placement, ChooseGranularityTakesTheLargestUnitThatFits) {
    struct Row {
        uint32_t memoryLimit;
        int search;  // what SearchGranularity gives
        uint32_t type2Address;
    } rows[] = {
        {128 * KiB, 0x8000, kBankBase + 0x10000},     // 64 + 32 KiB
        {40 * KiB, 0x1000, kBankBase + 0x9000},       // 64+32, 48+16, 40+8 fail; 36+4 fits
        {36 * KiB + 256, 0x100, kBankBase + 0x9000},  // down to 256 bytes, just fitting
        {36 * KiB + 255, -1, 0},                      // short by one byte even at 16
    };
    for (const Row& row : rows) {
        Reset();
        SectionRecord& bp = Add(11, 0x80000, 100);
        bp.address = 0xABCDE;
        Add(9, 0x80000, 100);
        SectionRecord& lead = AddWithSegments(5, {0x40000});
        lead.address = kBankBase;
        SectionRecord& type1 = AddWithSegments(1, {36 * KiB});
        SectionRecord& type2 = AddWithSegments(2, {256});
        MakeSegments();
        run.memoryLimit = row.memoryLimit;
        run.granularity = 0;
        EXPECT_EQ(SearchGranularity(run, kFirstGranularity), row.search) << row.memoryLimit;
        const bool fits = row.search > 0;
        EXPECT_EQ(ChooseGranularity(run), fits ? 0 : 1);
        EXPECT_EQ(QueuedPairs(run), UnlessFits(fits, {{14, 48}}));
        EXPECT_EQ(run.granularity, fits ? uint32_t(row.search) : 0u);
        EXPECT_EQ(+type1.address, fits ? kBankBase : 0u);
        EXPECT_EQ(+type2.address, row.type2Address);
        EXPECT_EQ(+bp.address, 0xABCDEu);
        EXPECT_EQ(+lead.address, kBankBase);
    }
}

// Every type-1 section starts at bankBase and the running address continues after the later
// one, not after the larger one.
TEST_F(Placement, TypeOneSectionsAllStartAtBankBase) {
    SectionRecord& big = AddWithSegments(1, {0x9000});
    SectionRecord& small = AddWithSegments(1, {0x1000});
    SectionRecord& next = AddWithSegments(2, {0x100});
    MakeSegments();
    ASSERT_EQ(ChooseGranularity(run), 0);
    EXPECT_EQ(run.granularity, 0x8000u);
    EXPECT_EQ(+big.address, kBankBase);
    EXPECT_EQ(+small.address, kBankBase);
    EXPECT_EQ(+next.address, kBankBase + 0x8000);
}

TEST_F(Placement, ChooseGranularityFailures) {
    struct Row {
        const char* what;
        void (*build)(Placement&);
        std::vector<Pair> pairs;
    } rows[] = {
        {"empty table", [](Placement&) {}, {{16, 9}}},
        {"no type-1 section", [](Placement& t) { t.AddWithSegments(2, {16}); }, {{16, 8}}},
        {"a lead part before any lead",
         [](Placement& t) {
             t.AddWithSegments(1, {16});
             t.AddWithSegments(7, {16});
         },
         {{17, 24}, {14, 49}}},
        {"a segment index past the array",
         [](Placement& t) { t.AddWithSegments(1, {16}).lastSegment = 1; },
         {{18, 39}, {17, 52}, {14, 49}}},
    };
    for (const Row& row : rows) {
        Reset();
        row.build(*this);
        MakeSegments();
        EXPECT_EQ(ChooseGranularity(run), 1) << row.what;
        EXPECT_EQ(QueuedPairs(run), row.pairs) << row.what;
    }
}

// The whole placement of a sorted table: headers first, then load addresses, then storage
// places. The sections opened by a type-9 and a type-10 segment keep address 0 and get their
// segments laid out from 0; the type-9 one is not the first of its type, so it gets no storage
// place, while the type-10 one is packed as a header.
TEST_F(Placement, PlacesASortedTableEndToEnd) {
    run.area4Align = 256;
    run.area4Size = 0x10000;
    run.memoryLimit = 0x40000;
    SectionRecord& bp = Add(11, 100, 100);
    bp.address = 0x5000;
    SectionRecord& fw = Add(9, 200, 200);
    fw.address = 0x6000;
    SectionRecord& opened9 = AddWithSegments(9, {0x41, 0x20});
    SectionRecord& opened10 = AddWithSegments(10, {0x30}, 30);
    SectionRecord& lead = AddWithSegments(5, {0x300}, 50);
    lead.address = kBankBase;
    SectionRecord& type1 = AddWithSegments(1, {0x305, 0x200}, 400);
    SectionRecord& type2 = AddWithSegments(2, {0x100}, 100);
    SectionRecord& type4 = AddWithSegments(4, {0x80}, 50);
    SectionRecord& type3 = AddWithSegments(3, {0x10}, 20);
    MakeSegments();

    ASSERT_EQ(PlaceHeaders(run), 0);
    EXPECT_EQ(Offsets(0), (std::vector<uint32_t>{88, 258, 0, 528, 628, 0, 0, 0, 0}));
    EXPECT_EQ(run.area4Used, 768u);

    ASSERT_EQ(ChooseGranularity(run), 0);
    EXPECT_EQ(run.granularity, 0x8000u);
    EXPECT_EQ(+bp.address, 0x5000u);
    EXPECT_EQ(+fw.address, 0x6000u);
    EXPECT_EQ(+opened9.address, 0u);
    EXPECT_EQ(+opened10.address, 0u);
    EXPECT_EQ(+type1.address, kBankBase);
    EXPECT_EQ(+type2.address, kBankBase + 0x8000);
    EXPECT_EQ(+type4.address, kBankBase + 0x10000);
    EXPECT_EQ(+type3.address, kBankBase + 0x18000);
    std::vector<uint32_t> segmentAddresses;
    for (uint32_t i = 0; i < run.segmentCount; ++i) segmentAddresses.push_back(run.segments[i].address);
    EXPECT_EQ(segmentAddresses, (std::vector<uint32_t>{0, 0x41, 0, kBankBase, kBankBase, kBankBase + 0x305,
                                                       kBankBase + 0x8000, kBankBase + 0x10000, kBankBase + 0x18000}));

    ASSERT_EQ(AssignAddresses(run), 0);
    EXPECT_TRUE(QueuedPairs(run).empty());
    EXPECT_EQ(Offsets(0), (std::vector<uint32_t>{88, 258, 0, 528, 628, 838, 1350, 1606, 1862}));
    EXPECT_EQ(Areas(0), (std::vector<uint16_t>{4, 4, 0, 4, 4, 4, 4, 4, 4}));
    EXPECT_EQ(run.area4Used, 768u);
}

// One area, alignment 0x200, from area8Used 0x200: spans of 0x110, 0x90 and 0x50 end at 0x650,
// 0x550, 0x4D0 and 0x450 with the units 0x200, 0x100, 0x80 and 0x40. Each attempt starts again
// from area8Used, so the offsets are those of the unit that first fits.
TEST_F(Placement, AssignAddressesHalvesTheAlignmentUntilTheSectionsFit) {
    struct Row {
        uint32_t area8Size;
        std::vector<uint32_t> offsets;
    } rows[] = {
        {0x650, {0x246, 0x446, 0x646}},  // 0x200 fits
        {0x4D0, {0x246, 0x3C6, 0x4C6}},  // 0x80
        {0x450, {0x246, 0x386, 0x446}},  // 0x40
        {0x44F, {0x246, 0x366, 0x406}},  // 0x20
        {0x3EF, {}},                     // not even 16
    };
    for (const Row& row : rows) {
        Reset();
        Add(11, 0, 100);
        AddWithSegments(1, {16}, 0x110 - kSectionHeaderBytes);
        AddWithSegments(2, {16}, 0x90 - kSectionHeaderBytes);
        AddWithSegments(4, {16}, 0x50 - kSectionHeaderBytes);
        run.targetArea = kArea8;
        run.area8Align = 0x200;
        run.area8Used = 0x200;
        run.area8Size = row.area8Size;
        const bool fits = !row.offsets.empty();
        EXPECT_EQ(AssignAddresses(run), fits ? 0 : 1) << std::hex << row.area8Size;
        EXPECT_EQ(QueuedPairs(run), UnlessFits(fits, {{43, 47}, {21, 56}}));
        if (fits) {
            EXPECT_EQ(Offsets(1), row.offsets) << std::hex << row.area8Size;
            EXPECT_EQ(Areas(1), (std::vector<uint16_t>{8, 8, 8}));
        }
        EXPECT_EQ(run.sections[0].areaOffset, 0u);  // headers are not this step's
        EXPECT_EQ(run.area8Used, 0x200u);
    }
}

// An alignment of 24 is tried as 24 and as 12; 12 is not above 16, so no third attempt follows
// (with 6 the last row would fit).
TEST_F(Placement, AlignmentOf24IsHalvedOnce) {
    struct Row {
        uint32_t area4Size;
        std::vector<uint32_t> offsets;
    } rows[] = {
        {195, {94, 190}},
        {194, {94, 178}},
        {182, {}},
    };
    for (const Row& row : rows) {
        Reset();
        AddWithSegments(1, {16}, 5);
        AddWithSegments(2, {16}, 5);
        run.area4Align = 24;
        run.area4Used = 24;
        run.area4Size = row.area4Size;
        const bool fits = !row.offsets.empty();
        EXPECT_EQ(AssignAddresses(run), fits ? 0 : 1) << row.area4Size;
        EXPECT_EQ(QueuedPairs(run), UnlessFits(fits, {{43, 47}, {21, 56}}));
        if (fits) {
            EXPECT_EQ(Offsets(0), row.offsets) << row.area4Size;
        }
    }
}

// Both areas, area 8 nearly full: the large section goes to area 4 at RoundUp(18, 16) + 70,
// the small one after it still fits into area 8, the last one no longer does.
TEST_F(Placement, BothAreasPreferArea8WithoutClosingIt) {
    run.targetArea = kBothAreas;
    run.area4Used = kAreaHeaderBytes;
    run.area8Used = 464;
    run.area8Size = 464 + 200;
    AddWithSegments(1, {16}, 1000);
    AddWithSegments(2, {16}, 100);
    AddWithSegments(4, {16}, 10);
    ASSERT_EQ(AssignAddresses(run), 0);
    EXPECT_EQ(Offsets(0), (std::vector<uint32_t>{102, 534, 1174}));
    EXPECT_EQ(Areas(0), (std::vector<uint16_t>{4, 8, 4}));
    EXPECT_EQ(run.area4Used, kAreaHeaderBytes);
    EXPECT_EQ(run.area8Used, 464u);
}

// Both areas halve each unit that is above 16 and stop when neither is. Two sections of span 100.
TEST_F(Placement, BothAreasHalveEachUnitAboveTheFloor) {
    struct Row {
        const char* what;
        uint32_t area4Align, area8Align, area4Size, area8Size;
        std::vector<uint32_t> offsets;
        std::vector<uint16_t> areas;
    } rows[] = {
        {"area 4 at 64", 64, 16, 292, 0, {134, 262}, {4, 4}},
        {"area 4 at 32", 64, 16, 260, 0, {102, 230}, {4, 4}},
        {"area 4 at 16", 64, 16, 244, 0, {102, 214}, {4, 4}},
        {"area 8 at 32 while area 4 stays at 16", 16, 64, 0, 708, {550, 678}, {8, 8}},
        {"nothing fits at 16", 64, 64, 243, 500, {}, {}},
    };
    for (const Row& row : rows) {
        Reset();
        AddWithSegments(1, {16}, 30);
        AddWithSegments(2, {16}, 30);
        run.targetArea = kBothAreas;
        run.area4Align = row.area4Align;
        run.area8Align = row.area8Align;
        run.area4Size = row.area4Size;
        run.area8Size = row.area8Size;
        run.area4Used = kAreaHeaderBytes;
        run.area8Used = 464;
        const bool fits = !row.offsets.empty();
        EXPECT_EQ(AssignAddresses(run), fits ? 0 : 1) << row.what;
        EXPECT_EQ(QueuedPairs(run), UnlessFits(fits, {{44, 47}, {21, 57}})) << row.what;
        if (fits) {
            EXPECT_EQ(Offsets(0), row.offsets) << row.what;
            EXPECT_EQ(Areas(0), row.areas) << row.what;
        }
    }
}

// Alignment tests are signed: a unit with the top bit set is below the floor, so it is neither
// halved nor used to round the header end.
TEST_F(Placement, AlignmentWithTheTopBitSetCountsAsBelowTheFloor) {
    Add(11, 0, 100);
    run.targetArea = kBothAreas;
    run.area8Align = 0x80000000;
    ASSERT_EQ(PlaceHeaders(run), 0);
    EXPECT_EQ(run.area8Used, 192u);  // 188 rounded to 16

    AddWithSegments(1, {16}, 30);
    run.area4Align = 0x80000000;
    EXPECT_EQ(AssignAddresses(run), 1);  // no halving: the first attempt, rounded to 2^31, is the last
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{44, 47}, {21, 57}}));
}
}  // namespace
