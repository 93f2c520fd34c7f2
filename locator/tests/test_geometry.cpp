// The target geometry from the caller's block and the host's four target queries: the derived
// fields, the order of the checks and queries, the usable area sizes, the area mode, the windows,
// and the rounding helpers.
#include "geometry.h"

#include <vector>

#include "driver.h"
#include "errors.h"
#include "host_fixture.h"
#include "platform.h"

namespace {

class Geometry : public LocatorTest {
protected:
    TargetMemoryParams params = DefaultTargetParams();

    void SetUp() override {
        LocatorTest::SetUp();
        run.areaMode = 4;
    }

    // Reads the current params through a fresh handle, as a host passes it.
    int Read() {
        if (targetHandle) targetHandle = PlatformFree(targetHandle);
        targetHandle = MakeTargetHandle(params);
        return ReadTargetGeometry(run, targetHandle);
    }

    void FailQuery(QuorinQuery query) { QuorinSetAnswer(query, QuorinAnswer{0, {0, 0, 0}}); }
};

const std::vector<Pair> kNone;

TEST_F(Geometry, DerivesEveryFieldFromTheBlockAndTheQueries) {
    params.memoryTop = 0x300000;
    params.area4Records = 0x1000;
    params.area8Records = 0x2000;
    params.area4Align = 32;
    params.area8Align = 64;
    QuorinSetAnswer(QUORIN_EMS_INFO, {1, {0x12345678, 0x10003, 0xABCD0002}});
    QuorinSetAnswer(QUORIN_PROJECT_WINDOW, {1, {0xC000, 0xCFFF, 0}});
    QuorinSetAnswer(QUORIN_CODE_WINDOW, {1, {0xD000, 0xD7FF, 0}});
    ASSERT_EQ(Read(), 0);
    EXPECT_EQ(QueuedPairs(run), kNone);
    EXPECT_EQ(run.memoryLimit, 0x200000u);
    EXPECT_EQ(run.area4Records, 0x1000u);
    EXPECT_EQ(run.area8Records, 0x2000u);
    EXPECT_EQ(run.area4Size, 0x80000u - 0x1000);
    EXPECT_EQ(run.area8Size, 0x40000u - 0x2000);
    EXPECT_EQ(run.area4Align, 32u);
    EXPECT_EQ(run.area8Align, 64u);
    EXPECT_EQ(run.bankBase, 0x100000u);
    EXPECT_EQ(run.bankSize, 0x12345678u);         // all 32 bits
    EXPECT_EQ(run.projectPagesPerWindow, 3u);     // the low 16 bits only
    EXPECT_EQ(run.codePagesPerWindow, 2u);
    EXPECT_EQ(run.projectWindowBase, 0xC0000u);
    EXPECT_EQ(run.projectWindowSize, 0x10000u);
    EXPECT_EQ(run.codeWindowBase, 0xD0000u);
    EXPECT_EQ(run.codeWindowSize, 0x8000u);
    EXPECT_EQ(run.maxSections, 32);
    EXPECT_EQ(run.targetArea, 4);
}

TEST_F(Geometry, RefusesANullOrUnlockableHandle) {
    EXPECT_EQ(ReadTargetGeometry(run, nullptr), 1);
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{1, 0}}));
    ClearErrors(run);

    targetHandle = MakeTargetHandle(params);
    PlatformFaultReset();
    PlatformFaultArm({PlatformOp::Lock, 1, false});
    EXPECT_EQ(ReadTargetGeometry(run, targetHandle), 1);
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{1, 61}}));
}

// The queries run in a fixed order and the first that fails ends the step: with a query and all
// later ones failing, the pair is that query's, and the user sees message 6006.
TEST_F(Geometry, EachQueryFailingInTurnReportsItsOwnPair) {
    const QuorinQuery order[] = {QUORIN_START_BANK, QUORIN_EMS_INFO, QUORIN_PROJECT_WINDOW, QUORIN_CODE_WINDOW};
    for (int first = 0; first < 4; ++first) {
        QuorinReset();
        for (int q = first; q < 4; ++q) FailQuery(order[q]);
        EXPECT_EQ(Read(), 1) << first;
        const std::vector<Pair> expected = {{1, 4 + first}};
        EXPECT_EQ(QueuedPairs(run), expected) << first;
        EXPECT_EQ(MessageNumber(PackError(1, 4 + first)), 6006);
        ClearErrors(run);
    }
    // Only one query failing, the last: everything before it was taken.
    QuorinReset();
    FailQuery(QUORIN_CODE_WINDOW);
    EXPECT_EQ(Read(), 1);
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{1, 7}}));
    EXPECT_EQ(run.bankSize, 0x4000u);
    EXPECT_EQ(run.area4Size, 0x80000u);
}

