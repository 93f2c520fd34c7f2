// The entry points, the parameter checks, the retry offer and the result record.
#include "driver.h"

#include <cstring>

#include "errors.h"
#include "host_fixture.h"
#include "platform.h"
#include "sections.h"

namespace {
class Driver : public LocatorTest {
protected:
    LocatorResult result{-1, -1, -1};
    MemoryHandle handle = nullptr;
    LocatorParams params{};

    void SetUp() override {
        LocatorTest::SetUp();
        handle = targetHandle = MakeTargetHandle(DefaultTargetParams());
        params.basePath = "/nonexistent/project";
        params.areaMode = 4;
        params.result = &result;
        params.bpInfoText = "a\nb\nc";
        params.targetMemory = &handle;
        params.fwInfoText = "d\ne\nf";
    }
};

TEST(SyncVersion, AcceptsVersion3000AndLater) {
    EXPECT_EQ(SyncVersion(2999), -3000);
    EXPECT_EQ(SyncVersion(3000), 6000);
    EXPECT_EQ(SyncVersion(6000), 6000);
    EXPECT_EQ(SyncVersion(-5), -3000);
}

TEST_F(Driver, EachMissingParameterShowsMessage6000AndTouchesNoFile) {
    struct Row {
        const char* what;
        void (*clear)(LocatorParams&);
        int32_t code;
    } rows[] = {
        {"base path", [](LocatorParams& p) { p.basePath = nullptr; }, 89},
        {"BP info text", [](LocatorParams& p) { p.bpInfoText = nullptr; }, 90},
        {"FW info text", [](LocatorParams& p) { p.fwInfoText = nullptr; }, 90},
        {"target memory", [](LocatorParams& p) { p.targetMemory = nullptr; }, 90},
        {"result", [](LocatorParams& p) { p.result = nullptr; }, 91},
    };
    for (const Row& row : rows) {
        LocatorParams p = params;
        row.clear(p);
        messages.clear();
        PlatformFaultReset();
        EXPECT_EQ(LocaterStart(&p), 1) << row.what;
        ASSERT_EQ(messages.size(), 1u) << row.what;
        EXPECT_EQ(messages[0].number, 6000) << row.what;
        EXPECT_EQ(messages[0].packed, PackError(45, row.code)) << row.what;
        EXPECT_EQ(PlatformOpCount(PlatformOp::Open), 0u) << row.what;
        EXPECT_EQ(PlatformOpCount(PlatformOp::Create), 0u) << row.what;
        EXPECT_EQ(run.errorCount, 0) << row.what;
    }
    EXPECT_EQ(result.headerBytes, -1);
}

TEST_F(Driver, CopiesTheRunSettingsWithTheReserveAddends) {
    params.area4Reserve = 100;
    params.area8Reserve = 0;
    params.areaMode = 12;
    run.area4RecordsDropped = run.area8RecordsDropped = 1;
    ASSERT_EQ(TakeRunSettings(run, &params), 0);
    EXPECT_STREQ(run.basePath, "/nonexistent/project");
    EXPECT_EQ(run.area4Reserve, 100u + 0x10000);
    EXPECT_EQ(run.area8Reserve, 0u);
    EXPECT_EQ(run.areaMode, 12);
    EXPECT_EQ(run.targetParamsHandle, handle);
    EXPECT_EQ(std::memcmp(run.bpInfoText, "a\nb\nc\0\0", 7), 0);

    params.area8Reserve = 5;
    ASSERT_EQ(TakeRunSettings(run, &params), 0);
    EXPECT_EQ(run.area8Reserve, 5u + 0x20000);
}

// The run's own part added to a reserve near 2^32 stays at the largest reserve, which no area
// holds, where it used to wrap to a small one and let the run pass.
TEST_F(Driver, AReserveThatWouldWrapWithTheRunsPartIsRefused) {
    const struct Row {
        uint32_t area4Reserve, area8Reserve;
        uint32_t kept4, kept8;
        uint32_t firstPair;
    } rows[] = {
        {0xFFFF0000, 0, 0xFFFFFFFF, 0, 1u << 16 | 2},
        {0xFFFEFFFF, 0, 0xFFFFFFFF, 0, 1u << 16 | 2},  // the largest sum that does not wrap
        {0, 0xFFFE0000, 0, 0xFFFFFFFF, 1u << 16 | 3},
        {0, 0xFFFF0000, 0, 0xFFFFFFFF, 1u << 16 | 3},
        {0x6FFFF, 0, 0x7FFFF, 0, 35u << 16 | 77},  // fits area 4 of 512 KiB: the run goes on to the object file
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.area4Reserve) + " " + std::to_string(row.area8Reserve));
        params.area4Reserve = row.area4Reserve;
        params.area8Reserve = row.area8Reserve;
        std::vector<ShownMessage> before = messages;
        ASSERT_EQ(TakeRunSettings(run, &params), 0);
        EXPECT_EQ(run.area4Reserve, row.kept4);
        EXPECT_EQ(run.area8Reserve, row.kept8);
        EXPECT_NE(LocaterStart(&params), 0);
        ASSERT_EQ(messages.size(), before.size() + 1);
        EXPECT_EQ(messages.back().packed, row.firstPair);
    }
}

