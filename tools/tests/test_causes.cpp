// After a failed run the command says what happened in the engineer's terms, in a second line
// after the library's message and as "cause" (and "overflow") in the JSON: the missing file,
// the store entry and where it was looked for, the refused field, the region that overflowed
// and by how much. The overflow figures are checked against runs with one byte more and one
// byte less room. On success it prints the use of each region as linkers do.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "project_builder.h"
#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The doubled backslash passes the two characters \n to the command, which itself turns them into
// a line break. A text that ends in \n therefore has an empty last line, which one of the cases
// below relies on.
const char* const kBp = "EXAMPLE\\nSTATION-1\\nBP";
const char* const kFw = "EXAMPLE\\n\\nFW";

// The example's profile with some [memory] keys set to other values.
std::string ProfileWith(const std::vector<std::pair<std::string, std::string>>& keys) {
    std::string text = ReadText(SourcePath("examples/target.ini"));
    for (const auto& [key, value] : keys) {
        // The pattern needs a newline before the key and at least one space before the equals
        // sign. A key that the profile lacks, or that is written differently, matches nothing: the
        // text comes back unchanged and no error is raised. With {"sectionLimit", "3"} the whole
        // line becomes "sectionLimit = 3".
        std::regex line("\\n" + key + " +=[^\\n]*");
        text = std::regex_replace(text, line, "\n" + key + " = " + value);
    }
    return text;
}

// Gives a test its own object file, profile and copy of the store under a scratch directory, so
// that it can delete or damage them without touching the examples. Run and RunJson start the
// command on these files, and CauseLine picks out the line under test.
class Causes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RunLocator({"make-fud", SourcePath("examples/example.json"), "--output", base + ".FUD"}).status, 0);
        // Without an overwrite option this copy fails on files that already exist, so the store
        // must be removed before SetUp is called a second time.
        fs::copy(SourcePath("examples/store"), store, fs::copy_options::recursive);
    }
    ToolResult Run(const std::vector<std::string>& extra, const std::string& profileText = "") {
        // The profile is written afresh for each run, so no settings carry over from an earlier
        // one. An empty profileText selects the example's profile.
        WriteText(profile, profileText.empty() ? ReadText(SourcePath("examples/target.ini")) : profileText);
        std::vector<std::string> args = {"run", base, "--profile", profile, "--bp-info", kBp, "--fw-info", kFw,
                                         "--store", store, "--delete-records", "none"};
        // The extra options go last because some repeat a default given above, such as --bp-info
        // or --delete-records, and the tests count on the later value being the one used.
        args.insert(args.end(), extra.begin(), extra.end());
        return RunLocator(args);
    }
    json RunJson(const std::vector<std::string>& extra, const std::string& profileText = "") {
        std::vector<std::string> a = extra;
        a.push_back("--json");
        ToolResult r = Run(a, profileText);
        // A nonzero status is allowed here, since most callers want a failed run. Output that is
        // not JSON makes the parse throw, which fails the test.
        EXPECT_NE(r.status, -1) << r.err;
        return json::parse(r.out);
    }
    static std::string CauseLine(const std::string& out) {
        // The searched text is 8 characters long with its leading newline. In "x\ncause: full\n"
        // it is found at 1 and the next newline is at 13, so 13 - 1 - 8 = 4 characters, "full",
        // are returned. If no newline follows, substr stops at the end of the text. Without a
        // cause line the result is empty.
        size_t at = out.find("\ncause: ");
        return at == std::string::npos ? "" : out.substr(at + 8, out.find('\n', at + 1) - at - 8);
    }

    ScratchDir dir;
    // These initialisers call dir.file, so dir has to stay declared before them.
    std::string base = dir.file("ex"), profile = dir.file("target.ini"), store = dir.file("store");
};

