// Bank grouping: which segments join the section opened before them, how the group unit grows
// until the sections fit the target, and where growing ends with an area overflow.
#include "grouping.h"

#include <vector>

#include "driver.h"
#include "errors.h"
#include "host_fixture.h"
#include "platform.h"
#include "sections.h"

namespace {
constexpr uint32_t KiB = 1024;

struct Seg {
    uint8_t type;
    uint32_t size;
};

class Grouping : public LocatorTest {
protected:
    void SetUp() override {
        LocatorTest::SetUp();
        ASSERT_EQ(AllocSectionTable(run), 0);
        run.maxSections = 32;
        run.area4Size = 0x80000;
        run.area8Size = 0x40000;
    }
    void TearDown() override {
        ReleaseRun(run);
        LocatorTest::TearDown();
    }

    // A fresh, zero-filled segment array as the object reader leaves it.
    void SetSegments(const std::vector<Seg>& segs) {
        if (run.segmentsHandle) {
            PlatformUnlock(run.segmentsHandle);
            run.segmentsHandle = PlatformFree(run.segmentsHandle);
        }
        run.segmentsHandle = PlatformAlloc(uint32_t(segs.size() + 1) * sizeof(Segment));
        run.segments = static_cast<Segment*>(PlatformLock(run.segmentsHandle));
        ASSERT_NE(run.segments, nullptr);
        for (size_t i = 0; i < segs.size(); ++i) {
            run.segments[i].type = segs[i].type;
            run.segments[i].size = segs[i].size;
        }
        run.segmentCount = uint32_t(segs.size());
    }

    std::vector<int> Joined() const {
        std::vector<int> flags;
        for (uint32_t i = 0; i < run.segmentCount; ++i) flags.push_back(run.segments[i].joined);
        return flags;
    }