TEST_F(Driver, CutsLongPathsAndTextsAtTheirBuffers) {
    std::string path(300, 'p');
    std::string text(40, 't');
    params.basePath = path.c_str();
    params.bpInfoText = text.c_str();
    ASSERT_EQ(TakeRunSettings(run, &params), 0);
    EXPECT_EQ(std::memcmp(run.basePath, path.data(), 260), 0);
    EXPECT_EQ(std::memcmp(run.bpInfoText, text.data(), 32), 0);
}

// The retry offer: which areas qualify, what the answer sets, and that area mode 2 never asks.
TEST_F(Driver, AskDeleteRecordsOffersTheAreasWhoseRecordsExceedTheReserve) {
    struct Row {
        uint16_t areaMode;
        uint32_t records4, records8;
        int32_t answer;
        int32_t offered;  // 0: no dialog
        int agreed;
        int dropped4, dropped8;
    } rows[] = {
        {12, 10, 10, 4, 12, 1, 1, 0},   // agree for 4, decline 8
        {12, 10, 10, 0, 12, 0, 0, 0},   // decline both
        {12, 10, 0, 12, 4, 1, 1, 0},    // only area 4 qualifies; the 8 of the answer is ignored
        {8, 10, 10, 8, 8, 1, 0, 1},
        {4, 0, 10, 4, 0, 0, 0, 0},      // nothing to delete: no dialog
        {2, 10, 10, 12, 0, 0, 0, 0},    // area mode 2 never offers
        {12, 10, 10, 0x1F0, 12, 0, 0, 0},  // bits outside the low 8 are ignored
    };
    for (const Row& row : rows) {
        run.areaMode = row.areaMode;
        run.area4Reserve = run.area8Reserve = 0;
        run.area4Records = row.records4;
        run.area8Records = row.records8;
        run.area4RecordsDropped = run.area8RecordsDropped = 0;
        dialogs.clear();
        dialogAnswers = {row.answer};
        EXPECT_EQ(AskDeleteRecords(run), row.agreed) << "mode " << row.areaMode << " answer " << row.answer;
        if (row.offered) {
            ASSERT_EQ(dialogs.size(), 1u);
            EXPECT_EQ(dialogs[0], row.offered);
        } else {
            EXPECT_TRUE(dialogs.empty());
        }
        EXPECT_EQ(run.area4RecordsDropped, row.dropped4);
        EXPECT_EQ(run.area8RecordsDropped, row.dropped8);
    }
}

TEST_F(Driver, ReportErrorsAsksForAnotherPassOnlyForAnAcceptedOverflow) {
    run.areaMode = 4;
    run.area4Records = 10;
    dialogAnswers = {4};
    PushError(run, 47, 47);
    PushError(run, 13, 47);
    EXPECT_EQ(ReportErrors(run), 9);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(run.errorCount, 0);

    // Dropped now, area 4 no longer qualifies: the overflow is shown.
    run.area4Records = run.area4Reserve;
    PushError(run, 46, 99);
    EXPECT_EQ(ReportErrors(run), 3);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].number, 6007);
    EXPECT_EQ(dialogs.size(), 1u);

    // Code 48 does not fit either, but deleting records cannot help: no dialog.
    run.area4Records = 10;
    PushError(run, 14, 48);
    EXPECT_EQ(ReportErrors(run), 6);
    EXPECT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(ReportErrors(run), 0);
}

