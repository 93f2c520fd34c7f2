// The object file reader on real files: file names, what a good file loads into the run context,
// a table of broken files with the exact queue each leaves, every platform failure on the way, and
// the refusals that keep a broken trailer from looping or asking for gigabytes.
#include "object_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "driver.h"
#include "errors.h"
#include "host_fixture.h"
#include "platform.h"
#include "project_builder.h"

namespace {

using fudbuild::BuildObjectFile;
using fudbuild::Damage;
using fudbuild::Project;

fudbuild::Segment Seg(uint8_t group, uint8_t type, size_t size, std::vector<fudbuild::Fixup> fixups = {}) {
    fudbuild::Segment s;
    s.group = group;
    s.type = type;
    for (size_t i = 0; i < size; ++i) s.bytes.push_back(uint8_t(0x40 + i));
    s.fixups = std::move(fixups);
    return s;
}

// Three segments of different sizes; the first and second carry fix-ups, the third is the largest
// group and type the format allows.
Project GoodProject() {
    Project p;
    p.segments.push_back(Seg(0, 1, 16, {{8, 2, 1, {{4, 0}, {10, 4}}, {}}}));
    p.segments.push_back(Seg(2, 4, 8, {{4, -1, 0, {}, {}}}));
    p.segments.push_back(Seg(3, 10, 4));
    return p;
}
constexpr uint32_t kGoodDataSize = 28;
constexpr uint32_t kGoodFixupSize = 32 + 16;
constexpr uint32_t kGoodTableOffset = kGoodDataSize + kGoodFixupSize;
constexpr uint32_t kGoodFileSize = kGoodTableOffset + 3 * 20 + 148;

class ObjectFile : public LocatorTest {
protected:
    TempDir dir;
    std::string base;

    void SetUp() override {
        LocatorTest::SetUp();
        base = dir.file("P");
        SetBasePath(base);
        targetHandle = MakeTargetHandle(DefaultTargetParams());
        run.targetParamsHandle = targetHandle;
        run.areaMode = 4;
        PlatformFaultReset();
    }

    // As the driver keeps it: 260 characters, unterminated when the path is longer.
    void SetBasePath(const std::string& path) {
        std::memset(run.basePath, 0, sizeof run.basePath);
        std::memcpy(run.basePath, path.data(), std::min(path.size(), sizeof run.basePath));
    }
    std::string FudPath() const { return base + ".FUD"; }
    void Write(const Project& p, const Damage& d = {}) { WriteFileBytes(FudPath(), BuildObjectFile(p, d)); }

    // The reading part of a pass (the first phase and the table check) and the release after it:
    // the queue as they left it. Nothing may stay held.
    std::vector<Pair> ReadPass() {
        const int files = PlatformFilesHeld(), blocks = PlatformBlocksHeld();
        if (ReadInputs(run) == 0) CheckObjectTables(run);
        std::vector<Pair> pairs = QueuedPairs(run);
        ReleaseRun(run);
        ClearErrors(run);
        EXPECT_EQ(PlatformFilesHeld(), files);
        EXPECT_EQ(PlatformBlocksHeld(), blocks);
        return pairs;
    }
};

const std::vector<Pair> kNone;

// --- File names -----------------------------------------------------------------------------

TEST(MakeFileName, UsesAtMost255CharactersOfTheBaseAnd3OfTheExtension) {
    const std::string b255(255, 'b'), b300 = std::string(255, 'c') + std::string(45, 'x');
    struct Row {
        std::string base;
        const char* extension;
        std::string expected;
    } rows[] = {
        {"P", "FUD", "P.FUD"},
        {"", "RUN", ".RUN"},
        {b255, "AWS", b255 + ".AWS"},
        {b300, "FUD", std::string(255, 'c') + ".FUD"},
        {"P", "ABCD", "P.ABC"},
        {"P", nullptr, "P."},
    };
    for (const Row& row : rows) {
        char buffer[kFileNameBytes];
        std::memset(buffer, 'z', sizeof buffer);
        EXPECT_EQ(MakeFileName(buffer, row.base.c_str(), row.extension), 0);
        EXPECT_EQ(std::string(buffer), row.expected) << row.base.size() << " characters";
        EXPECT_LE(std::strlen(buffer), 259u);
    }
}

TEST(MakeFileName, RefusesNullArgumentsWithTheirOwnResults) {
    char buffer[kFileNameBytes] = "untouched";
    EXPECT_EQ(MakeFileName(buffer, nullptr, "FUD"), 1);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(MakeFileName(nullptr, "P", "FUD"), 2);
    EXPECT_EQ(MakeFileName(nullptr, nullptr, "FUD"), 1);  // the base path is looked at first
}

TEST_F(ObjectFile, BasePathsOf255And300CharactersOpenTheFileOfTheFirst255) {
    // The folder name takes part of the 255 characters; the rest is the file's own name.
    const std::string name255 = dir.path() + "/" + std::string(254 - dir.path().size(), 'n');
    ASSERT_EQ(name255.size(), 255u);
    WriteFileBytes(name255 + ".FUD", BuildObjectFile(GoodProject()));

    SetBasePath(name255);
    EXPECT_EQ(ReadPass(), kNone);

    // 300 characters, kept unterminated in the 260-character field: the last 45 never count.
    SetBasePath(name255 + std::string(45, 'y'));
    ASSERT_NE(run.basePath[259], '\0');
    EXPECT_EQ(ReadPass(), kNone);
    EXPECT_EQ(run.segmentCount, 3u);
}

// --- Opening and closing ----------------------------------------------------------------------

TEST_F(ObjectFile, OpenAndCloseRefuseTheWrongState) {
    Write(GoodProject());
    EXPECT_EQ(CloseObjectFile(run), 1);
    EXPECT_EQ(OpenObjectFile(run), 0);
    EXPECT_NE(run.objectFile, nullptr);
    EXPECT_EQ(OpenObjectFile(run), 1);
    EXPECT_EQ(CloseObjectFile(run), 0);
    EXPECT_EQ(run.objectFile, nullptr);
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{34, 76}, {35, 76}}));
    EXPECT_EQ(PlatformFilesHeld(), 0);
}