// A reserve that does not fit is refused before the host is asked anything: every query fails
// here, so any other pair would show that one was asked.
TEST_F(Geometry, ReserveChecksComeBeforeAnyQuery) {
    struct Row {
        const char* what;
        uint32_t area4End, area8End, reserve4, reserve8;
        std::vector<Pair> queue;
    } rows[] = {
        {"area-4 reserve equal to the area", 0x1000, 0x1000, 0x1000, 0, {{1, 2}}},
        {"area 4 of 0 without a reserve", 0, 0x1000, 0, 0, {{1, 2}}},
        {"area-8 reserve above the area", 0x1000, 0x1000, 0, 0x1001, {{1, 3}}},
        {"both too large: area 4 first", 0x1000, 0x1000, 0x2000, 0x2000, {{1, 2}}},
        {"no area 8: its reserve is not checked", 0x1000, 0, 0, 0x5000, {{1, 4}}},
        {"both fit", 0x1000, 0x1000, 0xFFF, 0xFFF, {{1, 4}}},
    };
    for (const Row& row : rows) {
        QuorinReset();
        for (QuorinQuery q : {QUORIN_START_BANK, QUORIN_EMS_INFO, QUORIN_PROJECT_WINDOW, QUORIN_CODE_WINDOW})
            FailQuery(q);
        params.area4End = row.area4End;
        params.area8End = row.area8End;
        run.area4Reserve = row.reserve4;
        run.area8Reserve = row.reserve8;
        EXPECT_EQ(Read(), 1) << row.what;
        EXPECT_EQ(QueuedPairs(run), row.queue) << row.what;
        ClearErrors(run);
    }
}

// The usable size of an area: what is left after the larger of the records and the reserve, and
// 0 (never a wrapped size) when they take the whole area or more.
TEST_F(Geometry, AreaSizesLeaveRoomForRecordsAndReserve) {
    struct Row {
        const char* what;
        uint32_t end, deviceRecords, reserve;
        int dropped;
        uint32_t records, size;
    } rows[] = {
        {"device records above the reserve", 0x80000, 0x3000, 0x2000, 0, 0x3000, 0x7D000},
        {"reserve above the device records", 0x80000, 0x1000, 0x2000, 0, 0x1000, 0x7E000},
        {"records dropped: the reserve stands in", 0x80000, 0x3000, 0x2000, 1, 0x2000, 0x7E000},
        {"records fill the area", 0x80000, 0x80000, 0, 0, 0x80000, 0},
        {"records larger than the area", 0x80000, 0x90000, 0, 0, 0x90000, 0},
        {"records of nearly 4 GiB", 0x80000, 0xFFFFFFFF, 0x100, 0, 0xFFFFFFFF, 0},
    };
    for (const Row& row : rows) {
        // Area 4 ...
        params = DefaultTargetParams();
        params.area4End = row.end;
        params.area4Records = row.deviceRecords;
        run.area4Reserve = row.reserve;
        run.area4RecordsDropped = row.dropped;
        run.area8Reserve = 0;
        run.area8RecordsDropped = 0;
        ASSERT_EQ(Read(), 0) << row.what;
        EXPECT_EQ(run.area4Records, row.records) << row.what;
        EXPECT_EQ(run.area4Size, row.size) << "area 4: " << row.what;
        // ... and area 8 follow the same rule.
        params = DefaultTargetParams();
        params.area8End = row.end;
        params.area8Records = row.deviceRecords;
        run.area8Reserve = row.reserve;
        run.area8RecordsDropped = row.dropped;
        run.area4Reserve = 0;
        run.area4RecordsDropped = 0;
        ASSERT_EQ(Read(), 0) << row.what;
        EXPECT_EQ(run.area8Records, row.records) << row.what;
        EXPECT_EQ(run.area8Size, row.size) << "area 8: " << row.what;
    }
}

