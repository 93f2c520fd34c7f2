// The image writer over a hand-made run context and a real object file: what lands in both
// images (raw bytes, chunks, checksums, the table and the tails), and the queue of every failure
// a file or memory operation can cause on the way.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "chunk_coder.h"
#include "chunk_decoder.h"
#include "crc16.h"
#include "driver.h"
#include "errors.h"
#include "host_fixture.h"
#include "image_writer.h"
#include "locate_run.h"
#include "project_builder.h"
#include "sections.h"
#include "state.h"

namespace {

// Bytes that pack well in stretches and not at all in others, so both chunk kinds occur.
std::vector<uint8_t> MixedBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = (i / 4096) % 2 ? uint8_t(random()) : uint8_t("locator "[i % 8] + i / 512 % 3);
    return bytes;
}

struct ChunkInfo {
    uint16_t tag;
    uint16_t payloadLength;
    uint16_t rawLength;
};

std::vector<ChunkInfo> ChunksIn(const std::vector<uint8_t>& aws, uint32_t offset, uint32_t size) {
    std::vector<ChunkInfo> chunks;
    for (uint32_t at = offset; at < offset + size;) {
        ChunkHeader h = LoadChunkHeader(aws.data() + at);
        chunks.push_back({h.tag, h.payloadLength, h.rawLength});
        at += kChunkHeaderSize + h.payloadLength;
    }
    return chunks;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, uint32_t offset, uint32_t size) {
    if (uint64_t(offset) + size > bytes.size()) return {};
    return std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + size);
}

class ImageWriterTest : public LocatorTest {
protected:
    TempDir dir;
    std::vector<std::vector<uint8_t>> segmentBytes;
    int blocksBefore = 0;

    void SetUp() override {
        LocatorTest::SetUp();
        blocksBefore = PlatformBlocksHeld();
        std::string base = dir.file("proj");
        std::snprintf(run.basePath, sizeof run.basePath, "%s", base.c_str());
    }
    void TearDown() override {
        ReleaseRun(run);
        EXPECT_EQ(PlatformBlocksHeld(), blocksBefore);
        EXPECT_EQ(PlatformFilesHeld(), 0);
        LocatorTest::TearDown();
    }

    // Writes the object file and sets up the segment array as the reader would leave it.
    void LoadSegments(const std::vector<std::vector<uint8_t>>& bytes) {
        segmentBytes = bytes;
        fudbuild::Project project;
        for (const auto& b : bytes) project.segments.push_back({"", 0, 0, 1, b, {}});
        WriteFileBytes(dir.file("proj.FUD"), fudbuild::BuildObjectFile(project));
        run.segmentCount = uint32_t(bytes.size());
        run.segmentsHandle = PlatformAlloc(uint32_t(bytes.size() * sizeof(Segment)));
        run.segments = static_cast<Segment*>(PlatformLock(run.segmentsHandle));
        uint32_t offset = 0;
        for (size_t i = 0; i < bytes.size(); ++i) {
            run.segments[i].fileOffset = offset;
            run.segments[i].size = uint32_t(bytes[i].size());
            offset += uint32_t(bytes[i].size());
        }
        ASSERT_EQ(AllocSectionTable(run), 0);
    }

    SectionRecord& AddSection(uint8_t type, uint8_t origin, int16_t first, int16_t last) {
        SectionRecord* p = LookupSection(run, kFreeSlot);
        p->type = type;
        p->origin = origin;
        p->firstSegment = first;
        p->lastSegment = last;
        for (int j = first; origin == 4 && j <= last; ++j) p->size += run.segments[j].size;
        return *p;
    }

    void CreateImages() {
        ASSERT_EQ(CreateRunFile(run), 0);
        ASSERT_EQ(CreateAwsFile(run), 0);
    }

    std::vector<uint8_t> SectionBytes(const SectionRecord& p) {
        std::vector<uint8_t> all;
        for (int j = p.firstSegment; j <= p.lastSegment; ++j)
            all.insert(all.end(), segmentBytes[j].begin(), segmentBytes[j].end());
        return all;
    }

    // Everything a reader can recompute about a written section from the two files.
    void ExpectWrittenSection(const std::vector<uint8_t>& run, const std::vector<uint8_t>& aws, const SectionRecord& p) {
        std::vector<uint8_t> expected = SectionBytes(p);
        ASSERT_EQ(+p.size, expected.size());
        std::vector<uint8_t> raw = Slice(run, p.runOffset, p.size);
        EXPECT_EQ(raw, expected);
        EXPECT_EQ(Crc16Block(raw.data(), uint32_t(raw.size()), 0xFFFF), +p.rawCrc);
        std::vector<uint8_t> chunks = Slice(aws, p.awsOffset, p.awsSize);
        ASSERT_EQ(chunks.size(), +p.awsSize);
        EXPECT_EQ(Crc16Block(chunks.data(), uint32_t(chunks.size()), 0), +p.awsCrc);
        std::vector<uint8_t> decoded;
        std::string error;
        ASSERT_TRUE(UnpackChunkStream(chunks.data(), chunks.size(), decoded, error)) << error;
        EXPECT_EQ(decoded, expected);
        EXPECT_EQ(+p.encoding, 3);
    }
};