TEST_F(ObjectFile, AFailedCloseKeepsTheHandleAndStillSucceeds) {
    Write(GoodProject());
    ASSERT_EQ(OpenObjectFile(run), 0);
    PlatformFaultArm({PlatformOp::Close, PlatformOpCount(PlatformOp::Close) + 1, false});
    EXPECT_EQ(CloseObjectFile(run), 0);
    EXPECT_NE(run.objectFile, nullptr);
    EXPECT_EQ(run.errorCount, 0);
    ReleaseRun(run);
    EXPECT_EQ(PlatformFilesHeld(), 0);
}

// --- A good file ----------------------------------------------------------------------------

TEST_F(ObjectFile, AGoodFileLoadsEveryTableAndIsClosedBetweenReaders) {
    Project p = GoodProject();
    p.trailerWord3 = 0xFFFFFFFF;  // word 3 and the attributes carry anything without effect
    p.segments[1].attributes = 0xFF;
    p.block.fill(0xEE);
    const std::vector<uint8_t> file = BuildObjectFile(p);
    WriteFileBytes(FudPath(), file);

    ASSERT_EQ(ReadInputs(run), 0);
    ASSERT_EQ(CheckObjectTables(run), 0);
    EXPECT_EQ(run.objectFile, nullptr);
    EXPECT_EQ(PlatformOpCount(PlatformOp::Open), 3u);
    EXPECT_EQ(PlatformOpCount(PlatformOp::Close), 3u);
    EXPECT_EQ(PlatformFilesHeld(), 0);

    EXPECT_EQ(run.objectFileSize, kGoodFileSize);
    EXPECT_EQ(run.segmentCount, 3u);
    EXPECT_EQ(run.segmentDataSize, kGoodDataSize);
    EXPECT_EQ(run.segmentTableOffset, kGoodTableOffset);
    EXPECT_EQ(run.fixupDataSize, kGoodFixupSize);
    ASSERT_NE(run.fixupData, nullptr);
    EXPECT_TRUE(std::equal(run.fixupData, run.fixupData + kGoodFixupSize, file.begin() + kGoodDataSize));

    struct Expected {
        uint32_t fileOffset, size, fixupOffset, fixupSize;
        uint8_t attr, group, type;
    } expected[] = {{0, 16, 0, 32, 0, 0, 1}, {16, 8, 32, 16, 0xFF, 2, 4}, {24, 4, 48, 0, 0, 3, 10}};
    for (int i = 0; i < 3; ++i) {
        const Segment& s = run.segments[i];
        const Expected& e = expected[i];
        EXPECT_EQ(s.fileOffset, e.fileOffset) << i;
        EXPECT_EQ(s.size, e.size) << i;
        EXPECT_EQ(s.fixupOffset, e.fixupOffset) << i;
        EXPECT_EQ(s.fixupSize, e.fixupSize) << i;
        EXPECT_EQ(s.attr, e.attr) << i;
        EXPECT_EQ(s.group, e.group) << i;
        EXPECT_EQ(s.type, e.type) << i;
        // The fields of later stages start at 0.
        EXPECT_EQ(s.address, 0u) << i;
        EXPECT_EQ(s.relocFirst, 0) << i;
        EXPECT_EQ(s.relocNumber, 0) << i;
        EXPECT_EQ(s.joined, 0) << i;
    }
    ReleaseRun(run);
}