TEST_F(Geometry, AnAbsentArea8HasNoRoomWhateverItsFigures) {
    params.area8End = 0;
    ASSERT_EQ(Read(), 0);
    EXPECT_EQ(run.area8Size, 0u);
    params.area8Records = 100;
    ASSERT_EQ(Read(), 0);
    EXPECT_EQ(run.area8Size, 0u);
    run.area8Reserve = 0x20000;
    ASSERT_EQ(Read(), 0);
    EXPECT_EQ(run.area8Size, 0u);
}

// Records larger than the area leave it no room, so the project cannot fit there and the user is
// offered to delete those records; a wrapped size would have let it "fit".
TEST_F(Geometry, OversizedRecordsLeadToTheDeleteOffer) {
    params.area4Records = params.area4End + 0x100;
    ASSERT_EQ(Read(), 0);
    EXPECT_EQ(run.area4Size, 0u);
    dialogAnswers = {4};
    EXPECT_EQ(AskDeleteRecords(run), 1);
    EXPECT_EQ(dialogs, (std::vector<int32_t>{4}));

    // The next pass takes the reserve in place of the device's figure.
    run.area4Reserve = 0x10000;
    ASSERT_EQ(Read(), 0);
    EXPECT_EQ(run.area4Records, 0x10000u);
    EXPECT_EQ(run.area4Size, params.area4End - 0x10000);
}

TEST_F(Geometry, TheAreaModeNamesTheTargetArea) {
    struct Row {
        uint16_t areaMode;
        int16_t areaSelect;
        int result;
        uint16_t targetArea;
    } rows[] = {
        {4, 8, 0, 4}, {8, 4, 0, 8}, {12, 0, 0, 12},  // areaSelect is not read
        {2, 8, 0, 8}, {2, 4, 0, 4}, {2, 12, 0, 12},
        {2, 7, 0, 7},  // stored as it is; placement refuses it
        {3, 0, 0, 3},
    };
    for (const Row& row : rows) {
        run.areaMode = row.areaMode;
        params.areaSelect = row.areaSelect;
        EXPECT_EQ(Read(), row.result) << row.areaMode << "/" << row.areaSelect;
        EXPECT_EQ(run.targetArea, row.targetArea) << row.areaMode << "/" << row.areaSelect;
        EXPECT_EQ(QueuedPairs(run), kNone) << row.areaMode << "/" << row.areaSelect;
    }
}

// Area mode 2 without an area in the block fails silently; the phase's entry is the only one.
TEST_F(Geometry, AreaMode2WithoutASelectionLeavesOnlyThePhaseEntry) {
    run.areaMode = 2;
    params.areaSelect = 0;
    EXPECT_EQ(Read(), 1);
    EXPECT_EQ(QueuedPairs(run), kNone);

    run.targetParamsHandle = targetHandle;
    EXPECT_EQ(ReadInputs(run), 1);
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{4, 10}}));
    ReleaseRun(run);
}

TEST_F(Geometry, SectionLimitGivesEightOrThirtyTwoSections) {
    struct Row {
        int16_t limit;
        int result;
        int32_t maxSections;
    } rows[] = {{1, 0, 8}, {2, 0, 32}, {0, 1, 0}, {3, 1, 0}, {-1, 1, 0}, {0x102, 1, 0}};
    for (const Row& row : rows) {
        params.sectionLimit = row.limit;
        run.maxSections = 0;
        EXPECT_EQ(Read(), row.result) << row.limit;
        if (row.result == 0) {
            EXPECT_EQ(run.maxSections, row.maxSections) << row.limit;
        } else {
            EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{1, 98}})) << row.limit;
        }
        ClearErrors(run);
    }
}