TEST_F(Driver, ReleaseRunGivesBackEveryBlockAndFile) {
    TempDir dir;
    WriteFileBytes(dir.file("x.bin"), {1, 2, 3});
    int blocksBefore = PlatformBlocksHeld();
    run.fixupDataHandle = PlatformAlloc(8);
    run.relocsHandle = PlatformAlloc(8);
    run.segmentsHandle = PlatformAlloc(8);
    ASSERT_EQ(AllocSectionTable(run), 0);
    run.objectFile = PlatformOpenFile(dir.file("x.bin").c_str());
    run.runFile = PlatformCreateFile(dir.file("x.RUN").c_str());
    ASSERT_NE(run.objectFile, nullptr);
    ASSERT_NE(run.runFile, nullptr);
    EXPECT_EQ(ReleaseRun(run), 0);
    EXPECT_EQ(PlatformBlocksHeld(), blocksBefore);
    EXPECT_EQ(PlatformFilesHeld(), 0);
    EXPECT_EQ(run.sectionsHandle, nullptr);
    EXPECT_EQ(run.objectFile, nullptr);
    EXPECT_EQ(run.runFile, nullptr);
}

TEST_F(Driver, AnImageThatCannotBeClosedFailsThePassAndIsNotLost) {
    TempDir dir;
    WriteFileBytes(dir.file("x.FUD"), {1});
    struct Row {
        const char* what;
        int closeNumber;  // which close of the release fails: object file, AWS, RUN
        std::vector<Pair> queue;
    } rows[] = {
        {"object file", 1, {}},
        {"AWS image", 2, {{8, 66}}},
        {"RUN image", 3, {{8, 66}}},
    };
    for (const Row& row : rows) {
        run.objectFile = PlatformOpenFile(dir.file("x.FUD").c_str());
        run.awsFile = PlatformCreateFile(dir.file("x.AWS").c_str());
        run.runFile = PlatformCreateFile(dir.file("x.RUN").c_str());
        const uint32_t closesBefore = PlatformOpCount(PlatformOp::Close);
        PlatformFaultArm({PlatformOp::Close, closesBefore + uint32_t(row.closeNumber), false});
        EXPECT_EQ(ReleaseRun(run), 0) << row.what;
        // Each file is closed once: after a failed close its handle is gone, and a second close
        // could hit a file that another thread has opened under the same number since.
        EXPECT_EQ(PlatformOpCount(PlatformOp::Close) - closesBefore, 3u) << row.what;
        EXPECT_TRUE(PlatformFaultFired()) << row.what;
        EXPECT_EQ(QueuedPairs(run), row.queue) << row.what;
        EXPECT_EQ(PlatformFilesHeld(), 0) << row.what;
        EXPECT_EQ(run.objectFile, nullptr);
        EXPECT_EQ(run.awsFile, nullptr);
        EXPECT_EQ(run.runFile, nullptr);
        ClearErrors(run);
    }
}

TEST_F(Driver, FillResultNeedsAHeaderSection) {
    ASSERT_EQ(AllocSectionTable(run), 0);
    EXPECT_EQ(FillResult(run, &result), 1);
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{3, 63}}));
    EXPECT_EQ(result.headerBytes, -1);
    ReleaseRun(run);
}