TEST_F(Causes, EachFailureKindNamesItsCause) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::vector<std::string> options;
        std::string profileText;
        int message;
        std::string cause;
    };
    const std::string fwEntry = store + "/EXAMPLE/FW/FW-INFO.entry";
    // In the reserve case 0x30000 is 196608, and 196608 + 65536 = 262144 = 0x40000. That equals
    // area4End exactly, so the case sits on the boundary where the reserve is first refused. The
    // 6006 case leaves its cause empty because the loop supplies both its profile change and its
    // expected text.
    const std::vector<Case> cases = {
        {"a missing object file", [&] { fs::remove(base + ".FUD"); }, {}, "", 6004,
         base + ".FUD: the object file does not exist (No such file or directory)"},
        {"a missing store entry", [&] { fs::remove(fwEntry); }, {}, "", 6005,
         "store entry FW-INFO of EXAMPLE / FW is missing: there is no file " + fwEntry},
        {"a store entry cut short", [&] { WriteText(fwEntry, ReadText(fwEntry) + "length = 19\n"); }, {}, "", 6005,
         "store entry FW-INFO of EXAMPLE / FW: " + fwEntry + " delivers 19 bytes; a description has 20"},
        {"a BP info text without a last line", [] {}, {"--bp-info", "EXAMPLE\\nSTATION-1\\n"}, "", 6000,
         "--bp-info ends in a newline: its last line is empty"},
        {"a section limit the locator does not know", [] {}, {}, ProfileWith({{"sectionLimit", "3"}}), 6000,
         "memory.sectionLimit is 3; the locator knows 1 (at most 8 sections) and 2 (at most 32)"},
        {"area mode 2 without areaSelect", [] {}, {}, ProfileWith({{"areaSelect", "0"}}), 6000,
         "memory.areaSelect is 0 while --area-mode is 2"},
        {"a reserve as large as the area", [] {}, {"--area4-reserve", "0x30000"}, "", 6000,
         "--area4-reserve 196608 plus the 65536 bytes the run adds is 262144, not below memory.area4End 0x40000"},
        {"a failing target query", [] {}, {}, ReadText(SourcePath("examples/target.ini")) + "", 6006, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The inherited TearDown does nothing, so the two removals below do the actual cleaning.
        // They undo the previous case's damage and clear the way for SetUp to copy the store
        // again.
        TearDown();
        fs::remove_all(store);
        fs::remove(base + ".FUD");
        SetUp();
        // The damage has to come after SetUp, which would otherwise put the removed or altered
        // file back.
        c.arrange();
        std::string text = c.profileText;
        if (c.message == 6006) {
            text = ReadText(SourcePath("examples/target.ini"));
            // Replaces everything from the key up to its line end. If the line starts at 10 and
            // its newline is at 21, 11 characters go. A profile without the key makes replace
            // throw, so this case cannot run by accident with a working query.
            text.replace(text.find("emsInfo "), text.find('\n', text.find("emsInfo ")) - text.find("emsInfo "),
                         "emsInfo = fail");
        }
        ToolResult r = Run(c.options, text);
        ASSERT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("message " + std::to_string(c.message)), std::string::npos) << r.out;
        std::string expected = c.message == 6006 ? "the host's target query GetFWEMSInfo failed ([queries] emsInfo = fail"
                                                 : c.cause;
        EXPECT_NE(CauseLine(r.out).find(expected), std::string::npos) << r.out;
        // The JSON carries the same line next to the library's pair.
        std::vector<std::string> withJson = c.options;
        withJson.push_back("--json");
        // The same failure is produced a second time with --json, and the two causes must then be
        // equal in full, whereas the check against the expected text above accepts a longer line.
        ToolResult rj = Run(withJson, text);
        json j = json::parse(rj.out);
        EXPECT_EQ(j["message"]["number"], c.message);
        // Stops here on a null cause, because get<std::string> below would throw on it.
        ASSERT_TRUE(j["cause"].is_string()) << rj.out;
        EXPECT_EQ(j["cause"].get<std::string>(), CauseLine(r.out));
        EXPECT_FALSE(j.contains("overflow"));
    }
}