TEST_F(ImageWriterTest, SectionsGoRawIntoRunAndAsChunksIntoAwsThenTheTableAndTail) {
    LoadSegments({MixedBytes(16384, 1), MixedBytes(16385, 2), {}, MixedBytes(100, 3), MixedBytes(50, 4)});
    SectionRecord& bp = AddSection(11, 2, -1, 0);
    bp.size = 0x200, bp.awsSize = 0x120, bp.rawCrc = 0x1111, bp.awsCrc = 0x2222, bp.encoding = 3;
    SectionRecord& fw = AddSection(9, 2, -1, 0);
    fw.size = 0x400, fw.awsSize = 0x180, fw.encoding = 3;
    AddSection(1, 4, 0, 1);
    AddSection(2, 4, 2, 3);  // its first segment is empty
    AddSection(5, 4, 4, 4);  // a type-5 section other than the lead's writer's: never written here
    run.areaMode = 12;
    run.fwInfoWord = 0xBEEF;
    run.info3 = 0;
    CreateImages();
    ASSERT_EQ(WriteSegments(run), 0);
    ASSERT_EQ(WriteSectionTables(run), 0);
    ASSERT_TRUE(QueuedPairs(run).empty());
    ReleaseRun(run);    // closes both images
    FinishImages(run);  // and puts them in place, as the end of a successful pass does

    std::vector<uint8_t> runImage = ReadFileBytes(dir.file("proj.RUN"));
    std::vector<uint8_t> aws = ReadFileBytes(dir.file("proj.AWS"));
    ImageTable runTable = ReadImageTable(runImage);
    ImageTable awsTable = ReadImageTable(aws);
    ASSERT_TRUE(runTable.ok) << runTable.problem;
    ASSERT_TRUE(awsTable.ok) << awsTable.problem;
    ASSERT_EQ(runTable.records.size(), 5u);

    const std::vector<SectionRecord>& r = runTable.records;
    EXPECT_EQ(+runTable.tail.tableOffset, 16384u + 16385u + 100u);
    EXPECT_EQ(+awsTable.tail.tableOffset, r[2].awsSize + r[3].awsSize);
    for (const ImageTable* t : {&runTable, &awsTable}) {
        EXPECT_EQ(t->tail.sectionCount, 5);
        EXPECT_EQ(t->tail.areaMode, 12);
        EXPECT_EQ(t->tail.fwInfoWord, 0xBEEF);
        EXPECT_EQ(t->tail.info3, 0);
    }
    // Both tables are the same bytes.
    EXPECT_EQ(Slice(runImage, runTable.tail.tableOffset, 5 * 42), Slice(aws, awsTable.tail.tableOffset, 5 * 42));

    segmentBytes.resize(5);
    ExpectWrittenSection(runImage, aws, r[2]);
    ExpectWrittenSection(runImage, aws, r[3]);
    EXPECT_EQ(+r[2].runOffset, 0u);
    EXPECT_EQ(+r[2].awsOffset, 0u);
    EXPECT_EQ(+r[3].runOffset, 16384u + 16385u);  // the empty first segment takes the current ends
    EXPECT_EQ(+r[3].awsOffset, +r[2].awsSize);

    // 16384 bytes are one chunk; 16385 are two, the second a stored 1-byte piece of 7 bytes.
    std::vector<ChunkInfo> chunks = ChunksIn(aws, r[2].awsOffset, r[2].awsSize);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].rawLength, 16384);
    EXPECT_EQ(chunks[0].tag, kChunkTagPacked);
    EXPECT_LT(chunks[0].payloadLength, 16384);
    EXPECT_EQ(chunks[1].rawLength, 16384);
    EXPECT_EQ(chunks[2].rawLength, 1);
    EXPECT_EQ(chunks[2].tag, kChunkTagStored);
    EXPECT_EQ(kChunkHeaderSize + chunks[2].payloadLength, 7u);

    // Info blocks and the type-5 section are listed but have no bytes in either file.
    for (int i : {0, 1, 4}) {
        EXPECT_EQ(+r[i].runOffset, 0u) << i;
        EXPECT_EQ(+r[i].awsOffset, 0u) << i;
    }
    EXPECT_EQ(+r[0].awsSize, 0x120u);
    EXPECT_EQ(+r[0].rawCrc, 0x1111);
    EXPECT_EQ(+r[0].awsCrc, 0x2222);
    EXPECT_EQ(+r[4].awsSize, 0u);
    EXPECT_EQ(+r[4].encoding, 0);
    EXPECT_EQ(+r[0].firstSegment, -1);
}

