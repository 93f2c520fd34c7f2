// The example project through all three subcommands, as the README's main command runs it:
// make-fud, run and inspect. The locator's own images are accepted by inspect, come out byte
// for byte the same on every run, and each kind of damage to them is refused precisely.
#include <gtest/gtest.h>

#include <random>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <pty.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "byte_order.h"
#include "project_builder.h"
#include "tool_runner.h"

namespace {

const std::string kBpInfo = "EXAMPLE\\nSTATION-1\\nBP", kFwInfo = "EXAMPLE\\n\\nFW";

// Builds the example's object file at `base`.FUD and locates it with the example's profile.
ToolResult LocateExample(const std::string& base, std::vector<std::string> extra = {},
                         const std::string& profile = SourcePath("examples/target.ini")) {
    ToolResult made = RunLocator({"make-fud", SourcePath("examples/example.json"), "--output", base + ".FUD"});
    if (made.status != 0) return made;
    std::vector<std::string> args{"run", base, "--profile", profile, "--store", SourcePath("examples/store"),
                                  "--bp-info", kBpInfo, "--fw-info", kFwInfo};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunLocator(args);
}

class Example : public ::testing::Test {
protected:
    void SetUp() override {
        ToolResult r = LocateExample(base, {"--json"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        run = nlohmann::json::parse(r.out);
    }
    nlohmann::json Inspect() {
        ToolResult r = RunLocator({"inspect", base, "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        return nlohmann::json::parse(r.out);
    }
    ToolResult InspectText() { return RunLocator({"inspect", base}); }
    void Rewrite(const std::string& ext, const std::function<void(std::vector<uint8_t>&)>& change) {
        auto b = ReadBytes(base + ext);
        change(b);
        WriteBytes(base + ext, b);
    }
    ScratchDir dir;
    std::string base = dir.file("example");
    nlohmann::json run;
};

TEST_F(Example, RunReportsSuccessAndTheSectionsItWrote) {
    EXPECT_EQ(run["result"], 0);
    EXPECT_TRUE(run["message"].is_null());
    EXPECT_TRUE(run["error"].is_null());
    EXPECT_TRUE(run["dialogs"].empty());
    for (const char* word : {"headerBytes", "sectionBytes", "freeBytes"}) EXPECT_TRUE(run[word].is_number()) << word;
    // BP-INFO, FW-INFO, the lead, type 1, two type-2 groups and one code group.
    ASSERT_EQ(run["sections"].size(), 7u);
    const int types[] = {11, 9, 5, 1, 2, 2, 4};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(run["sections"][i]["type"], types[i]) << i;
    EXPECT_EQ(run["sections"][1]["awsSize"], 0xA40);  // from the store entry
    EXPECT_EQ(run["sections"][2]["address"], 0x100000);
    // sectionBytes: the stored bytes of the sections of types 1, 2 and 4, plus 70 each.
    uint64_t stored = 0;
    for (const auto& s : run["sections"])
        if (s["type"] == 1 || s["type"] == 2 || s["type"] == 4) stored += s["awsSize"].get<uint64_t>() + 70;
    EXPECT_EQ(run["sectionBytes"].get<uint64_t>(), stored);
}

TEST_F(Example, InspectAcceptsTheImagesAndAgreesWithRun) {
    auto j = Inspect();
    ASSERT_TRUE(j["ok"].get<bool>());
    ASSERT_EQ(j["sections"].size(), run["sections"].size());
    for (size_t i = 0; i < j["sections"].size(); ++i)
        for (const char* f : {"type", "address", "size", "awsSize", "area", "areaOffset", "rawCrc", "awsCrc"})
            EXPECT_EQ(j["sections"][i][f], run["sections"][i][f]) << i << " " << f;
    EXPECT_EQ(j["run"]["tail"]["fwInfoWord"], 0x0102);  // the FW-INFO entry's word
    // The example has a stored chunk (its calibration tables) and segments of several chunks.
    int stored = 0;
    for (const auto& s : j["sections"]) stored += s["storedChunks"].get<int>();
    EXPECT_GE(stored, 1);
    EXPECT_EQ(j["sections"][6]["packedChunks"].get<int>() + j["sections"][6]["storedChunks"].get<int>(), 5);
}

TEST_F(Example, FixupsReachBothWindowsWithPageChanges) {
    // The page words that main's fix-up records store, in record order: page 0, a change to
    // 4, carried 4, code window page 8, then 12.
    auto rawImage = ReadBytes(base + ".RUN");
    uint32_t mainAt = run["sections"][3]["runOffset"];
    const uint16_t pages[] = {0, 4, 4, 8, 12};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(LoadU16(&rawImage[mainAt + 0x40 + 2 * k]), pages[k]) << k;
    // Far pointers: into data_a through the project window (0xC000 paragraphs) from page 0, and
    // into code_a through the code window (0xD000) from page 8.
    EXPECT_EQ(LoadU32(&rawImage[mainAt + 0x100]), 0xC8010000u);  // 0x108010: segment 0xC801, offset 0
    EXPECT_EQ(LoadU32(&rawImage[mainAt + 0x110]), 0xD8200000u);  // 0x128200 from page 8
}

TEST_F(Example, EveryRunWritesTheSameBytes) {
    auto run1 = ReadBytes(base + ".RUN"), aws1 = ReadBytes(base + ".AWS");
    ScratchDir other;
    for (const std::string& again : {base, other.file("elsewhere")}) {
        ASSERT_EQ(LocateExample(again).status, 0);
        EXPECT_EQ(ReadBytes(again + ".RUN"), run1) << again;
        EXPECT_EQ(ReadBytes(again + ".AWS"), aws1) << again;
    }
}

TEST_F(Example, InspectRefusesAFlippedByteInEveryChunkOfASection) {
    // Section 4 (type 2) holds packed and stored chunks; flip one payload byte in each in turn.
    auto j = Inspect();
    const auto& s = j["sections"][4];
    auto aws = ReadBytes(base + ".AWS");
    uint32_t at = s["awsOffset"], end = at + s["awsSize"].get<uint32_t>();
    int chunks = 0;
    for (; at < end; ++chunks) {
        uint16_t payload = LoadU16(&aws[at + 2]);
        auto damaged = aws;
        damaged[at + 6 + payload / 2] ^= 0x5A;
        WriteBytes(base + ".AWS", damaged);
        ToolResult r = InspectText();
        EXPECT_EQ(r.status, 1) << "chunk " << chunks;
        EXPECT_EQ(LineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find("example.AWS: section 4 (type 2)"), std::string::npos) << r.err;
        at += 6 + payload;
    }
    EXPECT_GE(chunks, 3);
}

TEST_F(Example, InspectRefusesATruncatedFile) {
    for (const char* ext : {".RUN", ".AWS"}) {
        SetUp();
        Rewrite(ext, [](std::vector<uint8_t>& b) { b.resize(b.size() / 2); });
        ToolResult r = InspectText();
        EXPECT_EQ(r.status, 1) << ext;
        EXPECT_NE(r.err.find(std::string("example") + ext + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("cut short"), std::string::npos) << r.err;
    }
}

TEST_F(Example, InspectRefusesATailThatDisagrees) {
    Rewrite(".RUN", [](std::vector<uint8_t>& b) { StoreU16(&b[b.size() - 6], 4); });  // areaMode 2 -> 4
    ToolResult r = InspectText();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the tails disagree: areaMode is 4 in"), std::string::npos) << r.err;
}

TEST_F(Example, InspectRefusesACrcOffByOne) {
    for (auto [field, message] : {std::pair<int, const char*>{24, "the CRC of its raw bytes is"},
                                  std::pair<int, const char*>{26, "the CRC of its chunks is"}}) {
        SetUp();
        for (const char* ext : {".RUN", ".AWS"})
            Rewrite(ext, [field = field](std::vector<uint8_t>& b) {
                size_t at = LoadU32(&b[b.size() - 12]) + 6 * 42 + size_t(field);
                StoreU16(&b[at], uint16_t(LoadU16(&b[at]) - 1));
            });
        ToolResult r = InspectText();
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(std::string("section 6 (type 4): ") + message), std::string::npos) << r.err;
    }
}

TEST_F(Example, TheMapOfTheExampleRenders) {
    ToolResult r = RunLocator({"inspect", base, "--map", dir.file("m.svg"), "--profile", SourcePath("examples/target.ini")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(std::system(("rsvg-convert -o '" + dir.file("m.png") + "' '" + dir.file("m.svg") + "'").c_str()), 0);
    std::string svg = ReadText(dir.file("m.svg"));
    for (const char* label : {"section 2 lead", "segment 3 lead_tail (type 8)", "section 4 type 2", "data records", "FW-INFO"})
        EXPECT_NE(svg.find(label), std::string::npos) << label;
}

std::string TightProfile(const ScratchDir& dir) {
    std::string path = dir.file("tight.ini");
    WriteText(path, kTightAreaFourProfile);
    return path;
}

TEST(ExampleDialog, DeclinedByDefaultWhenNotOnATerminal) {
    ScratchDir dir;
    ToolResult r = LocateExample(dir.file("p"), {"--area-mode", "4", "--json"}, TightProfile(dir));
    EXPECT_EQ(r.status, 4) << r.out << r.err;  // code 47: the project does not fit
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["dialogs"], nlohmann::json::array({4}));
    EXPECT_EQ(j["message"]["number"], 6007);
    EXPECT_EQ(j["error"]["code"], 47);
    EXPECT_TRUE(j["sectionBytes"].is_null());
}

TEST(ExampleDialog, AnsweredByTheOption) {
    ScratchDir dir;
    ToolResult r = LocateExample(dir.file("p"), {"--area-mode", "4", "--delete-records=4", "--json"}, TightProfile(dir));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["dialogs"], nlohmann::json::array({4}));
    EXPECT_TRUE(j["message"].is_null());
    EXPECT_EQ(RunLocator({"inspect", dir.file("p")}).status, 0);
}

// Runs the command on a terminal and answers each yes/no question with the next answer.
ToolResult RunOnTerminal(const std::vector<std::string>& args, std::vector<std::string> answers) {
    std::vector<std::string> all{LOCATOR_COMMAND};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execv(LOCATOR_COMMAND, argv.data());
        _exit(127);
    }
    ToolResult r;
    if (pid < 0) return r;
    char buffer[4096];
    size_t asked = 0;
    for (;;) {
        // A command that waited for ever would hang the test: give up after 30 s of silence.
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 30000) <= 0) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "the command stopped talking: " << r.out;
            break;
        }
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        r.out.append(buffer, size_t(n));
        size_t questions = 0;
        for (size_t at = r.out.find("[y/n]"); at != std::string::npos; at = r.out.find("[y/n]", at + 1)) ++questions;
        while (asked < questions && asked < answers.size()) {
            std::string line = answers[asked++] + "\n";
            if (write(master, line.data(), line.size()) != ssize_t(line.size())) ADD_FAILURE() << "cannot answer";
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(ExampleDialog, AskedPerAreaOnATerminal) {
    ScratchDir dir;
    ASSERT_EQ(RunLocator({"make-fud", SourcePath("examples/example.json"), "--output", dir.file("p.FUD")}).status, 0);
    const std::vector<std::string> run{"run", dir.file("p"), "--profile", TightProfile(dir), "--store",
                                       SourcePath("examples/store"), "--bp-info", kBpInfo, "--fw-info", kFwInfo};
    std::vector<std::string> oneArea = run;
    oneArea.insert(oneArea.end(), {"--area-mode", "4"});
    ToolResult r = RunOnTerminal(oneArea, {"y"});
    EXPECT_NE(r.out.find("Delete the data records of area 4 on the device? [y/n]"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("result 0"), std::string::npos) << r.out;

    // Both areas too small: the first offer names both and is answered area by area; the area
    // declined is offered again in the next pass, the one agreed to is not.
    WriteText(dir.file("both.ini"), R"(
[memory]
memoryTop = 0x180000
area4End = 0x8000
area8End = 0x8000
area4Records = 0x6000
area8Records = 0x6000
area4Align = 0x200
area8Align = 0x100
sectionLimit = 1
areaSelect = 12
)");
    std::vector<std::string> both = run;
    both[3] = dir.file("both.ini");
    both.insert(both.end(), {"--area-mode", "12"});
    r = RunOnTerminal(both, {"y", "n", "y"});
    EXPECT_EQ(r.status, 0) << r.out;
    size_t a4 = r.out.find("area 4 on the device?"), a8 = r.out.find("area 8 on the device?");
    ASSERT_NE(a4, std::string::npos) << r.out;
    ASSERT_NE(a8, std::string::npos) << r.out;
    EXPECT_LT(a4, a8);
    EXPECT_NE(r.out.find("area 8 on the device?", a8 + 1), std::string::npos) << r.out;  // asked again
    EXPECT_EQ(r.out.find("area 4 on the device?", a4 + 1), std::string::npos) << r.out;  // not again
    EXPECT_NE(r.out.find("dialog: delete the data records of areas 4 and 8?"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// inspect accepts what the locator writes for layouts unlike the example's.
struct Layout {
    const char* name;
    const char* description;
    const char* areaMode;
};

class LocatedLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(LocatedLayout, IsAcceptedByInspect) {
    ScratchDir dir;
    if (GetParam().description) WriteText(dir.file("p.json"), GetParam().description);
    std::string description = GetParam().description ? dir.file("p.json") : SourcePath("examples/example.json");
    ASSERT_EQ(RunLocator({"make-fud", description, "--output", dir.file("p.FUD")}).status, 0);
    ToolResult r = RunLocator({"run", dir.file("p"), "--profile", SourcePath("examples/target.ini"), "--store",
                               SourcePath("examples/store"), "--bp-info", kBpInfo, "--fw-info", kFwInfo,
                               "--area-mode", GetParam().areaMode, "--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ToolResult check = RunLocator({"inspect", dir.file("p"), "--json", "--map", dir.file("p.svg")});
    ASSERT_EQ(check.status, 0) << check.err;
    auto j = nlohmann::json::parse(check.out);
    EXPECT_EQ(j["sections"].size(), nlohmann::json::parse(r.out)["sections"].size());
    if (std::string(GetParam().name) == "ASecondLeadIsListedNotWritten") {
        ASSERT_EQ(j["sections"].size(), 5u);
        // The sort puts both type-5 sections ahead of type 1; only the first is written.
        EXPECT_TRUE(j["sections"][2]["written"].get<bool>());
        EXPECT_EQ(j["sections"][3]["type"], 5);
        EXPECT_FALSE(j["sections"][3]["written"].get<bool>());
        EXPECT_TRUE(j["sections"][4]["written"].get<bool>());
    }
}

// Every layout carries one fix-up record: the locator cannot hold an empty fix-up table.
#define SELF_FIXUP(name) R"("fixups": [ {"target": ")" name R"(", "items": [ {"patch": 0, "target": 1} ]} ])"
const Layout kLayouts[] = {
    {"OneSegmentJustOverOneChunk",
     R"({"segments": [ {"name": "a", "type": 1, "bytes": {"fill": "0102", "size": 16385}, )" SELF_FIXUP("a") R"(} ]})", "4"},
    {"NoLeadAndAnEmptySegment",
     R"({"segments": [ {"name": "a", "type": 1, "bytes": {"hex": "0011223344"}, )" SELF_FIXUP("a") R"(},
                       {"name": "b", "type": 2, "bytes": []}, {"name": "c", "type": 4, "bytes": {"fill": 7, "size": 300}} ]})", "12"},
    {"ASecondLeadIsListedNotWritten",
     R"({"segments": [ {"name": "l", "type": 5, "bytes": {"fill": 1, "size": 64}, )" SELF_FIXUP("l") R"(},
                       {"name": "a", "type": 1, "bytes": {"fill": 2, "size": 64}},
                       {"name": "m", "type": 5, "bytes": {"fill": 3, "size": 64}} ]})", "4"},
    {"ALoneTypeThree",
     R"({"segments": [ {"name": "a", "type": 1, "bytes": {"fill": 2, "size": 64}, )" SELF_FIXUP("t") R"(},
                       {"name": "t", "type": 3, "bytes": {"fill": 3, "size": 100}} ]})", "12"},
    {"TheExampleInArea4", nullptr, "4"},
    // Sections opened by type-9 and type-10 segments: the first type-10 section gets a header place
    // before its bytes are written, so its place holds its section header only.
    {"ATypeTenSectionAmongTheHeadersInArea4",
     R"({"segments": [ {"name": "l", "type": 5, "bytes": {"fill": 1, "size": 300}, )" SELF_FIXUP("l") R"(},
                       {"name": "x", "type": 10, "bytes": {"fill": "A55A0F", "size": 5000}},
                       {"name": "a", "type": 1, "bytes": {"fill": 2, "size": 640}} ]})", "4"},
    {"ATypeTenSectionAmongTheHeadersInArea8",
     R"({"segments": [ {"name": "x", "type": 10, "bytes": {"fill": "A55A0F", "size": 3000}},
                       {"name": "a", "type": 1, "bytes": {"fill": 2, "size": 640}, )" SELF_FIXUP("a") R"(} ]})", "8"},
    {"TypeNineAndTenSectionsInBothAreas",
     R"({"segments": [ {"name": "l", "type": 5, "bytes": {"fill": 1, "size": 300}, )" SELF_FIXUP("l") R"(},
                       {"name": "n", "type": 9, "bytes": {"fill": "0102030405", "size": 2000}},
                       {"name": "x", "type": 10, "bytes": {"fill": "A55A0F", "size": 5000}},
                       {"name": "y", "type": 10, "bytes": {"fill": 9, "size": 700}},
                       {"name": "a", "type": 1, "bytes": {"fill": 2, "size": 640}},
                       {"name": "b", "type": 2, "bytes": {"fill": 3, "size": 9000}} ]})", "12"},
};
#undef SELF_FIXUP