TEST_F(ObjectFile, ASegmentRecordLeavesTheFieldsOfLaterStagesAlone) {
    Write(GoodProject());
    ASSERT_EQ(OpenObjectFile(run), 0);
    ASSERT_TRUE(PlatformSeekFile(run.objectFile, kGoodTableOffset + 20));
    Segment s{};
    s.address = 0x123456;
    s.relocFirst = 7;
    s.relocNumber = 9;
    s.joined = 1;
    ASSERT_EQ(ReadSegmentRecord(run, &s), 0);
    EXPECT_EQ(s.fileOffset, 16u);
    EXPECT_EQ(s.type, 4);
    EXPECT_EQ(s.address, 0x123456u);
    EXPECT_EQ(s.relocFirst, 7);
    EXPECT_EQ(s.relocNumber, 9);
    EXPECT_EQ(s.joined, 1);
    CloseObjectFile(run);
}

// --- Broken files -----------------------------------------------------------------------------

TEST_F(ObjectFile, AFileThatCannotBeOpenedIsRefusedTheSameWayEachTime) {
    const std::vector<Pair> refused = {{35, 77}, {39, 64}, {4, 11}};
    EXPECT_EQ(ReadPass(), refused) << "missing";

    Write(GoodProject());
    FileHandle other = PlatformOpenFile(FudPath().c_str());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(ReadPass(), refused) << "held by another opener";
    PlatformCloseFile(other);

    ASSERT_EQ(chmod(FudPath().c_str(), 0444), 0);
    EXPECT_EQ(ReadPass(), refused) << "read-only";
    ASSERT_EQ(chmod(FudPath().c_str(), 0644), 0);
    EXPECT_EQ(ReadPass(), kNone) << "writable again";
}

// Every reader opens the file anew; one that finds another file than the pass's first reader did
// (replaced by a rename, or rewritten in place) refuses it before reading a byte, with message
// 6001. The next pass takes the new file's identity and reads it.
TEST_F(ObjectFile, AFileReplacedBetweenTwoReadersIsRefused) {
    Project other = GoodProject();
    other.segments[0].bytes.push_back(0x5A);  // one byte more: another size as well
    const struct {
        const char* what;
        bool rename;
    } ways[] = {{"renamed over", true}, {"rewritten in place", false}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        Write(GoodProject());
        ASSERT_EQ(ReadObjectTrailer(run), 0);
        if (way.rename) {
            WriteFileBytes(FudPath() + ".new", BuildObjectFile(other));
            std::filesystem::rename(FudPath() + ".new", FudPath());
        } else {
            WriteFileBytes(FudPath(), BuildObjectFile(other));
        }
        EXPECT_EQ(ReadSegmentTable(run), 1);
        EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{31, 64}, {30, 64}}));
        EXPECT_EQ(MessageNumber(PackError(31, 64)), 6001);
        EXPECT_EQ(run.objectFile, nullptr) << "the other file is not kept open";
        ReleaseRun(run);
        ClearErrors(run);
        EXPECT_EQ(ReadPass(), kNone) << "a new pass reads the new file";
    }
}

TEST_F(ObjectFile, AMissingFileShowsMessage6004ForTheOpen) {
    LocatorResult result{-1, -1, -1};
    LocatorParams params{};
    params.basePath = base.c_str();
    params.areaMode = 4;
    params.result = &result;
    params.bpInfoText = "a\nb\nc";
    params.fwInfoText = "d\ne\nf";
    params.targetMemory = &targetHandle;
    EXPECT_EQ(LocaterStart(&params), 1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].number, 6004);
    EXPECT_EQ(messages[0].packed, PackError(35, 77));
    EXPECT_EQ(result.headerBytes, -1);
}

Project WithSegment(uint8_t group, uint8_t type) {
    Project p = GoodProject();
    p.segments[1].group = group;
    p.segments[1].type = type;
    return p;
}

Project WithoutFixups() {
    Project p = GoodProject();
    for (auto& s : p.segments) s.fixups.clear();
    return p;
}

Project OneSegmentWithFixups() {
    Project p = GoodProject();
    p.segments.resize(1);
    return p;
}

