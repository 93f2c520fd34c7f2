// The names the description gave: make-fud writes them into <base>.names.json beside the object
// file, and run, inspect and the memory map show them (and the map a segment's fix-ups) while the
// sidecar matches the object file. The map's scales: every bank equally tall, both storage areas
// on one scale, and data records that were deleted for the image drawn as released.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <set>

#include "tool_runner.h"

namespace {

using nlohmann::json;

const char* const kBp = "EXAMPLE\\nSTATION-1\\nBP";
const char* const kFw = "EXAMPLE\\n\\nFW";

// The value of attribute `name` of every element of class `cls`.
std::vector<double> Attribute(const std::string& svg, const std::string& element, const std::string& cls,
                              const std::string& name) {
    std::vector<double> out;
    std::regex tag("<" + element + " class=\"" + cls + "\"[^>]* " + name + "=\"([0-9.]+)\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tag); it != std::sregex_iterator(); ++it)
        out.push_back(std::stod((*it)[1]));
    return out;
}

class Names : public ::testing::Test {
protected:
    void SetUp() override {
        ToolResult made = RunLocator({"make-fud", SourcePath("examples/example.json"), "--output", base + ".FUD"});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    ToolResult Run(const std::vector<std::string>& extra, const std::string& profile = "") {
        std::vector<std::string> args = {"run", base, "--profile", profile.empty() ? SourcePath("examples/target.ini") : profile,
                                         "--store", SourcePath("examples/store"), "--bp-info", kBp, "--fw-info", kFw};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunLocator(args);
    }
    ScratchDir dir;
    std::string base = dir.file("ex");
};

TEST_F(Names, MakeFudWritesTheSidecarAndRunAndInspectShowTheNames) {
    json sidecar = json::parse(ReadText(base + ".names.json"));
    ASSERT_EQ(sidecar["segments"].size(), 13u);
    EXPECT_EQ(sidecar["segments"][4]["name"], "main");
    EXPECT_EQ(sidecar["segments"][4]["fixups"].size(), 5u);
    json run = json::parse(Run({"--json"}).out);
    ASSERT_EQ(run["result"], 0);
    EXPECT_EQ(run["sections"][3]["segmentNames"], json::array({"main"}));
    EXPECT_EQ(run["sections"][2]["segmentNames"], json::array({"lead", "lead_vectors", "lead_config", "lead_tail"}));
    EXPECT_FALSE(run["sections"][0].contains("segmentNames"));  // an info block has no segments
    ToolResult text = RunLocator({"inspect", base});
    EXPECT_NE(text.out.find("lead, lead_vectors, lead_config, lead_tail"), std::string::npos) << text.out;
    json inspect = json::parse(RunLocator({"inspect", base, "--json"}).out);
    EXPECT_EQ(inspect["sections"][3]["segmentNames"], json::array({"main"}));
}

TEST_F(Names, ASidecarThatDoesNotMatchTheObjectFileIsIgnored) {
    for (const std::string& bad : {std::string("{\"segmentCount\": 2, \"segments\": [{\"name\": \"a\", \"type\": 1, "
                                               "\"fixups\": []}, {\"name\": \"b\", \"type\": 2, \"fixups\": []}]}"),
                                   std::string("not json"), std::string()}) {
        WriteText(base + ".names.json", bad);
        json run = json::parse(Run({"--json"}).out);
        ASSERT_EQ(run["result"], 0);
        EXPECT_FALSE(run["sections"][3].contains("segmentNames")) << bad;
    }
}

TEST_F(Names, TheMapNamesSegmentsAndTheirFixupWindows) {
    ASSERT_EQ(Run({}).status, 0);
    ToolResult r = RunLocator({"inspect", base, "--map", dir.file("m.svg"), "--profile", SourcePath("examples/target.ini")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string svg = ReadText(dir.file("m.svg"));
    EXPECT_NE(svg.find("data-name=\"main\""), std::string::npos);
    EXPECT_EQ(svg.find("segment 13 type"), std::string::npos);
    // main's five fix-up records: pages 0 and 4 of the project window, 8 and 12 of the code window.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(svg, m, std::regex("segment 4 main \\(type 1\\)[^<]*5 fix-ups:([^<]*)<")));
    const std::string windows = m[1];
    for (const char* w : {"project window page 0 (data_a)", "project window page 4 (data_a_tables)",
                          "code window page 8 (code_a)", "code window page 12 (code_c)"})
        EXPECT_NE(windows.find(w), std::string::npos) << windows;

    // Every bank is equally tall.
    std::vector<double> banks = Attribute(svg, "line", "bank-boundary", "y1");
    ASSERT_GE(banks.size(), 3u);
    for (size_t i = 2; i < banks.size(); ++i) EXPECT_NEAR(banks[i] - banks[i - 1], banks[1] - banks[0], 0.02);
}

TEST_F(Names, BothAreasShareOneScaleAndDeletedRecordsAreDrawnAsReleased) {
    // Area 4 is 256 KiB and area 8 12 KiB: area 8's column ends far above area 4's.
    ASSERT_EQ(Run({}).status, 0);
    ASSERT_EQ(RunLocator({"inspect", base, "--map", dir.file("m.svg"), "--profile", SourcePath("examples/target.ini")}).status, 0);
    std::string svg = ReadText(dir.file("m.svg"));
    auto bottom = [&](const std::string& text) {
        std::vector<double> ys, hs;
        std::regex free("<rect class=\"(free|data-records)\" x=\"" + text + "[^\"]*\" y=\"([0-9.]+)\" width=\"[0-9.]+\" height=\"([0-9.]+)\"");
        double b = 0;
        for (auto it = std::sregex_iterator(svg.begin(), svg.end(), free); it != std::sregex_iterator(); ++it)
            b = std::max(b, std::stod((*it)[2]) + std::stod((*it)[3]));
        return b;
    };
    EXPECT_LT(bottom("1090"), bottom("690") - 100);  // area 8 at x 1090, area 4 at x 690

    // A tight area 4 whose records the user agreed to delete: the sections took their room.
    WriteText(dir.file("tight.ini"), kTightAreaFourProfile);
    ASSERT_EQ(Run({"--area-mode", "4", "--delete-records", "4"}, dir.file("tight.ini")).status, 0);
    ASSERT_EQ(RunLocator({"inspect", base, "--map", dir.file("t.svg"), "--profile", dir.file("tight.ini")}).status, 0);
    svg = ReadText(dir.file("t.svg"));
    EXPECT_NE(svg.find("class=\"released-records\""), std::string::npos);
    EXPECT_NE(svg.find("data records deleted"), std::string::npos);
    EXPECT_EQ(svg.find("<rect class=\"data-records\" x=\"690"), std::string::npos) << "area 4's records drawn as present";
}

}  // namespace