INSTANTIATE_TEST_SUITE_P(Layouts, LocatedLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Generated projects of every segment type the locator takes, in every area mode: whatever the
// locator writes successfully, inspect accepts. A fixed seed keeps the sweep the same each run.
TEST(LocatedSweep, InspectAcceptsEveryPairTheLocatorWrites) {
    std::mt19937 random(20261218);
    const uint8_t types[] = {1, 1, 2, 2, 3, 4, 5, 9, 10, 10};
    int located = 0, withTypeNineOrTen = 0;
    for (int project = 0; project < 16; ++project) {
        ScratchDir dir;
        fudbuild::Project p;
        const int count = 2 + int(random() % 6);
        for (int i = 0; i < count; ++i) {
            fudbuild::Segment s;
            s.type = i == 0 ? 1 : types[random() % std::size(types)];
            s.group = uint8_t(random() % 4);
            s.bytes.resize(16 + random() % 20000);
            for (auto& b : s.bytes) b = uint8_t(random() % 7);
            p.segments.push_back(std::move(s));
        }
        p.segments[0].fixups = {{0x10, -1, uint16_t(random() % count), {{0, 0}}, {}}};
        ASSERT_TRUE(fudbuild::WriteFileAtomically(dir.file("p.FUD"), fudbuild::BuildObjectFile(p), nullptr));
        for (const char* mode : {"4", "8", "12"}) {
            SCOPED_TRACE("project " + std::to_string(project) + ", area mode " + mode);
            ToolResult r = RunLocator({"run", dir.file("p"), "--profile", SourcePath("examples/target.ini"), "--store",
                                       SourcePath("examples/store"), "--bp-info", kBpInfo, "--fw-info", kFwInfo,
                                       "--area-mode", mode, "--delete-records", "12", "--json"});
            if (r.status != 0) continue;
            ++located;
            const nlohmann::json result = nlohmann::json::parse(r.out);
            for (const auto& s : result["sections"])
                if (s["origin"] == 4 && (s["type"] == 9 || s["type"] == 10)) {
                    ++withTypeNineOrTen;
                    break;
                }
            ToolResult check = RunLocator({"inspect", dir.file("p")});
            EXPECT_EQ(check.status, 0) << check.err;
        }
    }
    // The sweep is worth something only if it locates many pairs, many with type-9/10 sections.
    EXPECT_GE(located, 25) << located;
    EXPECT_GE(withTypeNineOrTen, 10) << withTypeNineOrTen;
}

}  // namespace