// The README's lesson: a project needs a type-1 segment and a fix-up record.
TEST_F(Causes, AProjectWithoutTypeOneOrFixupsIsToldWhatItLacks) {
    fudbuild::Project p;
    fudbuild::Segment lead;
    lead.type = 5;
    lead.bytes.assign(0x40, 0x90);
    // The type-5 segment has a fix-up record, so the missing type-1 segment is the only thing
    // lacking. The second half reverses this: the type becomes 1 and the records are cleared.
    lead.fixups = {{0x10, -1, 0, {{0x20, 0x08}}, {}}};
    p.segments = {lead};
    WriteBytes(base + ".FUD", fudbuild::BuildObjectFile(p));
    ToolResult r = Run({});
    EXPECT_NE(CauseLine(r.out).find("the project has no segment of type 1"), std::string::npos) << r.out;
    p.segments[0].type = 1;
    p.segments[0].fixups.clear();
    WriteBytes(base + ".FUD", fudbuild::BuildObjectFile(p));
    r = Run({});
    EXPECT_NE(CauseLine(r.out).find("holds no fix-up records; every project needs at least one"), std::string::npos)
        << r.out;
}

// Each region that can overflow, with the limit that decides it. The figures are the
// command's; one more byte of room must let the project fit, one less must not.
TEST_F(Causes, AnOverflowGivesRegionNeedAndRoomThatOneByteMoreOrLessConfirms) {
    struct Case {
        const char* region;
        const char* key;      // the profile key whose value sets the room
        uint32_t value;       // too small
        std::string mode;
        uint32_t kept;        // what the region loses besides: the first megabyte, or the data records
    };
    // Area 4 is tried alone and together with area 8, and area 8 with 0x1000 - 0x800 = 2048 and
    // 0x4000 - 0x800 = 14336 bytes of room, so the figures are checked at more than one size of
    // shortage.
    const Case cases[] = {
        {"banked memory", "memoryTop", 0x120000, "12", 0x100000},
        {"area 4", "area4End", 0x10000, "4", 0x8000},
        {"area 4", "area4End", 0xC000, "12", 0x8000},
        {"area 8", "area8End", 0x1000, "8", 0x800},
        {"area 8", "area8End", 0x4000, "8", 0x800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.region) + " in area mode " + c.mode + " at " + std::to_string(c.value));
        const std::string tight = ProfileWith({{c.key, std::to_string(c.value)}});
        json j = RunJson({"--area-mode", c.mode}, tight);
        ASSERT_NE(j["result"], 0);
        EXPECT_EQ(j["message"]["number"], 6007);
        ASSERT_TRUE(j.contains("overflow")) << j.dump();
        EXPECT_EQ(j["overflow"]["region"], c.region);
        const uint64_t needed = j["overflow"]["needed"], available = j["overflow"]["available"];
        EXPECT_EQ(available, c.value - c.kept);
        // Both figures are unsigned, so the subtraction below would wrap round if needed were not
        // the larger.
        ASSERT_GT(needed, available);
        EXPECT_NE(j["cause"].get<std::string>().find(std::string(c.region) + " overflowed by " +
                                                     std::to_string(needed - available) + " bytes"),
                  std::string::npos)
            << j["cause"];
        // Adding back what the region loses gives the limit at which the room equals the need. For
        // a need of 40000 and 0x8000 kept, fits is 72768: the room is 40000 there and 39999 one
        // byte lower.
        const uint32_t fits = uint32_t(needed + c.kept);
        EXPECT_EQ(RunJson({"--area-mode", c.mode}, ProfileWith({{c.key, std::to_string(fits)}}))["result"], 0);
        EXPECT_NE(RunJson({"--area-mode", c.mode}, ProfileWith({{c.key, std::to_string(fits - 1)}}))["result"], 0);
    }
}

TEST_F(Causes, TheReserveTheRunAddsIsNamedWhenItDecides) {
    // A 64 KiB area 4 and a small reserve: the run adds 64 KiB to it, and nothing is left.
    json j = RunJson({"--area-mode", "4", "--area4-reserve", "16"},
                     ProfileWith({{"area4End", "0x18000"}, {"area4Records", "0"}}));
    ASSERT_TRUE(j.contains("overflow")) << j.dump();
    // The reserve is 16 + 65536 = 65552 = 0x10010 bytes. Taken from the 98304 bytes of the area it
    // leaves 32752, with nothing more to subtract because area4Records is 0.
    EXPECT_EQ(j["overflow"]["available"], 0x18000 - 0x10010);
    EXPECT_NE(j["cause"].get<std::string>().find("--area4-reserve 16 plus the 65536 bytes the run adds"), std::string::npos)
        << j["cause"];
}

