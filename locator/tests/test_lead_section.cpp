// The lead section: placed at bankBase, relocated on its own, written first into both images,
// and its fix-ups cleared so that the general steps pass over it; with the failure chains.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "byte_order.h"
#include "chunk_decoder.h"
#include "crc16.h"
#include "driver.h"
#include "errors.h"
#include "host_fixture.h"
#include "image_writer.h"
#include "lead_section.h"
#include "object_file.h"
#include "project_builder.h"
#include "relocation.h"
#include "sections.h"
#include "state.h"

namespace {

// The i / 7 term keeps the data from repeating every 256 bytes, as i * 13 alone would in 8 bits:
// byte 256 is seed + 36, not seed. Data shifted by a whole 256 bytes therefore still fails a
// comparison.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(seed + i * 13 + i / 7);
    return bytes;
}

// In a fix-up, the second value is the offset that receives a 16-bit page number, or -1 for none,
// and the third is the index of the target segment. Each inner pair gives the offset that receives
// a far pointer, then the offset in the target: {0x20, 0x08} with target 1 stores at 0x20 a
// pointer to byte 8 of segment 1.
fudbuild::Segment Seg(uint8_t type, size_t size, uint8_t seed, std::vector<fudbuild::Fixup> fixups = {}) {
    return {"", 0, 0, type, Pattern(size, seed), std::move(fixups)};
}

// Each test fills project, calls Load to turn it into a run context, adds sections by hand and
// then calls the step under test. TearDown releases the run, so a test need not do so itself.
class LeadSectionTest : public LocatorTest {
protected:
    TempDir dir;
    fudbuild::Project project;
    int blocksBefore = 0;

    void SetUp() override {
        LocatorTest::SetUp();
        // Counted after the base SetUp, so that blocks the base fixture holds are not taken for
        // leaks in TearDown.
        blocksBefore = PlatformBlocksHeld();
        std::snprintf(run.basePath, sizeof run.basePath, "%s", dir.file("proj").c_str());
        run.bankBase = 0x100000;
        run.bankSize = 0x4000;
        run.projectWindowBase = 0xC0000;
        run.projectWindowSize = 0x10000;
        // Four pages in a window of 0x10000 make pages of 0x4000 bytes, the same as bankSize. An
        // offset within a bank is thus also the offset within its window page.
        run.projectPagesPerWindow = 4;
        run.codeWindowBase = 0xD0000;
        run.codeWindowSize = 0x10000;
        run.codePagesPerWindow = 4;
    }
    void TearDown() override {
        // The release must come before the counts, since the run still holds its tables and both
        // image files until then.
        ReleaseRun(run);
        EXPECT_EQ(PlatformBlocksHeld(), blocksBefore);
        EXPECT_EQ(PlatformFilesHeld(), 0);
        LocatorTest::TearDown();
    }

    // The object file on disk and read back by the locator's own readers; images created.
    void Load(bool relocTable = true) {
        // The trailer is read first because it supplies the offsets and sizes by which the two
        // table readers find their data. A failed ASSERT leaves only this helper; the calling test
        // carries on.
        WriteFileBytes(dir.file("proj.FUD"), fudbuild::BuildObjectFile(project));
        ASSERT_EQ(ReadObjectTrailer(run), 0);
        ASSERT_EQ(ReadSegmentTable(run), 0);
        ASSERT_EQ(ReadFixupTable(run), 0);
        ASSERT_EQ(AllocSectionTable(run), 0);
        ASSERT_EQ(CreateRunFile(run), 0);
        ASSERT_EQ(CreateAwsFile(run), 0);
        if (relocTable) {
            ASSERT_EQ(AllocRelocTable(run), 0);
        }
        // Starting from an empty queue lets a test compare the whole queue with the pairs of the
        // one call it checks.
        ASSERT_TRUE(QueuedPairs(run).empty());
    }