TEST_F(ImageWriterTest, EveryFailureOfAFileOrMemoryOperationQueuesItsChain) {
    // Operations of WriteSegments over one section of a 100-byte and a 20000-byte segment:
    //   alloc/lock: 1 segment buffer, 2 and 3 chunk buffers
    //   open/read/close of the object file: 1 and 2
    //   seek: 1 object file, 2 end of RUN, 3 end of AWS; 4 object file, 5 end of AWS
    //   write: 1 RUN, 2 chunk; 3 RUN, 4 and 5 chunks
    struct Case {
        PlatformOp op;
        uint32_t nth;
        bool shortTransfer;
        std::vector<Pair> queue;
    };
    const std::vector<Pair> chunkWrite = {{2, 1}, {53, 23}, {52, 97}, {9, 43}};
    const std::vector<Case> cases = {
        {PlatformOp::Write, 2, false, chunkWrite},
        {PlatformOp::Write, 5, true, chunkWrite},
        {PlatformOp::Write, 1, false, {{56, 1}, {9, 42}}},
        {PlatformOp::Write, 3, true, {{56, 1}, {9, 42}}},
        {PlatformOp::Read, 1, false, {{51, 65}, {9, 40}}},
        {PlatformOp::Read, 2, true, {{51, 65}, {9, 40}}},
        {PlatformOp::Open, 2, false, {{35, 77}, {51, 64}, {9, 40}}},
        // A failed close keeps the object file open, so the next segment's open is refused.
        {PlatformOp::Close, 1, false, {{35, 76}, {51, 64}, {9, 40}}},
        {PlatformOp::Seek, 4, false, {{51, 58}, {9, 40}}},
        {PlatformOp::Seek, 2, false, {{56, 58}, {9, 42}}},
        {PlatformOp::Seek, 5, false, {{2, 58}, {53, 23}, {52, 97}, {9, 43}}},
        {PlatformOp::Alloc, 1, false, {{9, 60}}},
        {PlatformOp::Lock, 1, false, {{9, 61}}},
        {PlatformOp::Alloc, 3, false, {{2, 60}, {53, 23}, {52, 97}, {9, 43}}},
        {PlatformOp::Lock, 2, false, {{2, 61}, {53, 23}, {52, 97}, {9, 43}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(PlatformOpName(c.op)) + " " + std::to_string(c.nth));
        LoadSegments({MixedBytes(100, 5), MixedBytes(20000, 6)});
        AddSection(1, 4, 0, 1);
        CreateImages();
        PlatformFaultReset();
        PlatformFaultArm({c.op, c.nth, c.shortTransfer});
        EXPECT_EQ(WriteSegments(run), 1);
        EXPECT_TRUE(PlatformFaultFired());
        PlatformFaultReset();
        EXPECT_EQ(QueuedPairs(run), c.queue);
        ClearErrors(run);
        ReleaseRun(run);
        EXPECT_EQ(PlatformBlocksHeld(), blocksBefore);
        EXPECT_EQ(PlatformFilesHeld(), 0);
    }
}

TEST_F(ImageWriterTest, StepsRefuseWhatTheyCannotWorkOn) {
    LoadSegments({MixedBytes(10, 7)});
    EXPECT_EQ(WriteSegments(run), 1);  // no section yet
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{9, 9}}));
    ClearErrors(run);

    AddSection(1, 4, 0, 0);
    EXPECT_EQ(WriteSegments(run), 1);  // RUN not created
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{56, 44}, {9, 42}}));
    ClearErrors(run);

    CreateImages();
    EXPECT_EQ(CreateRunFile(run), 1);
    EXPECT_EQ(CreateAwsFile(run), 1);
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{36, 78}, {37, 82}}));
    ClearErrors(run);

    uint32_t count = run.segmentCount;
    run.segmentCount = 0;
    EXPECT_EQ(WriteSegments(run), 1);
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{9, 39}}));
    run.segmentCount = count;
    ClearErrors(run);
    ReleaseRun(run);

    // The first create is the RUN file's, the second the AWS file's.
    for (uint32_t nth : {1u, 2u}) {
        PlatformFaultReset();
        PlatformFaultArm({PlatformOp::Create, nth, false});
        if (CreateRunFile(run) == 0) {
            EXPECT_EQ(CreateAwsFile(run), 1);
        }
        EXPECT_EQ(QueuedPairs(run), (nth == 1 ? std::vector<Pair>{{36, 79}} : std::vector<Pair>{{37, 79}}));
        EXPECT_EQ(nth == 1 ? run.runFile : run.awsFile, nullptr);
        PlatformFaultReset();
        ClearErrors(run);
        ReleaseRun(run);
    }
}