TEST_F(Causes, AreaModeTwoSaysWhyNoDialogWasOffered) {
    // No --area-mode is passed, so the command's default of 2 applies. Only the note is checked,
    // not whether the run succeeds.
    ToolResult r = Run({"--delete-records", "4"}, ProfileWith({{"area4End", "0x10000"}, {"areaSelect", "4"}}));
    EXPECT_NE(r.out.find("note: no delete-records dialog: with --area-mode 2 the locator never offers it, so "
                         "--delete-records is ignored"),
              std::string::npos)
        << r.out;
}

// A full disk: a small tmpfs holds the object file and leaves no room for the images.
TEST_F(Causes, AFullDiskIsSaidToBeFull) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const std::string small = dir.file("small");
    fs::create_directory(small);
    if (mount("none", small.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    fs::copy_file(base + ".FUD", small + "/ex.FUD");
    // Moving base makes the command write its images to the small disk, while the profile and the
    // store stay in the scratch directory, where there is room for them.
    base = small + "/ex";
    ToolResult r = Run({});
    json j = RunJson({});
    // Both runs must be over before this, as they need the mounted object file. MNT_DETACH takes
    // the mount out of the tree even if something still holds it open.
    umount2(small.c_str(), MNT_DETACH);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("message 6004"), std::string::npos) << r.out;
    EXPECT_NE(CauseLine(r.out).find("no space left on the device of " + small), std::string::npos) << r.out;
    EXPECT_NE(j["cause"].get<std::string>().find("no space left"), std::string::npos);
}

TEST_F(Causes, UsageLinesAgreeWithTheResultWords) {
    for (const char* mode : {"4", "8", "12"}) {
        SCOPED_TRACE(std::string("area mode ") + mode);
        json j = RunJson({"--area-mode", mode}, ProfileWith({{"area8End", "0x30000"}}));
        ASSERT_EQ(j["result"], 0) << j.dump();
        ASSERT_EQ(j["usage"].size(), 3u);
        const int64_t header = j["headerBytes"], sections = j["sectionBytes"], free = j["freeBytes"];
        EXPECT_EQ(j["usage"][0]["region"], "banked memory");
        EXPECT_EQ(j["usage"][0]["size"], 0x80000);
        EXPECT_GT(j["usage"][0]["used"], 0);
        uint64_t sizes = 0, used = 0;
        // Entries 1 and 2 are area 4 and area 8. Their sums are compared only in mode 12, which
        // uses both; modes 4 and 8 look at the size of their own area alone.
        for (int k : {1, 2}) {
            sizes += j["usage"][k]["size"].get<uint64_t>();
            used += j["usage"][k]["used"].get<uint64_t>();
        }
        const std::string m = mode;
        const uint64_t words = uint64_t(header + sections + free);
        EXPECT_EQ(m == "4" ? j["usage"][1]["size"].get<uint64_t>() : m == "8" ? j["usage"][2]["size"].get<uint64_t>() : sizes,
                  m == "12" ? words + 18 : words);
        // The areas may hold more than headers and sections, so this is a lower bound and not an
        // equality.
        EXPECT_GE(used, uint64_t(header + sections));
        ToolResult r = Run({"--area-mode", mode}, ProfileWith({{"area8End", "0x30000"}}));
        for (int k = 0; k < 3; ++k) {
            std::string line = j["usage"][k]["region"].get<std::string>() + ":";
            size_t at = r.out.find(line);
            ASSERT_NE(at, std::string::npos) << r.out;
            // Cuts out the region's own line, so that a byte count or percent sign on another
            // region's line cannot satisfy the checks.
            std::string rest = r.out.substr(at, r.out.find('\n', at) - at);
            EXPECT_NE(rest.find(std::to_string(j["usage"][k]["used"].get<uint64_t>()) + " B"), std::string::npos) << rest;
            EXPECT_NE(rest.find("%"), std::string::npos) << rest;
        }
    }
}

}  // namespace
