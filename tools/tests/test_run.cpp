// run through the command: the profile and the options become the call of LocaterStart, its
// outcome is shown in words and as JSON, and every bad input is refused in one line before the
// library is called, so no image is touched.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_runner.h"

namespace {

const char kGoodProfile[] = R"(
[memory]
memoryTop = 0x180000
area4End = 0x40000
area8End = 0x6000
area4Records = 0x8000
area8Records = 0x1000
area4Align = 0x200
area8Align = 0x100
sectionLimit = 1
areaSelect = 12
)";

class Run : public ::testing::Test {
protected:
    void SetUp() override { WriteText(profile, kGoodProfile); }
    // No object file is written here, so a run with these arguments gets past the command's own
    // checks and then fails inside the library.
    std::vector<std::string> Args(std::vector<std::string> extra = {}) {
        std::vector<std::string> a{"run", base, "--profile", profile, "--store", SourcePath("examples/store"),
                                   "--bp-info", "EXAMPLE\\nSTATION-1\\nBP", "--fw-info", "EXAMPLE\\n\\nFW"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // Writes the profile with `line` appended to the section it names.
    void ProfileWith(const std::string& text) { WriteText(profile, text); }

    // Members are initialised in the order they are declared, and both paths are built from `dir`,
    // so it has to come first.
    ScratchDir dir;
    std::string base = dir.file("proj"), profile = dir.file("target.ini");
};

TEST_F(Run, AFailingTargetQueryIsShownAsTheLibraryReportsIt) {
    struct Case {
        const char* query;
        int code;
    };
    for (const Case& c : {Case{"startBank", 4}, Case{"emsInfo", 5}, Case{"projectWindow", 6}, Case{"codeWindow", 7}}) {
        // ProfileWith replaces the whole file, so the good profile is repeated in front of the
        // addition. For the first case the file ends in "[queries]" and "startBank = fail".
        ProfileWith(std::string(kGoodProfile) + "[queries]\n" + c.query + " = fail\n");
        ToolResult r = RunLocator(Args({"--json"}));
        EXPECT_EQ(r.status, 1) << c.query << r.err;
        auto j = nlohmann::json::parse(r.out);
        // A failure the library reports is a result, so it exits with 1 and the JSON carries its
        // number, stage and code. The query fails before the absent object file matters; that
        // would give message 6004.
        EXPECT_EQ(j["result"], 1);
        EXPECT_EQ(j["message"]["number"], 6006) << c.query;
        EXPECT_EQ(j["error"]["stage"], 1);
        EXPECT_EQ(j["error"]["code"], c.code);
        // Sizes that were never worked out are null, which a reader can tell from a real 0.
        EXPECT_TRUE(j["headerBytes"].is_null());
        EXPECT_TRUE(j["freeBytes"].is_null());
        EXPECT_TRUE(j["sections"].empty());
    }
}

TEST_F(Run, RawBlockFieldsReachTheLibraryUnchanged) {
    // A section limit of 3 is refused by the library, not by the command: (1, 98).
    std::string p = kGoodProfile;
    // 16 is the length of "sectionLimit = 1", so exactly the old setting is replaced.
    p.replace(p.find("sectionLimit = 1"), 16, "sectionLimit = 3");
    ProfileWith(p);
    ToolResult r = RunLocator(Args());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("stage 1, code 98"), std::string::npos) << r.out;
    // Area mode 2 with areaSelect 0 fails with the phase's entry alone: (4, 10), message 6000.
    p = kGoodProfile;
    // 15 covers both digits of the 12; one less would leave "areaSelect = 02". `p` was reset
    // first, so the section limit is 1 again and cannot fail ahead of this.
    p.replace(p.find("areaSelect = 12"), 15, "areaSelect = 0");
    ProfileWith(p);
    r = RunLocator(Args());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("message 6000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stage 4, code 10"), std::string::npos) << r.out;
}