    // The two info-block sections that the table holds before grouping.
    void AddInfoBlocks() {
        LookupSection(run, kFreeSlot)->type = 11;
        LookupSection(run, kFreeSlot)->type = 9;
    }
};

// The groupings of one round at the first unit (64 KiB, quarter 16 KiB), through the whole step.
TEST_F(Grouping, FirstUnitGroupsEachKindOfRun) {
    struct Row {
        const char* what;
        std::vector<Seg> segs;
        std::vector<int> joined;
    } rows[] = {
        {"40/40/10: 80 >= 64 opens, 50 < 64 joins", {{2, 40 * KiB}, {2, 40 * KiB}, {2, 10 * KiB}}, {0, 0, 1}},
        {"60/60/10: the final 10 is folded into the group before",
         {{2, 60 * KiB}, {2, 60 * KiB}, {2, 10 * KiB}}, {0, 0, 1}},
        {"32/32: a group of exactly one unit is not below it", {{2, 32 * KiB}, {2, 32 * KiB}}, {0, 0}},
        {"16/60: a group of exactly a quarter unit takes nothing more", {{2, 16 * KiB}, {2, 60 * KiB}}, {0, 0}},
        {"60/60/16: a final group of exactly a quarter unit is kept",
         {{2, 60 * KiB}, {2, 60 * KiB}, {2, 16 * KiB}}, {0, 0, 0}},
        {"4/70: joins past the unit while the group is below a quarter", {{2, 4 * KiB}, {2, 70 * KiB}}, {0, 1}},
        {"2-3-3-2: the 3s always join; runs of 20 and 50",
         {{2, 10 * KiB}, {3, 5 * KiB}, {3, 5 * KiB}, {2, 50 * KiB}}, {0, 1, 1, 0}},
        {"2a-4a-2b: 2b joins and lands behind 4a", {{2, 1 * KiB}, {4, 1 * KiB}, {2, 1 * KiB}}, {0, 0, 1}},
        {"6-5-7-2-8: lead parts after the 5 join, the 6 before it does not",
         {{6, 1 * KiB}, {5, 1 * KiB}, {7, 1 * KiB}, {2, 1 * KiB}, {8, 1 * KiB}}, {0, 0, 1, 0, 1}},
        {"a segment of another type neither ends nor resets the group",
         {{2, 40 * KiB}, {1, 100 * KiB}, {2, 10 * KiB}}, {0, 0, 1}},
        {"3s that follow no type-2 run stay alone",
         {{1, KiB}, {3, KiB}, {2, KiB}, {3, KiB}, {4, KiB}, {3, KiB}}, {0, 0, 0, 1, 0, 0}},
        {"type 4 groups like type 2, without followers",
         {{4, 60 * KiB}, {4, 60 * KiB}, {4, 10 * KiB}, {3, KiB}}, {0, 0, 1, 0}},
        {"one small type-4 group: no new group, so no fold of its start", {{1, KiB}, {4, 4 * KiB}, {4, 4 * KiB}},
         {0, 0, 1}},
        {"one small type-2 group: no fold of its start either", {{1, KiB}, {2, 4 * KiB}, {2, 4 * KiB}}, {0, 0, 1}},
        {"type-2 and type-4 groups are kept apart",
         {{2, 60 * KiB}, {4, 60 * KiB}, {2, 10 * KiB}, {4, 10 * KiB}}, {0, 0, 1, 1}},
        {"runs of size 0 leave the group empty: the next run starts it afresh",
         {{2, 0}, {2, 0}, {2, 50 * KiB}, {2, 50 * KiB}}, {0, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        SetSegments(row.segs);
        EXPECT_EQ(GroupSegments(run), 0) << row.what;
        EXPECT_EQ(Joined(), row.joined) << row.what;
        EXPECT_TRUE(QueuedPairs(run).empty()) << row.what;
        int starts = 0;
        for (int flag : row.joined) starts += flag == 0;
        EXPECT_EQ(CountGroupStarts(run), starts) << row.what;
    }
}

// Seven 40 KiB runs give seven starts at 64 KiB; with two info blocks and at most 8 sections the
// round fails the count and the unit grows to 96 KiB, where pairs of runs fit. When 2 x the
// grown unit (0x20000) exceeds 3 x the areas, that round fails even though its count would fit,
// and the flags stay as that round set them. Each round regroups over the flags of the round
// before: a segment joined at 64 KiB may open a group at 96 KiB.
TEST_F(Grouping, GrowsTheUnitUntilTheSectionsFit) {
    const std::vector<Seg> seven(7, {2, 40 * KiB});
    const std::vector<Seg> regrouped = {{2, 40 * KiB}, {2, 30 * KiB}, {2, 30 * KiB},
                                        {2, 40 * KiB}, {2, 40 * KiB}, {2, 40 * KiB}};
    struct Row {
        const char* what;
        const std::vector<Seg>& segs;
        uint32_t area4Size;
        int32_t maxSections;
        int result;
        std::vector<Pair> pairs;
        std::vector<int> joined;
    } rows[] = {
        {"fits in the second round", seven, 0x80000, 8, 0, {}, {0, 1, 0, 1, 0, 1, 0}},
        {"fits in the first round", seven, 0x80000, 9, 0, {}, {0, 0, 0, 0, 0, 0, 0}},
        {"the second round outgrows the areas", seven, 0x12000, 8, 1, {{13, 47}}, {0, 1, 0, 1, 0, 1, 0}},
        {"a flag set in the first round is cleared in the second", regrouped, 0x80000, 6, 0, {},
         {0, 1, 0, 1, 0, 1}},
    };
    for (const Row& row : rows) {
        ClearErrors(run);
        ReleaseRun(run);  // a fresh table for the info blocks of this row
        ASSERT_EQ(AllocSectionTable(run), 0);
        SetSegments(row.segs);
        AddInfoBlocks();
        run.area4Size = row.area4Size;
        run.area8Size = 0;
        run.maxSections = row.maxSections;
        EXPECT_EQ(GroupSegments(run), row.result) << row.what;
        EXPECT_EQ(QueuedPairs(run), row.pairs) << row.what;
        EXPECT_EQ(Joined(), row.joined) << row.what;
    }
}

// The first round already grows the unit to 0x18000, so areas below 0x10000 in all overflow at
// once, whatever the target area; both areas count.
TEST_F(Grouping, FirstRoundOverflowsSmallAreas) {
    struct Row {
        uint32_t area4Size, area8Size;
        int result;
    } rows[] = {
        {0x8000, 0x7FFF, 1},
        {0xFFFF, 0, 1},
        {0x10000, 0, 0},
        {0, 0x10000, 0},
        {0x8000, 0x8000, 0},
    };
    for (const Row& row : rows) {
        ClearErrors(run);
        SetSegments({{1, KiB}});
        run.area4Size = row.area4Size;
        run.area8Size = row.area8Size;
        run.targetArea = kArea4;
        EXPECT_EQ(GroupSegments(run), row.result) << std::hex << row.area4Size << " + " << row.area8Size;
        const std::vector<Pair> pairs = row.result ? std::vector<Pair>{{13, 47}} : std::vector<Pair>{};
        EXPECT_EQ(QueuedPairs(run), pairs);
    }
}

// Large areas: in 32 bits the bound wraps and these calls would never return, or would end the
// search too early. Nine type-1 segments never group, so only the bound can end the loop there.
TEST_F(Grouping, BoundOfLargeAreasDoesNotWrap) {
    const std::vector<Seg> nineAlone(9, {1, KiB});
    const std::vector<Seg> nineLarge(9, {2, 0x8000000});  // pairs join once the unit exceeds 256 MiB
    struct Row {
        const char* what;
        uint32_t area4Size, area8Size;
        const std::vector<Seg>& segs;
        int result;
        std::vector<int> joined;
    } rows[] = {
        {"3 x areas is 0xFFFFFFFF: 2 x unit passes 32 bits before it exceeds it", 0x55555555, 0, nineAlone, 1,
         std::vector<int>(9, 0)},
        {"both areas 0xFFFFFFFF: the unit itself would leave 32 bits", 0xFFFFFFFF, 0xFFFFFFFF, nineAlone, 1,
         std::vector<int>(9, 0)},
        {"3 x areas past 32 bits no longer cuts the search short", 0x60000000, 0, nineLarge, 0,
         {0, 1, 0, 1, 0, 1, 0, 1, 0}},
    };
    for (const Row& row : rows) {
        ClearErrors(run);
        SetSegments(row.segs);
        run.area4Size = row.area4Size;
        run.area8Size = row.area8Size;
        run.maxSections = 8;
        EXPECT_EQ(GroupSegments(run), row.result) << row.what;
        const std::vector<Pair> pairs = row.result ? std::vector<Pair>{{13, 47}} : std::vector<Pair>{};
        EXPECT_EQ(QueuedPairs(run), pairs) << row.what;
        EXPECT_EQ(Joined(), row.joined) << row.what;
    }
}

TEST_F(Grouping, NoSegmentIsRefused) {
    // A count of 0x10000 is 0 in the 16 bits that grouping counts.
    for (uint32_t count : {0u, 0x10000u}) {
        ClearErrors(run);
        SetSegments({{2, KiB}});
        run.segmentCount = count;
        EXPECT_EQ(GroupSegments(run), 1) << count;
        EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{12, 39}, {13, 92}})) << count;
        EXPECT_EQ(run.segments[0].joined, 0) << count;
    }
}
}  // namespace