TEST_F(Driver, FillResultAddsUpTheStoredSectionsForEachTargetArea) {
    ASSERT_EQ(AllocSectionTable(run), 0);
    // FW-INFO in area 8 ends at 100 + 30; rounded to 16 that is 144.
    run.sections[0] = SectionRecord{};
    run.sections[0].type = 9;
    run.sections[0].area = 8;
    run.sections[0].areaOffset = 100;
    run.sections[0].awsSize = 30;
    const uint8_t types[] = {1, 2, 4, 3, 5};
    for (int i = 0; i < 5; ++i) {
        run.sections[1 + i] = SectionRecord{};
        run.sections[1 + i].type = types[i];
        run.sections[1 + i].awsSize = 1000;
    }
    // The lead section counts as the last header section when there is one.
    run.sections[5].area = 8;
    run.sections[5].areaOffset = 300;
    run.sections[5].awsSize = 1000;
    run.area4Size = 100000;
    run.area8Size = 50000;
    run.area4Align = 16;
    run.area8Align = 256;
    struct Row {
        uint16_t area;
        int32_t freeBytes;
    } rows[] = {{4, 100000 - 1536 - 3210}, {8, 50000 - 1536 - 3210}, {12, 150000 - 1536 - 3210 - 18}, {2, 77}};
    for (const Row& row : rows) {
        run.targetArea = row.area;
        result = {0, 0, 77};
        EXPECT_EQ(FillResult(run, &result), 0);
        EXPECT_EQ(result.headerBytes, 1536);  // RoundUp(1300, 256)
        EXPECT_EQ(result.sectionBytes, 3 * 1070);
        EXPECT_EQ(result.freeBytes, row.freeBytes) << "area " << row.area;
    }
    ReleaseRun(run);
}
}  // namespace

// The retry offer across whole passes: a project that overflows both storage areas until the
// user lets the data records of both go.
#include <random>

#include "locate_run.h"

namespace {
fudbuild::Segment Noise(uint8_t type, size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    fudbuild::Segment s;
    s.type = type;
    s.bytes.resize(size);
    for (auto& b : s.bytes) b = uint8_t(random());
    return s;
}

LocateSetup CrowdedDevice(int sections) {
    LocateSetup setup;
    for (int i = 0; i < sections; ++i) setup.project.segments.push_back(Noise(i == 0 ? 1 : 4, 0x18000, 7 + i));
    // An object file always carries a fix-up table; an empty one cannot be loaded.
    setup.project.segments[0].fixups = {{0x10, -1, 0, {{0x20, 0x4}}, {}}};
    // Each area holds one noise section when its records are gone, but only 4 KiB while they stay.
    setup.target.area4End = setup.target.area8End = 0x20000;
    setup.target.area4Records = setup.target.area8Records = 0x1F000;
    setup.areaMode = 12;
    return setup;
}

TEST(DriverRetry, EachPassOffersOnlyTheAreasWhoseRecordsAreStillThere) {
    struct Row {
        const char* what;
        int sections;
        uint8_t areaMode;
        std::vector<int32_t> answers;
        std::vector<int32_t> offered;
        int32_t result;
    } rows[] = {
        {"agree for 4, decline 8: the second pass offers 8 alone", 2, 12, {4, 0}, {12, 8}, 4},
        {"agree for 4, then for 8: the third pass fits", 2, 12, {4, 8}, {12, 8}, 0},
        {"a third overflow ends the call without a dialog", 3, 12, {4, 8}, {12, 8}, 4},
        {"both at once, then the project still does not fit", 3, 12, {12}, {12}, 4},
        {"area mode 2 never offers", 2, 2, {12}, {}, 4},
    };
    for (const Row& row : rows) {
        TempDir dir;
        LocateSetup setup = CrowdedDevice(row.sections);
        setup.areaMode = row.areaMode;
        setup.target.areaSelect = 12;
        setup.dialogAnswers = row.answers;
        LocateOutcome out = LocateRun(setup, dir.path());
        EXPECT_EQ(out.dialogs, row.offered) << row.what;
        EXPECT_EQ(out.result, row.result) << row.what;
        if (row.result == 0) {
            EXPECT_TRUE(out.messages.empty()) << row.what;
            EXPECT_NE(out.record.freeBytes, kUntouched) << row.what;
        } else {
            ASSERT_EQ(out.messages.size(), 1u) << row.what;
            EXPECT_EQ(out.messages[0].number, 6007) << row.what;
            EXPECT_EQ(ErrorCode(out.messages[0].packed), 47) << row.what;
            EXPECT_EQ(out.record.freeBytes, kUntouched) << row.what;
        }
        EXPECT_EQ(out.blocksLeft, 0) << row.what;
        EXPECT_EQ(out.filesLeft, 0) << row.what;
    }
}
}  // namespace