// The profile and store are good and only proj.FUD is absent. That is left to the library, so the
// exit is 1 and the report goes to standard output, unlike a refusal by the command.
TEST_F(Run, AMissingObjectFileIsReportedByTheLibrary) {
    ToolResult r = RunLocator(Args());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("message 6004"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stage 35, code 77"), std::string::npos) << r.out;
}

// Both members are borrowed pointers, so the strings behind them must live as long as the tests.
struct BadProfile {
    const char* text;
    const char* message;
};

class RunRefusesProfile : public ::testing::TestWithParam<BadProfile> {};

TEST_P(RunRefusesProfile, InOneLineAndTouchesNoImage) {
    ScratchDir dir;
    WriteText(dir.file("t.ini"), GetParam().text);
    // The old images act as markers: had the run got as far as replacing or deleting them, the
    // comparisons at the end would fail.
    WriteText(dir.file("p.RUN"), "old run");
    WriteText(dir.file("p.AWS"), "old aws");
    ToolResult r = RunLocator({"run", dir.file("p"), "--profile", dir.file("t.ini"), "--bp-info", "A\\nB\\nC",
                               "--fw-info", "A\\nB\\nC"});
    EXPECT_EQ(r.status, 65);
    EXPECT_EQ(LineCount(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(dir.file("t.ini")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(dir.file("p.RUN")), "old run");
    EXPECT_EQ(ReadText(dir.file("p.AWS")), "old aws");
    EXPECT_TRUE(r.out.empty());
}

// Erases from the first occurrence of `key` up to its line break, which stays, so the lines below
// keep their numbers. The key must occur in the profile, or erase throws.
std::string Without(const char* key) {
    std::string p = kGoodProfile;
    size_t at = p.find(key);
    p.erase(at, p.find('\n', at) - at);
    return p;
}

// These strings are defined ahead of the table because it stores their c_str() pointers, and
// objects in one file are initialised in order of definition.
const std::string kMissingAlign = Without("area8Align");
// Values are counted from 1, so "four" is value 2.
const std::string kBadNumber = std::string(kGoodProfile) + "[queries]\nemsInfo = 0x4000 four 4\n";
// Opening [memory] a second time does not start afresh: area4End already has a value from the
// first.
const std::string kTwice = std::string(kGoodProfile) + "[memory]\narea4End = 1\n";
const std::string kUnknownKey = std::string(kGoodProfile) + "[queries]\nbankSize = 4\n";
const std::string kUnknownSection = std::string(kGoodProfile) + "[target]\nx = 1\n";
const std::string kTooFew = std::string(kGoodProfile) + "[queries]\ncodeWindow = 0xD000\n";
// 0x100000000 is 2^32, one more than 32 bits can hold. The original line is removed first, since
// otherwise the key would be given twice.
const std::string kRange = Without("memoryTop") + "memoryTop = 0x100000000\n";
const std::string kWide = Without("sectionLimit") + "sectionLimit = 70000\n";
const std::string kNotIni = std::string(kGoodProfile) + "this is not ini\n";

const BadProfile kBadProfiles[] = {
    {kMissingAlign.c_str(), "memory.area8Align is missing"},
    {kBadNumber.c_str(), "queries.emsInfo: value 2 \"four\" is not a decimal number"},
    {kTwice.c_str(), "memory.area4End is given twice"},
    {kUnknownKey.c_str(), "[queries] has no key \"bankSize\""},
    {kUnknownSection.c_str(), "unknown section [target]"},
    {kTooFew.c_str(), "queries.codeWindow: expected 2 numbers"},
    {kRange.c_str(), "memory.memoryTop: \"0x100000000\" is out of range"},
    {kWide.c_str(), "memory.sectionLimit: \"70000\" is out of range"},
    {kNotIni.c_str(), ":12: not a valid INI line"},
};

// Test names may hold only letters, digits and underscores, so the index is used, not the message.
// An entry added in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(Profiles, RunRefusesProfile, ::testing::ValuesIn(kBadProfiles),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(Run, AMissingProfileOrStoreIsNamed) {
    ToolResult r = RunLocator({"run", base, "--profile", dir.file("none.ini"), "--bp-info", "A\\nB", "--fw-info", "A\\nB"});
    EXPECT_EQ(r.status, 65);
    EXPECT_NE(r.err.find("none.ini: cannot be read"), std::string::npos) << r.err;
    // The profile is good this time, so the store is the only thing left to refuse.
    r = RunLocator({"run", base, "--profile", profile, "--bp-info", "A\\nB", "--fw-info", "A\\nB", "--store",
                    dir.file("nostore")});
    EXPECT_EQ(r.status, 65);
    EXPECT_NE(r.err.find("--store: " + dir.file("nostore") + " is not a folder"), std::string::npos) << r.err;
}

TEST_F(Run, CommandLineMistakesExitWith64BeforeAnythingIsRead) {
    // Each command line holds one mistake. The long info text is counted after its escape is
    // decoded: 26 letters, one line break and 6 letters make 33. The "-1" after --area4-reserve is
    // taken as its value, not as another option.
    const std::vector<std::pair<std::vector<std::string>, const char*>> cases = {
        {{"run"}, "expected one base path"},
        {{"run", base, "--bp-info", "A\\nB", "--fw-info", "A\\nB"}, "--profile is missing"},
        {{"run", base, "--profile", profile, "--fw-info", "A\\nB"}, "--bp-info is missing"},
        {{"run", base, "--profile", profile, "--bp-info", "A\\tB", "--fw-info", "A\\nB"}, "--bp-info has the unknown escape \\t"},
        {{"run", base, "--profile", profile, "--bp-info", "A\\nB", "--fw-info", "ABCDEFGHIJKLMNOPQRSTUVWXYZ\\nabcdef"},
         "--fw-info is 33 characters long; an info text has at most 31"},
        {{"run", base, "--profile", profile, "--bp-info", "A\\nB", "--fw-info", "A\\nB", "--area-mode", "6"},
         "--area-mode: 6 is none of 2, 4, 8 and 12"},
        {{"run", base, "--profile", profile, "--bp-info", "A\\nB", "--fw-info", "A\\nB", "--area4-reserve", "-1"},
         "--area4-reserve: \"-1\" is out of range"},
        {{"run", base, "--profile", profile, "--bp-info", "A\\nB", "--fw-info", "A\\nB", "--delete-records=5"},
         "--delete-records: \"5\" is none of 4, 8, 12 and none"},
        {{"run", base, "--profile", profile, "--bp-info", "A\\nB", "--fw-info", "A\\nB", "--json=1"}, "--json takes no value"},
    };
    for (const auto& [args, message] : cases) {
        ToolResult r = RunLocator(args);
        EXPECT_EQ(r.status, 64) << message;
        EXPECT_EQ(LineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
}

}  // namespace

namespace {

TEST(Conventions, VersionHelpAndUsageOfEverySubcommand) {
    ToolResult v = RunLocator({"--version"});
    EXPECT_EQ(v.status, 0);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // version itself open.
    EXPECT_EQ(v.out.rfind("locator ", 0), 0u) << v.out;
    for (const char* sub : {"run", "inspect", "make-fud"}) {
        SCOPED_TRACE(sub);
        ToolResult help = RunLocator({"help", sub});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind(std::string("usage: locator ") + sub, 0), 0u) << help.out;
        ToolResult dashed = RunLocator({sub, "--help"});
        EXPECT_EQ(dashed.status, 0) << dashed.err;
        // Both ways of asking must give the same text, so checking the usage line once covers
        // both.
        EXPECT_EQ(dashed.out, help.out);
    }
    ToolResult unknown = RunLocator({"help", "frobnicate"});
    EXPECT_EQ(unknown.status, 64);
    EXPECT_EQ(LineCount(unknown.err), 1) << unknown.err;
}

TEST(Conventions, AFileNameWhereTheBasePathBelongsIsAnsweredWithTheBasePath) {
    ScratchDir dir;
    WriteText(dir.file("p.FUD"), "x");
    // Only p.FUD exists, so the advice rests on the name alone, and the lower-case .aws shows that
    // case does not matter. No t.ini exists either, yet the exit is 64 and not 65: the path is
    // judged before the profile is read.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"run", dir.file("p.FUD"), "--profile", "t.ini", "--bp-info", "A\\nB", "--fw-info", "A\\nB"},
         "give the base path without the extension: locator run " + dir.file("p")},
        {{"inspect", dir.file("p.RUN")}, "give the base path without the extension: locator inspect " + dir.file("p")},
        {{"inspect", dir.file("p.aws")}, "locator inspect " + dir.file("p")},
    };
    for (const auto& [args, says] : cases) {
        ToolResult r = RunLocator(args);
        EXPECT_EQ(r.status, 64) << r.err;
        EXPECT_EQ(LineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    }
}

TEST(Conventions, RunWithJsonAnswersEveryRefusalInJson) {
    ScratchDir dir;
    WriteText(dir.file("bad.ini"), "[memory]\nmemoryTop = 1\n");
    // The cases cover a profile that lacks keys, an unknown option after --json and a missing base
    // path, so JSON is owed even when the command line itself is wrong.
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"run", dir.file("p"), "--profile", dir.file("bad.ini"), "--bp-info", "A\\nB", "--fw-info", "A\\nB", "--json"}, 65},
        {{"run", dir.file("p"), "--json", "--frobnicate"}, 64},
        {{"run", "--json"}, 64},
    };
    for (const auto& [args, status] : cases) {
        ToolResult r = RunLocator(args);
        EXPECT_EQ(r.status, status) << r.err;
        EXPECT_EQ(LineCount(r.err), 1) << r.err;
        auto j = nlohmann::json::parse(r.out);
        // Null says the library gave no result, where a failed call would show 1.
        EXPECT_TRUE(j["result"].is_null());
        EXPECT_EQ(j["exit"], status);
        // The JSON holds the same sentence as standard error, without the "locator run: " prefix
        // and the line break.
        EXPECT_EQ(std::string("locator run: ") + j["refusal"].get<std::string>() + "\n", r.err);
    }
}

}  // namespace
