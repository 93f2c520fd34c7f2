// The README's own examples, run as written: its make-fud description builds without a warning,
// locates with the example's profile and store, and inspect accepts the images; its overflow
// example prints the cause line the README shows. make-fud warns about what the locator refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;

// The first ```json block after `marker`.
std::string JsonBlockAfter(const std::string& text, const std::string& marker) {
    // The marker is searched first, so fenced blocks earlier in the README are passed over.
    size_t at = text.find(marker);
    if (at == std::string::npos) return "";
    size_t begin = text.find("```json\n", at);
    // 8 is the length of the opening fence with its newline: three backticks, "json" and "\n".
    // Searching from there keeps the opening fence from being taken for the closing one. With no
    // opening fence the sum wraps round and the result means nothing, which is why `begin` is
    // tested before use.
    size_t end = text.find("```", begin + 8);
    return begin == std::string::npos ? "" : text.substr(begin + 8, end - begin - 8);
}

// Each test gets its own folder holding the README's description as r.json and the data file it
// names; the object file is left for the test to make.
class Readme : public ::testing::Test {
protected:
    void SetUp() override {
        readme = ReadText(SourcePath("README.md"));
        description = JsonBlockAfter(readme, "located end to end by the tools");
        // A fatal failure in SetUp keeps the test body from running, so a reworded README fails
        // here and not later on an empty description.
        ASSERT_FALSE(description.empty()) << "the README's make-fud example was not found";
        // Its file piece is named relative to the description's folder, as in examples/.
        fs::create_directories(dir.file("data"));
        fs::copy_file(SourcePath("examples/data/calibration.bin"), dir.file("data/calibration.bin"));
        WriteText(dir.file("r.json"), description);
    }
    // The base path r matches r.json, from which make-fud derives r.FUD, so make-fud has to run
    // first. The info texts hold a backslash and an n, not a line break; the command turns the
    // escape into one.
    ToolResult Run(const std::string& profile, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"run", dir.file("r"), "--profile", profile, "--store",
                                         SourcePath("examples/store"), "--bp-info", "EXAMPLE\\nSTATION-1\\nBP",
                                         "--fw-info", "EXAMPLE\\n\\nFW", "--delete-records", "none"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunLocator(args);
    }
    ScratchDir dir;
    std::string readme, description;
};

// Fatal checks guard the steps whose output the next one needs: the object file for run, the
// images for inspect.
TEST_F(Readme, TheMakeFudExampleLocatesEndToEnd) {
    ToolResult made = RunLocator({"make-fud", dir.file("r.json")});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "") << "the README's example draws a warning";
    ToolResult r = Run(SourcePath("examples/target.ini"), {});
    ASSERT_EQ(r.status, 0) << r.out;
    ToolResult check = RunLocator({"inspect", dir.file("r")});
    EXPECT_EQ(check.status, 0) << check.err;
}

TEST_F(Readme, TheOverflowExamplePrintsTheCauseShown) {
    ASSERT_EQ(RunLocator({"make-fud", dir.file("r.json")}).status, 0);
    std::smatch shown;
    // The two lines must stand one after the other, each indented by four spaces; the groups leave
    // the indent out. `shown` keeps iterators into `readme`, so that string must not change while
    // they are used.
    ASSERT_TRUE(std::regex_search(readme, shown, std::regex("\n    (message 6007:[^\n]*)\n    (cause:[^\n]*)\n")));
    std::string profile = ReadText(SourcePath("examples/target.ini"));
    // The leading newline ties the match to the start of a line and is put back by the
    // replacement. " +" accepts however many spaces align the equals sign.
    profile = std::regex_replace(profile, std::regex("\narea4End +=[^\n]*"), "\narea4End = 0xA000");
    profile = std::regex_replace(profile, std::regex("\narea4Records +=[^\n]*"), "\narea4Records = 0x7000");
    profile = std::regex_replace(profile, std::regex("\narea8End +=[^\n]*"), "\narea8End = 0x20000");
    WriteText(dir.file("small.ini"), profile);
    ToolResult r = Run(dir.file("small.ini"), {"--area-mode", "4"});
    // The groups are joined by a bare newline, so the tool must print both lines unindented and
    // adjacent.
    EXPECT_NE(r.out.find(shown[1].str() + "\n" + shown[2].str() + "\n"), std::string::npos) << r.out;
}

TEST(MakeFudWarnings, ADescriptionTheLocatorRefusesIsWarnedAbout) {
    ScratchDir dir;
    struct Case {
        const char* what;
        const char* description;
        const char* warning;
    };
    // Each description breaks one rule and keeps the others, so a single warning is expected: the
    // first has a fix-up but only type 2, the second a type 1 but no fix-up, the third both, with
    // type 7 placed ahead.
    const Case cases[] = {
        {"no type 1", R"({"segments":[{"name":"a","type":2,"bytes":{"hex":"00112233"},
             "fixups":[{"target":"a","items":[{"patch":0,"target":1}]}]}]})",
         "no segment of type 1: the locator refuses a project without one (stage 16, code 8)"},
        {"no fix-up", R"({"segments":[{"name":"a","type":1,"bytes":{"hex":"00112233"}}]})",
         "no fix-up record: the locator cannot hold an empty fix-up table (stage 29, code 61)"},
        {"a lead part before the lead", R"({"segments":[{"name":"t","type":7,"bytes":{"hex":"00"}},
             {"name":"a","type":1,"bytes":{"hex":"00112233"},"fixups":[{"target":"a","items":[{"patch":0,"target":1}]}]}]})",
         "segments[0] (\"t\") has type 7 before any type-5 segment"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteText(dir.file("d.json"), c.description);
        ToolResult r = RunLocator({"make-fud", dir.file("d.json")});
        // A warning does not stop the work: the exit status stays 0 and the object file is
        // written.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(LineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find("locator make-fud: warning: " + dir.file("d.json") + ": " + c.warning), std::string::npos)
            << r.err;
        EXPECT_TRUE(Exists(dir.file("d.FUD")));
    }
}

}  // namespace
