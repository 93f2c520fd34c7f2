// inspect through the command on images of a known layout: it accepts them, shows their tails
// and tables, and refuses each kind of damage a reader can notice with a message that says
// where and what.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "byte_order.h"
#include "image_maker.h"
#include "tool_runner.h"

namespace {

// Runs the inspect command on a pair of image files, base.RUN and base.AWS, and checks its exit
// status and what it prints. The fixture makes a good pair before each test; a test then changes a
// few bytes, writes the file back and runs the command again. Both files end in a table of 42-byte
// section records followed by a 12-byte tail, whose first four bytes give the table's offset, so
// the helpers find a record from the end of the file. Status 1 means the images were read but do
// not hold together, 65 that they could not be read.
class Inspect : public ::testing::Test {
protected:
    // Some tests also call this in mid-run to put a good pair back over the damaged one, so that
    // each kind of damage is judged alone.
    void SetUp() override { MakeImages(base, Layout(), 12, 0x0102); }
    ToolResult Check() { return RunLocator({"inspect", base}); }
    void Damage(const std::string& ext, size_t offset, uint8_t xorWith) {
        auto b = ReadBytes(base + ext);
        // ASSERT_LT returns from this helper only, not from the calling test. The failure is
        // recorded and the file stays as it was.
        ASSERT_LT(offset, b.size());
        // XOR with a non-zero mask is sure to change the byte, whatever it held.
        b[offset] ^= xorWith;
        WriteBytes(base + ext, b);
    }
    uint32_t Table(const std::string& ext) {
        auto b = ReadBytes(base + ext);
        return LoadU32(&b[b.size() - 12]);
    }
    // The bytes of record `index`'s field at `field` in both images.
    void PatchRecord(size_t index, size_t field, std::vector<uint8_t> value, bool bothImages = true) {
        for (const char* ext : {".RUN", ".AWS"}) {
            auto b = ReadBytes(base + ext);
            // Table offset, then whole records, then the field: index 4 and field 24 give table +
            // 168 + 24. The caller must keep index and field inside the table.
            size_t at = LoadU32(&b[b.size() - 12]) + index * 42 + field;
            std::copy(value.begin(), value.end(), b.begin() + long(at));
            WriteBytes(base + ext, b);
            // RUN is first in the list, so stopping here leaves the AWS copy of the table
            // unchanged and the two tables differ.
            if (!bothImages) break;
        }
    }
    // Must stay declared before base: members are initialised in order of declaration, and base
    // calls dir.file().
    ScratchDir dir;
    std::string base = dir.file("img");
};

TEST_F(Inspect, AcceptsAGoodPairAndShowsTailsAndTable) {
    ToolResult r = Check();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("tail: tableOffset"), std::string::npos);
    EXPECT_NE(r.out.find("fwInfoWord 0x0102"), std::string::npos);
    EXPECT_NE(r.out.find("both images are consistent"), std::string::npos);
    EXPECT_NE(r.out.find("5 lead"), std::string::npos) << r.out;
}