// What stands at an image's name stays until the pass has succeeded; then the new images
// replace it whole.
TEST_F(ImageWriterTest, CreatingAnImageReplacesWhatWasThereOnlyAtTheEndOfThePass) {
    const std::vector<uint8_t> earlier(5000, 0xEE);
    WriteFileBytes(dir.file("proj.RUN"), earlier);
    WriteFileBytes(dir.file("proj.AWS"), earlier);
    LoadSegments({MixedBytes(10, 8)});
    SectionRecord& bp = AddSection(11, 2, -1, 0);
    bp.awsSize = 77;
    CreateImages();
    ASSERT_EQ(WriteSectionTables(run), 0);
    ReleaseRun(run);
    for (const char* name : {"proj.RUN", "proj.AWS"}) EXPECT_EQ(ReadFileBytes(dir.file(name)), earlier) << name;
    ASSERT_EQ(FinishImages(run), 0);
    for (const char* name : {"proj.RUN", "proj.AWS"}) {
        std::vector<uint8_t> image = ReadFileBytes(dir.file(name));
        ASSERT_EQ(image.size(), 42u + 12u) << name;
        ImageTable t = ReadImageTable(image);
        ASSERT_TRUE(t.ok) << t.problem;
        EXPECT_EQ(+t.tail.tableOffset, 0u);
        EXPECT_EQ(+t.records[0].awsSize, 77u);
        EXPECT_EQ(+t.records[0].type, 11);
    }
}

// A rename that fails at the end of the pass: whichever of the three it is (keeping the earlier
// AWS, AWS into place, RUN into place), the earlier pair stands afterwards and no temporary.
TEST_F(ImageWriterTest, AFailedRenameLeavesTheEarlierPair) {
    const std::vector<uint8_t> earlierRun(300, 0x11), earlierAws(200, 0x22);
    for (uint32_t nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE("rename " + std::to_string(nth));
        WriteFileBytes(dir.file("proj.RUN"), earlierRun);
        WriteFileBytes(dir.file("proj.AWS"), earlierAws);
        LoadSegments({MixedBytes(10, 8)});
        AddSection(11, 2, -1, 0);
        CreateImages();
        ASSERT_EQ(WriteSectionTables(run), 0);
        ReleaseRun(run);
        PlatformFaultReset();
        PlatformFaultArm({PlatformOp::Rename, nth, false});
        EXPECT_EQ(FinishImages(run), 1);
        EXPECT_TRUE(PlatformFaultFired());
        PlatformFaultReset();
        EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{57, 79}}));
        EXPECT_EQ(ReadFileBytes(dir.file("proj.RUN")), earlierRun);
        EXPECT_EQ(ReadFileBytes(dir.file("proj.AWS")), earlierAws);
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
        ClearErrors(run);
        ReleaseRun(run);
    }
}

TEST_F(ImageWriterTest, TableWriteFailures) {
    // Operations of WriteSectionTables over two sections: seek 1 RUN end, 2 AWS end; writes
    // 1 and 3 RUN records, 2 and 4 AWS records, 5 RUN tail, 6 AWS tail.
    struct Case {
        PlatformOp op;
        uint32_t nth;
        Pair pair;
    };
    for (const Case& c : {Case{PlatformOp::Seek, 1, {22, 58}}, Case{PlatformOp::Seek, 2, {22, 58}},
                          Case{PlatformOp::Write, 1, {22, 1}}, Case{PlatformOp::Write, 4, {22, 1}},
                          Case{PlatformOp::Write, 5, {22, 1}}, Case{PlatformOp::Write, 6, {22, 1}}}) {
        SCOPED_TRACE(std::string(PlatformOpName(c.op)) + " " + std::to_string(c.nth));
        LoadSegments({MixedBytes(10, 9)});
        AddSection(11, 2, -1, 0);
        AddSection(9, 2, -1, 0);
        CreateImages();
        PlatformFaultReset();
        PlatformFaultArm({c.op, c.nth, true});
        EXPECT_EQ(WriteSectionTables(run), 1);
        PlatformFaultReset();
        EXPECT_EQ(QueuedPairs(run), std::vector<Pair>{c.pair});
        ClearErrors(run);
        ReleaseRun(run);
    }
}

}  // namespace