TEST_F(Geometry, WindowsIncludeTheirLastParagraphAndWrapAt32Bits) {
    struct Row {
        uint32_t first, last;
        uint32_t base, size;
    } rows[] = {
        {0xC800, 0xC800, 0xC8000, 16},          // one paragraph
        {0, 0xFFFF, 0, 0x100000},
        {5, 3, 0x50, 0xFFFFFFF0},               // last before first: modulo 2^32
        {0x10000000, 0x10000000, 0, 16},        // the base too is taken modulo 2^32
    };
    for (const Row& row : rows) {
        QuorinSetAnswer(QUORIN_PROJECT_WINDOW, {1, {row.first, row.last, 0}});
        QuorinSetAnswer(QUORIN_CODE_WINDOW, {1, {row.first, row.last, 0}});
        ASSERT_EQ(Read(), 0);
        EXPECT_EQ(run.projectWindowBase, row.base) << row.first;
        EXPECT_EQ(run.projectWindowSize, row.size) << row.first;
        EXPECT_EQ(run.codeWindowBase, row.base) << row.first;
        EXPECT_EQ(run.codeWindowSize, row.size) << row.first;
    }
}

// The memory above 1 MiB; a target whose memory ends at or below 1 MiB has none, never a limit
// wrapped to nearly 4 GiB under which every project would fit.
TEST_F(Geometry, MemoryLimitIsTheMemoryAbove1MiBAndNothingBelowIt) {
    const struct {
        uint32_t memoryTop, limit;
    } rows[] = {{0x100001, 1}, {0x100000, 0}, {0xFFFFF, 0}, {0x80000, 0}, {0, 0}, {0xFFFFFFFF, 0xFFEFFFFF}};
    for (const auto& row : rows) {
        params.memoryTop = row.memoryTop;
        ASSERT_EQ(Read(), 0);
        EXPECT_EQ(run.memoryLimit, row.limit) << std::hex << row.memoryTop;
    }
}

// A zero alignment unit would divide by zero in placement: refused for every area the image goes
// to, and only for those.
TEST_F(Geometry, AZeroAlignmentUnitOfATargetedAreaIsRefused) {
    struct Row {
        uint16_t areaMode;
        int16_t areaSelect;
        uint32_t align4, align8;
        int result;
        std::vector<Pair> queue;
    } rows[] = {
        {4, 0, 0, 16, 1, {{1, 94}}},
        {4, 0, 16, 0, 0, {}},   // area 8 unused: a device without it may leave its unit 0
        {8, 0, 16, 0, 1, {{1, 94}}},
        {8, 0, 0, 16, 0, {}},
        {12, 0, 0, 16, 1, {{1, 94}}},
        {12, 0, 16, 0, 1, {{1, 94}}},
        {2, 8, 16, 0, 1, {{1, 94}}},
        {2, 0, 0, 0, 1, {}},    // no area selected: the silent failure comes first
        {13, 0, 0, 0, 0, {}},   // no valid target area: placement refuses it with its own pair
    };
    for (const Row& row : rows) {
        run.areaMode = row.areaMode;
        params.areaSelect = row.areaSelect;
        params.area4Align = row.align4;
        params.area8Align = row.align8;
        EXPECT_EQ(Read(), row.result) << row.areaMode << " " << row.align4 << "/" << row.align8;
        EXPECT_EQ(QueuedPairs(run), row.queue) << row.areaMode << " " << row.align4 << "/" << row.align8;
        ClearErrors(run);
    }
    EXPECT_EQ(MessageNumber(PackError(1, 94)), 6000);
}

TEST(Rounding, RoundUpAreaSpanAndGranularity) {
    struct Row {
        uint32_t value, unit, expected;
    } rows[] = {
        {0, 16, 0}, {16, 16, 16}, {17, 16, 32}, {1, 1, 1}, {25, 24, 48}, {24, 24, 24},
        {0x7FFFFFFF, 0x80000000, 0x80000000}, {0xFFFFFFF0, 16, 0xFFFFFFF0},
    };
    for (const Row& row : rows) EXPECT_EQ(RoundUp(row.value, row.unit), row.expected) << row.value << "/" << row.unit;
    EXPECT_EQ(AreaSpan(0), 70u);
    EXPECT_EQ(AreaSpan(100), 170u);

    LocatorState run{};
    run.granularity = 0x1000;
    EXPECT_EQ(RoundUpToGranularity(run, 1), 0x1000u);
    EXPECT_EQ(RoundUpToGranularity(run, 0x1000), 0x1000u);
    EXPECT_EQ(RoundUpToGranularity(run, 0x100001), 0x101000u);
}

}  // namespace