TEST_F(Inspect, JsonListsEverySectionWithItsChunks) {
    ToolResult r = RunLocator({"inspect", base, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_TRUE(j["ok"].get<bool>());
    ASSERT_EQ(j["sections"].size(), 7u);
    EXPECT_EQ(j["run"]["tail"]["sectionCount"], 7);
    EXPECT_EQ(j["aws"]["tail"]["fwInfoWord"], 0x0102);
    EXPECT_FALSE(j["sections"][0]["written"].get<bool>());
    EXPECT_EQ(j["sections"][0]["name"], "BP-INFO");
    // 0x6000 bytes of type 1 make two chunks; the code group's 0x9000 + 0x2000 + 0x1800 make 3 + 1 + 1.
    EXPECT_EQ(j["sections"][3]["packedChunks"].get<int>() + j["sections"][3]["storedChunks"].get<int>(), 2);
    // Packed and stored chunks are added up because the layout fixes only their total. Each
    // segment is cut on its own, so no chunk spans two segments of the group.
    EXPECT_EQ(j["sections"][6]["packedChunks"].get<int>() + j["sections"][6]["storedChunks"].get<int>(), 5);
    EXPECT_GE(j["sections"][6]["storedChunks"].get<int>(), 1);  // the incompressible segment
}

TEST_F(Inspect, RefusesAFlippedByteInAChunk) {
    // The first chunk of the lead starts the AWS image; its payload begins after the 6-byte header.
    Damage(".AWS", 10, 0x40);
    ToolResult r = Check();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(LineCount(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("img.AWS: section 2 (lead)"), std::string::npos) << r.err;
}

TEST_F(Inspect, RefusesAFlippedByteInTheRawImage) {
    Damage(".RUN", 0x310, 0x01);  // inside the lead's second segment
    ToolResult r = Check();
    EXPECT_EQ(r.status, 1);
    // A changed raw byte leaves every length and offset right, so the CRC is what gives it away.
    EXPECT_NE(r.err.find("img.RUN: section 2 (lead): the CRC of its raw bytes is"), std::string::npos) << r.err;
}

TEST_F(Inspect, RefusesATruncatedFile) {
    auto b = ReadBytes(base + ".AWS");
    // With 5 bytes gone, the last 12 bytes of the file are 5 bytes of table and only 7 of the real
    // tail.
    b.resize(b.size() - 5);
    WriteBytes(base + ".AWS", b);
    ToolResult r = Check();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(LineCount(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("img.AWS: the last 12 bytes are no tail"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cut short"), std::string::npos) << r.err;
    // Cut by whole records instead, the tail is intact and names the length the file should have.
    SetUp();
    b = ReadBytes(base + ".RUN");
    std::vector<uint8_t> tail(b.end() - 12, b.end());
    // Drops the tail and the last 42-byte record; the saved tail then goes back on, still
    // describing the longer file.
    b.resize(b.size() - 12 - 42);
    b.insert(b.end(), tail.begin(), tail.end());
    WriteBytes(base + ".RUN", b);
    r = Check();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("img.RUN: the tail gives table offset"), std::string::npos) << r.err;
    // b is already the shortened file, so the length the tail asks for is one record, 42 bytes,
    // more than b.size().
    EXPECT_NE(r.err.find("should be " + std::to_string(b.size() + 42) + " bytes long, but it is " + std::to_string(b.size())),
              std::string::npos) << r.err;
}

TEST_F(Inspect, RefusesAFileShorterThanItsTail) {
    // The length has to be judged before the tail is looked for: with 3 bytes, size - 12 would
    // fall before the start of the file.
    WriteBytes(base + ".RUN", {1, 2, 3});
    ToolResult r = Check();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("img.RUN: the file is 3 bytes long, too short for its 12-byte tail"), std::string::npos) << r.err;
}

TEST_F(Inspect, RefusesTailsThatDisagree) {
    auto b = ReadBytes(base + ".AWS");
    // Only the AWS tail changes. RUN keeps 0x0102, which the message prints in decimal as 258.
    StoreU16(&b[b.size() - 12 + 8], 0x0103);  // fwInfoWord
    WriteBytes(base + ".AWS", b);
    ToolResult r = Check();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the tails disagree: fwInfoWord is 258 in"), std::string::npos) << r.err;
}

TEST_F(Inspect, RefusesACrcOffByOne) {
    for (const auto& [field, image, message] :
         std::vector<std::tuple<size_t, const char*, const char*>>{
             {24, ".RUN", "img.RUN: section 4 (type 2): the CRC of its raw bytes is"},
             {26, ".AWS", "img.AWS: section 4 (type 2): the CRC of its chunks is"}}) {
        // Without a fresh pair, the first round's wrong CRC would still be there in the second.
        SetUp();
        auto b = ReadBytes(base + ".RUN");
        size_t at = LoadU32(&b[b.size() - 12]) + 4 * 42 + field;
        // The cast keeps the sum in 16 bits, so a CRC of 0xFFFF becomes 0 and is still wrong.
        uint16_t crc = uint16_t(LoadU16(&b[at]) + 1);
        // Low byte first, and into both files: the tables must go on agreeing, or their
        // disagreement could be reported instead of the CRC.
        PatchRecord(4, field, {uint8_t(crc), uint8_t(crc >> 8)});
        ToolResult r = Check();
        EXPECT_EQ(r.status, 1) << image;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
}

TEST_F(Inspect, RefusesTablesThatDisagree) {
    // Little-endian bytes, so the address reads 0x00110000.
    PatchRecord(3, 20, {0x00, 0x00, 0x11, 0x00}, /*bothImages=*/false);  // address in the RUN copy only
    ToolResult r = Check();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the section tables disagree: record 3 differs in address"), std::string::npos) << r.err;
}

TEST_F(Inspect, RefusesRangesThatDoNotTileTheImages) {
    struct Case {
        size_t index, field;
        // Bytes as they lie in the record, low byte first; their number sets how wide the patch
        // is.
        std::vector<uint8_t> value;
        const char* message;
    };
    // By the messages, field 4 is the offset in RUN, 12 and 16 are the byte counts in RUN and AWS,
    // 28 is the type, 29 the encoding, 30 the origin, 36 the area offset and 40 the area. In the
    // last case the patched offset is 0x100 but the place starts at 0xBA, 0x46 bytes lower, so a
    // section's place begins ahead of its stored bytes.
    const Case cases[] = {
        {4, 4, {0x00, 0x70, 0x00, 0x00}, "img.RUN: section 4 (type 2) starts at offset 0x7000, but the sections written before it end at 0x63E0"},
        {6, 16, {0xFF, 0xFF, 0xFF, 0x00}, "img.AWS: section 6 (type 4): its 16777215 bytes from"},
        {6, 12, {0x00, 0x00, 0x01, 0x00}, "img.RUN: section 6 (type 4): its 65536 bytes from"},
        {0, 4, {0x10, 0x00, 0x00, 0x00}, "img.RUN: section 0 (BP-INFO): an info block has no bytes in the images"},
        {5, 28, {0x00}, "img.RUN: section 5 (type 0): type 0 marks a free slot"},
        {5, 28, {0x0C}, "type 12 is not a section type"},
        {5, 30, {0x03}, "origin 3 is none of 4"},
        {5, 29, {0x01}, "encoding is 1, but a written section is stored as chunks (3)"},
        {5, 40, {0x05, 0x00}, "area 5 is neither 4 nor 8"},
        {0, 36, {0x50, 0x00, 0x00, 0x00}, "img.RUN: section 0 (BP-INFO): area offset 0x50 in area 8 leaves no room"},
        // Section 5's place in area 4 moved onto section 4's stored bytes.
        {5, 36, {0x00, 0x01, 0x00, 0x00}, "img.RUN: section 5 (type 2): its place 0xBA-"},
    };
    for (const Case& c : cases) {
        SetUp();
        // Patches both tables alike, so the value itself is refused and not a difference between
        // the copies.
        PatchRecord(c.index, c.field, c.value);
        ToolResult r = Check();
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A store entry whose stored size is 0xFFFFFFFF gives an info block that no storage area can hold:
// its place would wrap past the 32-bit offsets.
TEST_F(Inspect, RefusesAStoredSizeThatRunsPastTheAreasOffsets) {
    // 0x66 + 0xFFFFFFFF is 0x100000065; cut to 32 bits it would be 0x65 and look like a small,
    // valid end.
    PatchRecord(0, 16, {0xFF, 0xFF, 0xFF, 0xFF});
    ToolResult r = Check();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("img.RUN: section 0 (BP-INFO): its 4294967295 stored bytes from area offset 0x66 in area 8 run "
                         "past the largest offset a storage area has"),
              std::string::npos)
        << r.err;
}

TEST_F(Inspect, RefusesChunksThatDecodeWrongly) {
    // The stored section's first chunk header: raw length one more than the piece.
    auto aws = ReadBytes(base + ".AWS");
    aws[4] = uint8_t(aws[4] + 1);
    WriteBytes(base + ".AWS", aws);
    ToolResult r = Check();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("img.AWS: section 2 (lead), chunk 0 at offset 0x0"), std::string::npos) << r.err;
}

TEST(InspectCommand, MissingImagesAreNamed) {
    ScratchDir dir;
    ToolResult r = RunLocator({"inspect", dir.file("none")});
    // Unreadable input gives 65, unlike the 1 for damaged images. Both files are missing, yet one
    // line is printed, and it names RUN.
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(LineCount(r.err), 1);
    EXPECT_NE(r.err.find("none.RUN: cannot be read"), std::string::npos) << r.err;
}

TEST(InspectCommand, AFurtherLeadSectionIsListedWithoutBytes) {
    ScratchDir dir;
    auto layout = Layout();
    MadeSection second = Loaded(5, 0, 14, {Pattern(0x10, 20, false)}, 0);
    // Layout() has seven sections, so this one gets index 7. The lead at index 2 remains the one
    // whose bytes are written.
    layout.push_back(second);
    MakeImages(dir.file("two"), layout, 12, 0);
    ToolResult r = RunLocator({"inspect", dir.file("two"), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_FALSE(j["sections"][7]["written"].get<bool>());
    EXPECT_TRUE(j["sections"][2]["written"].get<bool>());
}

}  // namespace