    // Needs the section table from Load. The record is filled in place and returned by reference,
    // so a test sees what later steps store in it, until the run is released. Sections without
    // segments, types 9 and 11 here, pass -1 as first.
    SectionRecord& AddSection(uint8_t type, int16_t first, int16_t last) {
        SectionRecord* p = LookupSection(run, kFreeSlot);
        p->type = type;
        p->origin = type == 9 || type == 11 ? 2 : 4;
        p->firstSegment = first;
        p->lastSegment = last;
        return *p;
    }

    // An image as it stands, read through the locator's own handle while it holds the file (no
    // other opener may share it); the position is left at the end, where the writer appends.
    std::vector<uint8_t> Image(const char* extension) {
        FileHandle file = std::string(extension) == "RUN" ? run.runFile : run.awsFile;
        // Once the run has closed the image, there is no handle and no sharing conflict, so the
        // file is read by path.
        if (!file) return ReadFileBytes(dir.file(std::string("proj.") + extension));
        uint32_t size = 0, delivered = 0;
        EXPECT_NE(PlatformSeekEnd(file, &size), 0);
        std::vector<uint8_t> bytes(size);
        EXPECT_NE(PlatformSeekFile(file, 0), 0);
        EXPECT_NE(PlatformReadFile(file, bytes.data(), size, &delivered), 0);
        EXPECT_EQ(delivered, size);
        return bytes;
    }
};

TEST_F(LeadSectionTest, LeadIsPlacedAtBankBaseRelocatedAndWrittenFirst) {
    // The lead's first segment points into its second; the type-1 segment points into the lead.
    project.segments = {
        Seg(5, 0x300, 1, {{0x10, 0x10, 1, {{0x20, 0x08}}, {}}}),
        Seg(6, 0x200, 2),
        Seg(1, 0x100, 3, {{0x4, -1, 0, {{0x00, 0x40}}, {}}}),
    };
    Load();
    AddSection(11, -1, 0);
    AddSection(9, -1, 0);
    SectionRecord& lead = AddSection(5, 0, 1);
    AddSection(1, 2, 2);

    ASSERT_EQ(PlaceLeadSection(run), 0);
    EXPECT_TRUE(QueuedPairs(run).empty());
    // The unary plus hands EXPECT_EQ a temporary value instead of a reference to the record's
    // field.
    EXPECT_EQ(+lead.address, 0x100000u);
    EXPECT_EQ(+run.segments[0].address, 0x100000u);
    // The second segment follows the first directly: 0x100000 + 0x300.
    EXPECT_EQ(+run.segments[1].address, 0x100300u);

    std::vector<uint8_t> expected = Pattern(0x300, 1);
    StoreU16(expected.data() + 0x10, 0);                                  // page of 0x100308
    // The target is 0x100300 + 8 = 0x100308, which is 0x308 into page 0. In the project window
    // that is 0xC0000 + 0x308 = 0xC0308, written as C030:0008.
    StoreU32(expected.data() + 0x20, FarPointer(run, 0, 0x100308, 2));         // C030:0008
    EXPECT_EQ(LoadU32(expected.data() + 0x20), 0xC0300008u);
    std::vector<uint8_t> second = Pattern(0x200, 2);
    expected.insert(expected.end(), second.begin(), second.end());

    std::vector<uint8_t> runImage = Image("RUN");
    std::vector<uint8_t> aws = Image("AWS");
    EXPECT_EQ(runImage, expected);
    EXPECT_EQ(+lead.runOffset, 0u);
    EXPECT_EQ(+lead.awsOffset, 0u);
    EXPECT_EQ(+lead.awsSize, aws.size());
    // The two checksums differ in data and in start value: rawCrc covers the plain RUN bytes from
    // 0xFFFF, awsCrc the packed AWS bytes from 0.
    EXPECT_EQ(+lead.rawCrc, Crc16Block(runImage.data(), uint32_t(runImage.size()), 0xFFFF));
    EXPECT_EQ(+lead.awsCrc, Crc16Block(aws.data(), uint32_t(aws.size()), 0));
    std::vector<uint8_t> decoded;
    std::string error;
    // Unpacking the stream checks its content without tying the test to one particular packed
    // form.
    ASSERT_TRUE(UnpackChunkStream(aws.data(), aws.size(), decoded, error)) << error;
    EXPECT_EQ(decoded, expected);

    for (int i : {0, 1}) {
        EXPECT_EQ(run.segments[i].fixupSize, 0u) << i;
        EXPECT_EQ(run.segments[i].relocNumber, 0) << i;
    }
    // The general collection that follows makes entries only for the other segments.
    ASSERT_EQ(CollectRelocs(run), 0);
    EXPECT_EQ(run.relocCount, 1u);
    EXPECT_EQ(run.segments[2].relocFirst, 0);
    EXPECT_EQ(run.segments[2].relocNumber, 1);
    // The type-1 segment's pointer aims at offset 0x40 of the lead, so its entry can hold the
    // final address 0x100000 + 0x40 only because the lead is already placed.
    EXPECT_EQ(+run.relocs[0].address, 0x100040u);
}