TEST_F(ObjectFile, EachBrokenFileLeavesItsExactQueue) {
    struct Row {
        const char* what;
        Project project;
        std::function<void(Damage&)> damage;
        std::vector<Pair> queue;
    };
    const std::vector<Row> rows = {
        {"good", GoodProject(), [](Damage&) {}, {}},
        {"bad magic", GoodProject(), [](Damage& d) { d.badMagic = true; }, {{39, 81}, {4, 11}}},
        {"shorter than a trailer", GoodProject(), [](Damage& d) { d.truncateTo = 19; }, {{39, 58}, {4, 11}}},
        {"empty", GoodProject(), [](Damage& d) { d.truncateTo = 0; }, {{39, 58}, {4, 11}}},
        {"one byte too many", GoodProject(), [](Damage& d) { d.extraBytesBeforeTrailer = 1; }, {{33, 70}}},
        {"one segment counted too many", GoodProject(), [](Damage& d) { d.segmentCount = 4; }, {{33, 70}}},
        {"segment table past the end", GoodProject(), [](Damage& d) { d.segmentTableOffset = kGoodFileSize; },
         {{32, 65}, {30, 67}, {4, 12}}},
        {"sizes short of the data size", GoodProject(), [](Damage& d) { d.segmentDataSize = kGoodDataSize - 1; },
         {{33, 71}}},
        {"swapped file offsets", GoodProject(), [](Damage& d) { d.swapFirstTwoFileOffsets = true; }, {{33, 72}}},
        {"fix-up offset off", GoodProject(), [](Damage& d) { d.fixupOffsetDelta = 8; }, {{33, 73}}},
        {"fix-up size off, later offsets follow it", GoodProject(), [](Damage& d) { d.fixupSizeDelta = -8; },
         {{33, 73}}},
        {"fix-up sizes short of the table", OneSegmentWithFixups(), [](Damage& d) { d.fixupSizeDelta = -8; },
         {{33, 75}}},
        {"group 4", WithSegment(4, 1), [](Damage&) {}, {{32, 68}, {30, 67}, {4, 12}}},
        {"type 11", WithSegment(0, 11), [](Damage&) {}, {{32, 69}, {30, 67}, {4, 12}}},
        {"group 3 and type 10", WithSegment(3, 10), [](Damage&) {}, {}},
        {"no segments", Project{}, [](Damage&) {}, {{30, 61}, {4, 12}}},
        {"empty fix-up table", WithoutFixups(), [](Damage&) {}, {{29, 61}, {4, 25}}},
        {"65,536 segments", GoodProject(), [](Damage& d) { d.segmentCount = 0x10000; }, {{30, 67}, {4, 12}}},
        {"data size past the fix-up table", GoodProject(),
         [](Damage& d) { d.segmentDataSize = kGoodTableOffset + 1; }, {{29, 65}, {4, 25}}},
        {"data size near 4 GiB", GoodProject(), [](Damage& d) { d.segmentDataSize = 0xFFFFFFF0; },
         {{29, 65}, {4, 25}}},
    };
    for (const Row& row : rows) {
        Damage d;
        row.damage(d);
        Write(row.project, d);
        EXPECT_EQ(ReadPass(), row.queue) << row.what;
    }
}

TEST_F(ObjectFile, ABadMagicIsRefusedBeforeAnyTableIsRead) {
    Damage d;
    d.badMagic = true;
    Write(GoodProject(), d);
    EXPECT_EQ(ReadObjectTrailer(run), 1);
    EXPECT_EQ(PlatformOpCount(PlatformOp::Alloc), 0u);
    EXPECT_EQ(run.segmentsHandle, nullptr);
    EXPECT_NE(run.objectFile, nullptr);  // left to the release
    ReleaseRun(run);
    EXPECT_EQ(PlatformFilesHeld(), 0);
}

// The 16-bit record index reaches 65,535, the largest table the format holds; one more is
// refused before the segment array is allocated.
TEST_F(ObjectFile, SegmentCountsUpTo65535AreReadAndLargerAreRefusedUnallocated) {
    Project p;
    p.segments.resize(0xFFFF);
    p.segments.back().bytes = {1, 2};
    p.segments.back().fixups.push_back({1, -1, 0, {}, {}});
    Write(p);
    EXPECT_EQ(ReadPass(), kNone);
    EXPECT_EQ(run.segmentCount, 0xFFFFu);

    Write(GoodProject(), [] {
        Damage d;
        d.segmentCount = 0xFFFFFFFF;
        return d;
    }());
    PlatformFaultReset();
    EXPECT_EQ(ReadObjectTrailer(run), 0);
    EXPECT_EQ(ReadSegmentTable(run), 1);
    EXPECT_EQ(PlatformOpCount(PlatformOp::Alloc), 0u);
    EXPECT_EQ(run.segmentsHandle, nullptr);
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{30, 67}}));
    EXPECT_EQ(MessageNumber(PackError(30, 67)), 6001);
    ReleaseRun(run);
}

