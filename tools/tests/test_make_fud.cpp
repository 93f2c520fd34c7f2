// make-fud through the command: every form of bytes and fix-ups lands in the object file as the
// project builder lays it out, and every bad description is refused in one line that names the
// field, leaving an existing object file exactly as it was.
#include <gtest/gtest.h>

#include <filesystem>

#include "project_builder.h"
#include "tool_runner.h"

namespace {

// Runs make-fud on JSON descriptions written into a scratch folder and checks the exit status, the
// error line and the files left behind. For good input the object file is compared with what
// BuildObjectFile makes from a Project filled in by hand, so the test is about how the description
// is read, not about the file format itself. Bad input comes from a table of descriptions, each
// paired with a piece of the message it must cause. Status 65 stands for a description or output
// file that fails, 64 for a wrong command line.
TEST(MakeFud, EveryFormOfBytesAndFixupsBecomesTheProjectBuildersFile) {
    ScratchDir dir;
    WriteBytes(dir.file("blob.bin"), {0xDE, 0xAD, 0xBE, 0xEF});
    WriteText(dir.file("d.json"), R"({
      "trailerWord3": "0x1234",
      "segments": [
        { "name": "lead", "type": 5, "group": 3, "attributes": 200,
          "bytes": [ { "hex": "01 02:03-04" }, { "text": "AB" }, { "file": "blob.bin" }, { "fill": "0x7F", "size": 3 },
                     { "fill": "A1B2", "size": 5 } ],
          "fixups": [ { "target": "code", "pageOffset": 0,
                        "items": [ { "patch": 2, "target": "0x10" }, { "patch": 6, "target": 4 } ] } ] },
        { "name": "code", "type": 4, "bytes": { "fill": 0, "size": "0x20" },
          "fixups": [ { "target": "lead", "span": 9, "items": [ { "patch": "0x1C", "target": 1 } ] } ] }
      ] })");
    ToolResult r = RunLocator({"make-fud", dir.file("d.json"), "--output", dir.file("out.FUD")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("2 segments, 2 fix-up records"), std::string::npos) << r.out;

    fudbuild::Project expected;
    expected.trailerWord3 = 0x1234;
    fudbuild::Segment lead;
    lead.type = 5;
    lead.group = 3;
    lead.attributes = 200;
    // The five pieces in order: 4 hex bytes with their separators dropped, 2 of text, 4 from the
    // file, 3 of a one-byte fill, and 5 of a two-byte fill that is cut off in its third round.
    // That makes 18 bytes.
    lead.bytes = {1, 2, 3, 4, 'A', 'B', 0xDE, 0xAD, 0xBE, 0xEF, 0x7F, 0x7F, 0x7F, 0xA1, 0xB2, 0xA1, 0xB2, 0xA1};
    fudbuild::Fixup toCode;
    // The description names its target; the Project holds its index. "code" comes after "lead" in
    // the list, so a name may be used before its segment appears.
    toCode.targetSegment = 1;
    toCode.pageOffset = 0;
    toCode.items = {{2, 0x10}, {6, 4}};
    // The second target, 4, lies below the first, 0x10, and does not widen the span. Counting from
    // the lowest target instead would give 0x10 - 4 + 1 = 13.
    toCode.span = 0x10 - 0x10 + 1;  // by default the span covers the items from the first target on
    lead.fixups = {toCode};
    fudbuild::Segment code;
    // Group and attributes are absent from the description and left alone here, so the command's
    // defaults must equal those of the Segment struct.
    code.type = 4;
    code.bytes.assign(0x20, 0);
    fudbuild::Fixup toLead;
    toLead.targetSegment = 0;
    // The given span wins: the default for the single target 1 would be 1 - 1 + 1 = 1.
    toLead.span = 9;
    // The last place a 4-byte pointer fits: 0x1C + 4 is exactly the segment's 0x20 bytes.
    toLead.items = {{0x1C, 1}};
    code.fixups = {toLead};
    // The order matters, because the fix-ups above point at segments by index: 0 is lead, 1 is
    // code.
    expected.segments = {lead, code};
    EXPECT_EQ(ReadBytes(dir.file("out.FUD")), fudbuild::BuildObjectFile(expected));
}

TEST(MakeFud, DefaultOutputSitsBesideTheDescription) {
    ScratchDir dir;
    // Here bytes is a single object; the test above also uses an array of pieces. Both forms are
    // accepted.
    WriteText(dir.file("proj.json"), R"({"segments":[{"name":"a","type":1,"bytes":{"hex":"00"}}]})");
    ASSERT_EQ(RunLocator({"make-fud", dir.file("proj.json")}).status, 0);
    EXPECT_TRUE(Exists(dir.file("proj.FUD")));
}

TEST(MakeFud, TheExampleBuildsTheSameBytesEveryTime) {
    ScratchDir dir;
    ASSERT_EQ(RunLocator({"make-fud", SourcePath("examples/example.json"), "--output", dir.file("a.FUD")}).status, 0);
    ASSERT_EQ(RunLocator({"make-fud", SourcePath("examples/example.json"), "--output", dir.file("b.FUD")}).status, 0);
    auto a = ReadBytes(dir.file("a.FUD"));
    // Keeps the comparison below from passing on two equally empty or stunted files.
    EXPECT_GT(a.size(), 100000u);
    // The two runs differ in their output name, so equal bytes also show that the name does not
    // get into the file.
    EXPECT_EQ(a, ReadBytes(dir.file("b.FUD")));
}

struct BadDescription {
    const char* json;
    // Only a fragment: the test searches for it inside the line, which also holds the
    // description's file name.
    const char* message;  // what the one line must say
};

class MakeFudRefuses : public ::testing::TestWithParam<BadDescription> {};

TEST_P(MakeFudRefuses, WithOneLineNamingTheFieldAndTheOldFileUntouched) {
    ScratchDir dir;
    WriteText(dir.file("bad.json"), GetParam().json);
    const std::vector<uint8_t> good = {'g', 'o', 'o', 'd'};
    // Without --output the command writes beside the description under the same base name, so this
    // is the very file a careless run would overwrite.
    WriteBytes(dir.file("bad.FUD"), good);
    ToolResult r = RunLocator({"make-fud", dir.file("bad.json")});
    EXPECT_EQ(r.status, 65);
    // Holds for JSON syntax errors too, so the parser's own message must fit on the one line.
    EXPECT_EQ(LineCount(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bad.json"), std::string::npos) << r.err;
    EXPECT_EQ(ReadBytes(dir.file("bad.FUD")), good);
    // Nothing else was left in the folder: no temporary file, no partial object file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
}

// Several rows sit right on a limit. In a 4-byte segment a 4-byte pointer fits only at patch 0, so
// 1 is refused; the last valid target is 3, so 4 is refused; a 2-byte page fits up to offset 2, so
// 3 is refused. The row with "segment" has both an unknown field and no "segments", and the
// unknown field must be the one reported.
const BadDescription kBadDescriptions[] = {
    {R"({"segments": [ {"name": "a",} ]})", "not valid JSON: parse error at line 1"},
    {R"([1, 2])", "the description: must be an object"},
    {R"({"segment": []})", "has no field \"segment\""},
    {R"({})", "segments: is missing"},
    {R"({"segments": {}})", "segments: must be an array"},
    {R"({"segments": [ {"type": 1, "bytes": {"hex": "00"}} ]})", "segments[0].name: must be a non-empty text"},
    {R"({"segments": [ {"name": "a", "type": 1, "bytes": {"hex": "00"}}, {"name": "a", "type": 1, "bytes": {"hex": "00"}} ]})",
     "segments[1].name: \"a\" is already the name of segments[0]"},
    {R"({"segments": [ {"name": "a", "bytes": {"hex": "00"}} ]})", "segments[0].type: is missing"},
    {R"({"segments": [ {"name": "a", "type": 11, "bytes": {"hex": "00"}} ]})", "segments[0].type: 11 is out of range (0 to 10)"},
    {R"({"segments": [ {"name": "a", "type": 1, "group": 4, "bytes": {"hex": "00"}} ]})", "segments[0].group: 4 is out of range"},
    {R"({"segments": [ {"name": "a", "type": "0x1G", "bytes": {"hex": "00"}} ]})", "segments[0].type: \"0x1G\" is not a hexadecimal number"},
    {R"({"segments": [ {"name": "a", "type": 1, "bytes": {"hex": "0G"}} ]})", "segments[0].bytes.hex: holds 'G', not a hex digit"},
    {R"({"segments": [ {"name": "a", "type": 1, "bytes": {"hex": "000"}} ]})", "segments[0].bytes.hex: has an odd number of hex digits"},
    {R"({"segments": [ {"name": "a", "type": 1, "bytes": [{"hex": "00", "text": "x"}]} ]})",
     "segments[0].bytes[0]: must have exactly one of hex, text, file or fill"},
    {R"({"segments": [ {"name": "a", "type": 1, "bytes": {"fill": 1}} ]})", "segments[0].bytes.size: is missing"},
    {R"({"segments": [ {"name": "a", "type": 1, "bytes": {"fill": 256, "size": 1}} ]})", "segments[0].bytes.fill: 256 is out of range"},
    {R"({"segments": [ {"name": "a", "type": 1, "bytes": {"file": "missing.bin"}} ]})",
     "segments[0].bytes.file: " /* then the file's path and the reason */},
    {R"({"segments": [ {"name": "a", "type": 1, "bytes": {"hex": "0000"}, "fixups": [ {"target": "b", "items": []} ]} ]})",
     "segments[0].fixups[0].target: no segment is named \"b\""},
    {R"({"segments": [ {"name": "a", "type": 1, "bytes": {"hex": "00000000"}, "fixups": [ {"target": "a", "items": [ {"patch": 1, "target": 0} ]} ]} ]})",
     "segments[0].fixups[0].items[0].patch: 1 leaves no room for the 4-byte pointer inside the 4-byte segment"},
    {R"({"segments": [ {"name": "a", "type": 1, "bytes": {"hex": "00000000"}, "fixups": [ {"target": "a", "items": [ {"patch": 0, "target": 4} ]} ]} ]})",
     "segments[0].fixups[0].items[0].target: 4 is not inside \"a\" (4 bytes)"},
    {R"({"segments": [ {"name": "a", "type": 1, "bytes": {"hex": "00000000"}, "fixups": [ {"target": "a", "pageOffset": 3, "items": []} ]} ]})",
     "segments[0].fixups[0].pageOffset: 3 leaves no room for the 2-byte page"},
    {R"({"segments": [ {"name": "a", "type": 1, "bytes": {"hex": "00000000"}, "fixups": [ {"target": "a", "items": [ {"patch": 0} ]} ]} ]})",
     "segments[0].fixups[0].items[0]: needs both patch and target"},
};

// Names each case by its zero-based row, as in case0, since gtest allows no spaces or punctuation
// there. A row inserted in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(Descriptions, MakeFudRefuses, ::testing::ValuesIn(kBadDescriptions),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(MakeFud, AMissingDescriptionIsNamed) {
    ScratchDir dir;
    ToolResult r = RunLocator({"make-fud", dir.file("none.json"), "--output", dir.file("x.FUD")});
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(LineCount(r.err), 1);
    EXPECT_NE(r.err.find("none.json: cannot be read"), std::string::npos) << r.err;
    // A failed run must not leave an empty object file at the path it was given.
    EXPECT_FALSE(Exists(dir.file("x.FUD")));
}

TEST(MakeFud, AnOutputThatCannotBeWrittenIsNamed) {
    ScratchDir dir;
    WriteText(dir.file("d.json"), R"({"segments":[{"name":"a","type":1,"bytes":{"hex":"00"}}]})");
    // The description is good, so the failure can only come from writing. The command does not
    // create missing folders.
    ToolResult r = RunLocator({"make-fud", dir.file("d.json"), "--output", dir.file("no/such/folder/x.FUD")});
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(LineCount(r.err), 1);
    EXPECT_NE(r.err.find("cannot write " + dir.file("no/such/folder/x.FUD")), std::string::npos) << r.err;
}

// No a.json is made here, yet the status is 64 and not 65: the arguments are judged before the
// description is opened. The cases are no description, one too many, an option without its value,
// an unknown option and an unknown command.
TEST(MakeFud, CommandLineMistakesExitWith64) {
    EXPECT_EQ(RunLocator({"make-fud"}).status, 64);
    EXPECT_EQ(RunLocator({"make-fud", "a.json", "b.json"}).status, 64);
    EXPECT_EQ(RunLocator({"make-fud", "a.json", "--output"}).status, 64);
    EXPECT_EQ(RunLocator({"make-fud", "a.json", "--frobnicate"}).status, 64);
    EXPECT_EQ(RunLocator({"frobnicate"}).status, 64);
}

}  // namespace