TEST_F(LeadSectionTest, WithoutALeadNothingIsWritten) {
    project.segments = {Seg(1, 0x100, 4, {{0x4, -1, 0, {{0x00, 0x40}}, {}}})};
    Load();
    AddSection(11, -1, 0);
    AddSection(1, 0, 0);
    ASSERT_EQ(PlaceLeadSection(run), 0);
    EXPECT_TRUE(QueuedPairs(run).empty());
    EXPECT_EQ(run.relocCount, 0u);
    EXPECT_TRUE(Image("RUN").empty());
    EXPECT_TRUE(Image("AWS").empty());
    // One fix-up takes 16 bytes plus 8 for each pointer, here one.
    EXPECT_EQ(run.segments[0].fixupSize, 16u + 8u);  // untouched for the general steps
}

TEST_F(LeadSectionTest, OnlyTheFirstTypeFiveSectionIsTheLead) {
    project.segments = {Seg(5, 0x40, 5), Seg(5, 0x30, 6)};
    // The fix-up aims at segment 1, which belongs to the second type-5 section and still has
    // address 0. Placing the lead succeeds all the same.
    project.segments[0].fixups = {{0x4, -1, 1, {{0x0, 0x0}}, {}}};
    Load();
    AddSection(11, -1, 0);
    AddSection(9, -1, 0);
    SectionRecord& first = AddSection(5, 0, 0);
    SectionRecord& second = AddSection(5, 1, 1);
    ASSERT_EQ(PlaceLeadSection(run), 0);
    EXPECT_EQ(+first.address, 0x100000u);
    EXPECT_EQ(+second.address, 0u);
    EXPECT_EQ(+run.segments[1].address, 0u);
    EXPECT_EQ(Image("RUN").size(), 0x40u);
    EXPECT_EQ(run.segments[1].fixupSize, 0u);  // it had none; the first's are cleared
    EXPECT_EQ(run.segments[0].fixupSize, 0u);

    // A project of info blocks and lead sections only: the general writer adds nothing.
    ASSERT_EQ(WriteSegments(run), 0);
    // Still 0x40 and not 0x70: the second type-5 section's 0x30 bytes are not written here either.
    EXPECT_EQ(Image("RUN").size(), 0x40u);
    EXPECT_EQ(Image("AWS").size(), +first.awsSize);
}