// Offsets that put the fix-up table outside the file are refused before its block is allocated,
// as the read they would end in.
TEST_F(ObjectFile, AFixupTableOutsideTheFileIsRefusedUnallocated) {
    Write(GoodProject());
    struct Row {
        const char* what;
        uint32_t dataSize, tableOffset;
        int result;
    } rows[] = {
        {"table offset below the data size", kGoodTableOffset, kGoodDataSize, 1},
        {"table offset past the end", kGoodDataSize, kGoodFileSize + 1, 1},
        {"both past the end", kGoodFileSize + 1, kGoodFileSize + 8, 1},
        {"table up to the very end", kGoodDataSize, kGoodFileSize, 0},
    };
    for (const Row& row : rows) {
        run.objectFileSize = kGoodFileSize;
        run.segmentDataSize = row.dataSize;
        run.segmentTableOffset = row.tableOffset;
        PlatformFaultReset();
        EXPECT_EQ(ReadFixupTable(run), row.result) << row.what;
        if (row.result) {
            EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{29, 65}})) << row.what;
            EXPECT_EQ(PlatformOpCount(PlatformOp::Alloc), 0u) << row.what;
            EXPECT_EQ(run.fixupDataHandle, nullptr) << row.what;
        }
        ReleaseRun(run);
        ClearErrors(run);
    }
}

// Every platform operation of the reading part failing in turn, on a good file. The operations
// run in this order: trailer (open, size, seek, 5 reads, close), segment table (alloc, lock, open,
// seek, 3 reads, close), fix-up table (open, alloc, lock, seek, read, close), section table.
TEST_F(ObjectFile, EachPlatformFailureOnTheWayLeavesItsPair) {
    Write(GoodProject());
    struct Row {
        PlatformOp op;
        uint32_t nth;
        bool shortTransfer;
        std::vector<Pair> queue;
    };
    const std::vector<Row> rows = {
        {PlatformOp::Open, 1, false, {{35, 77}, {39, 64}, {4, 11}}},
        {PlatformOp::Seek, 1, false, {{39, 58}, {4, 11}}},
        {PlatformOp::Seek, 2, false, {{39, 58}, {4, 11}}},
        {PlatformOp::Read, 1, false, {{39, 65}, {4, 11}}},
        {PlatformOp::Read, 5, true, {{39, 65}, {4, 11}}},
        // A close that fails is not reported: the handle stays and the next open is refused.
        {PlatformOp::Close, 1, false, {{35, 76}, {30, 64}, {4, 12}}},
        {PlatformOp::Alloc, 1, false, {{30, 60}, {4, 12}}},
        {PlatformOp::Lock, 2, false, {{30, 61}, {4, 12}}},  // the first lock is the target block's
        {PlatformOp::Open, 2, false, {{35, 77}, {30, 64}, {4, 12}}},
        {PlatformOp::Seek, 3, false, {{30, 58}, {4, 12}}},
        {PlatformOp::Read, 6, false, {{32, 65}, {30, 67}, {4, 12}}},
        {PlatformOp::Read, 8, true, {{32, 65}, {30, 67}, {4, 12}}},
        {PlatformOp::Close, 2, false, {{35, 76}, {29, 64}, {4, 25}}},
        {PlatformOp::Open, 3, false, {{35, 77}, {29, 64}, {4, 25}}},
        {PlatformOp::Alloc, 2, false, {{29, 60}, {4, 25}}},
        {PlatformOp::Lock, 3, false, {{29, 61}, {4, 25}}},
        {PlatformOp::Seek, 4, false, {{29, 58}, {4, 25}}},
        {PlatformOp::Read, 9, false, {{29, 65}, {4, 25}}},
        {PlatformOp::Read, 9, true, {{29, 65}, {4, 25}}},
        // The last close failing leaves the file to the release; the pass goes on.
        {PlatformOp::Close, 3, false, {}},
    };
    for (const Row& row : rows) {
        PlatformFaultReset();
        PlatformFaultArm({row.op, row.nth, row.shortTransfer});
        EXPECT_EQ(ReadPass(), row.queue) << PlatformOpName(row.op) << " #" << row.nth;
        EXPECT_TRUE(PlatformFaultFired()) << PlatformOpName(row.op) << " #" << row.nth;
    }
}

}  // namespace