TEST_F(LeadSectionTest, FailuresQueueTheirChains) {
    struct Case {
        const char* what;
        std::vector<fudbuild::Fixup> leadFixups;
        int16_t lastSegment;
        bool relocTable;
        // The number in a fault says which call of that operation fails, counted from the reset
        // just before PlaceLeadSection; true makes the transfer short instead. Write 2 belongs to
        // a chunk and write 3 to the RUN image, so a change in the order of writes moves these
        // cases.
        std::optional<PlatformFault> fault;
        // The pairs run from the innermost failure to the outermost, so every chain ends in a pair
        // starting with 6.
        std::vector<Pair> queue;
    };
    // The page number at 0x10 fits well inside the 0x300-byte segment. The failing variant puts it
    // at 0x2FF, where its second byte would fall at 0x300, one past the end; 0x2FE is the last
    // offset that fits.
    const std::vector<fudbuild::Fixup> good = {{0x10, 0x10, 1, {{0x20, 0x08}}, {}}};
    const std::vector<Case> cases = {
        {"a lead segment outside the segment array", good, 7, true, {}, {{18, 39}, {27, 52}, {6, 27}}},
        {"a fix-up naming a segment outside the table", {{0x10, -1, 9, {{0x20, 0x08}}, {}}}, 1, true, {},
         {{26, 85}, {48, 53}, {6, 28}}},
        {"no relocation table and nothing to collect", {}, 1, false, {}, {{6, 29}}},
        {"no relocation table for the lead's entries", good, 1, false, {}, {{26, 62}, {48, 53}, {6, 28}}},
        {"a page number outside its segment", {{0x10, 0x2FF, 1, {{0x20, 0x08}}, {}}}, 1, true, {},
         {{42, 86}, {24, 41}, {6, 32}}},
        {"a chunk write fails", good, 1, true, PlatformFault{PlatformOp::Write, 2, false},
         {{2, 1}, {53, 23}, {52, 97}, {24, 43}, {6, 32}}},
        {"the RUN write comes up short", good, 1, true, PlatformFault{PlatformOp::Write, 3, true},
         {{56, 1}, {24, 42}, {6, 32}}},
        {"the lead's buffer cannot be had", good, 1, true, PlatformFault{PlatformOp::Alloc, 1, false},
         {{24, 60}, {6, 32}}},
        {"the lead's buffer cannot be locked", good, 1, true, PlatformFault{PlatformOp::Lock, 1, false},
         {{24, 60}, {6, 32}}},
        {"reading a lead segment fails", good, 1, true, PlatformFault{PlatformOp::Read, 2, false},
         {{51, 65}, {24, 40}, {6, 32}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The type-1 segment keeps the fix-up table from being empty when the lead has none.
        project.segments = {Seg(5, 0x300, 1, c.leadFixups), Seg(6, 0x200, 2),
                            Seg(1, 0x10, 3, {{0x4, -1, 0, {{0x0, 0x0}}, {}}})};
        Load(c.relocTable);
        AddSection(11, -1, 0);
        AddSection(5, 0, c.lastSegment);
        // Load has already allocated, locked, read and perhaps written, so the counts must restart
        // here for the case numbers to hold.
        PlatformFaultReset();
        if (c.fault) PlatformFaultArm(*c.fault);
        EXPECT_EQ(PlaceLeadSection(run), 1);
        // Resetting again keeps a fault that did not fire away from the release and the next
        // case's Load.
        PlatformFaultReset();
        EXPECT_EQ(QueuedPairs(run), c.queue);
        // Load asserts an empty queue, so this case's pairs must go before the next one starts.
        ClearErrors(run);
        ReleaseRun(run);
    }
}

TEST_F(LeadSectionTest, ClearingStopsAtASegmentOutsideTheArray) {
    project.segments = {Seg(5, 0x10, 1, {{0x4, -1, 0, {{0x0, 0x0}}, {}}})};
    Load();
    // Segments 0 to 3 are claimed but only index 0 exists, so clearing fails at index 1, after
    // segment 0 has been done. Nothing is rolled back.
    AddSection(5, 0, 3);
    EXPECT_EQ(ClearLeadFixups(run), 1);
    EXPECT_EQ(QueuedPairs(run), (std::vector<Pair>{{28, 39}}));
    EXPECT_EQ(run.segments[0].fixupSize, 0u);  // the segments before it are cleared
}

}  // namespace
