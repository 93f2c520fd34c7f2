// The commands given bad input: missing, empty, truncated, oversized and malformed files and
// options. Each case must end with a non-zero exit and one clear line, never with a crash, and
// must leave the good files that were there before exactly as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "project_builder.h"
#include "tool_runner.h"

namespace {

// Feeds wrong options and damaged files to the built commands and checks the exit status, the
// message and the files left on disk. The BadInput fixture first makes a good object file and a
// good pair of images in a scratch folder; a test then damages one input, runs the command and
// compares the folder with what it held before. Bad options are expected to give 64, unusable
// input files mostly 65, and a failure reported by the locator itself 1. The locate-hosts test
// stands apart, without the fixture, and expects 2.
const char* const kBp = "EXAMPLE\\nSTATION-1\\nBP";
// The doubled backslash means that the command receives a backslash and an n, not a newline, and
// has to decode the escape itself.
const char* const kFw = "EXAMPLE\\n\\nFW";

// Without a newline find gives npos, and substr then returns the whole text, so an unfinished line
// still counts.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// mt19937 gives the same sequence for the same seed on every platform, so a failing noise case can
// be repeated exactly.
std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = uint8_t(random());
    return bytes;
}

// locate-hosts is built beside the locator command, in tools/locate_hosts.
std::string LocateHostsPath() {
    // Goes up from the command's file to its folder and then to the folder above: tools/a/b leads
    // to tools, and from there to tools/locate_hosts/locate-hosts.
    return (std::filesystem::path(LOCATOR_COMMAND).parent_path().parent_path() / "locate_hosts" / "locate-hosts").string();
}

// Every good file of a folder, byte for byte, to compare after a refused command.
std::vector<std::pair<std::string, std::vector<uint8_t>>> Snapshot(const std::string& folder) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    // Looks at this one folder only, not at folders inside it.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.is_regular_file()) files.emplace_back(entry.path().string(), ReadBytes(entry.path().string()));
    // The iterator's order is unspecified, so two snapshots can be compared only after sorting by
    // path.
    std::sort(files.begin(), files.end());
    return files;
}

// A folder with the example's object file and the good images of a first run, and what bad
// input each case writes over one of them.
class BadInput : public ::testing::Test {
protected:
    // Order matters: make-fud writes the object file that Run then turns into the .RUN and .AWS
    // images. A failed ASSERT here keeps the test body from running on a half-made folder.
    void SetUp() override {
        ASSERT_EQ(RunLocator({"make-fud", SourcePath("examples/example.json"), "--output", base + ".FUD"}).status, 0);
        ToolResult r = Run({});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        WriteText(dir.file("good.ini"), ReadText(SourcePath("examples/target.ini")));
    }

    // Runs the locator on base with arguments that are good unless the caller says otherwise. An
    // empty profile means the example's own, and extra goes to the end of the command line.
    ToolResult Run(const std::vector<std::string>& extra, const std::string& profile = "") {
        std::vector<std::string> args = {"run", base, "--profile", profile.empty() ? SourcePath("examples/target.ini") : profile,
                                         "--bp-info", kBp, "--fw-info", kFw, "--store", SourcePath("examples/store"),
                                         "--delete-records", "none"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunLocator(args);
    }

    // The checks every refusal shares: an exit status of its own, one line that says what is
    // wrong, and no good file changed.
    void ExpectRefused(const ToolResult& r, int status, const std::string& says, const std::string& stream = "err") {
        // RunProgram reports -1 for a program ended by a signal, so a crash or a hang gets its own
        // text here before the exact status is compared.
        EXPECT_NE(r.status, -1) << "the command crashed\n" << r.err;
        EXPECT_EQ(r.status, status) << r.out << r.err;
        const std::string& text = stream == "err" ? r.err : r.out;
        // On standard error the refusal must be the only line. On standard output run prints a
        // report around it, so MessageLines picks out the lines to be counted there.
        EXPECT_EQ(LineCount(stream == "err" ? r.err : MessageLines(r.out)), 1) << text;
        EXPECT_NE(FirstLine(stream == "err" ? r.err : MessageLines(r.out)).find(says), std::string::npos)
            << "expected \"" << says << "\" in:\n" << text;
    }

    // The lines of run's report that carry the locator's message.
    static std::string MessageLines(const std::string& out) {
        std::string lines;
        size_t at = 0;
        while (at < out.size()) {
            size_t end = out.find('\n', at);
            // The + 1 keeps the newline with its line, so that LineCount later sees one line for
            // each one kept.
            std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
            // rfind with position 0 can match only at the start, which makes this a prefix test: a
            // line with "message " further in is left out.
            if (line.rfind("message ", 0) == 0) lines += line;
            // The last line may lack its newline; there is no next line to go to then.
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return lines;
    }

    ScratchDir dir;
    // Must stay below dir: members are initialised in the order of their declaration, and this one
    // calls dir.file.
    std::string base = dir.file("ex");
};

// ---- run: options ----

struct OptionCase {
    const char* what;
    std::vector<std::string> args;  // after "run"
    const char* says;
};

// Each case is a full command line with one thing wrong, so the refusal can be blamed on that one
// option. Several sit just past a limit: 0x100000000 is the first value that needs 33 bits, and
// the info text has 32 characters. The expected text is the option's name or the limit, so that
// the user learns what to change.
TEST_F(BadInput, RunRefusesBadOptionsBeforeTouchingAnything) {
    const std::string profile = SourcePath("examples/target.ini");
    const std::vector<OptionCase> cases = {
        {"no base path", {"--profile", profile, "--bp-info", kBp, "--fw-info", kFw}, "expected one base path"},
        {"two base paths", {base, base, "--profile", profile, "--bp-info", kBp, "--fw-info", kFw}, "expected one base path"},
        {"unknown option", {base, "--profile", profile, "--bp-info", kBp, "--fw-info", kFw, "--frobnicate"}, "--frobnicate"},
        {"option without its value", {base, "--bp-info", kBp, "--fw-info", kFw, "--profile"}, "--profile needs a value"},
        {"missing profile option", {base, "--bp-info", kBp, "--fw-info", kFw}, "--profile is missing"},
        {"flag with a value", {base, "--profile", profile, "--bp-info", kBp, "--fw-info", kFw, "--json=yes"}, "--json"},
        {"area mode out of the set", {base, "--profile", profile, "--bp-info", kBp, "--fw-info", kFw, "--area-mode", "5"}, "--area-mode"},
        {"area mode not a number", {base, "--profile", profile, "--bp-info", kBp, "--fw-info", kFw, "--area-mode", "four"}, "--area-mode"},
        {"negative reserve", {base, "--profile", profile, "--bp-info", kBp, "--fw-info", kFw, "--area4-reserve", "-1"}, "--area4-reserve"},
        {"reserve past 32 bits", {base, "--profile", profile, "--bp-info", kBp, "--fw-info", kFw, "--area8-reserve", "0x100000000"}, "--area8-reserve"},
        {"info text of 32 characters", {base, "--profile", profile, "--bp-info", std::string(32, 'A'), "--fw-info", kFw}, "--bp-info"},
        {"info text with a bad escape", {base, "--profile", profile, "--bp-info", kBp, "--fw-info", "A\\qB"}, "--fw-info"},
        {"dialog answer out of the set", {base, "--profile", profile, "--bp-info", kBp, "--fw-info", kFw, "--delete-records", "3"}, "--delete-records"},
        {"base path past 255 characters", {std::string(300, 'b'), "--profile", profile, "--bp-info", kBp, "--fw-info", kFw}, "255"},
    };
    // One snapshot serves all cases, because none of them may change the folder; the comparison
    // comes after the loop.
    const auto before = Snapshot(dir.path());
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"run"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolResult r = RunLocator(args);
        ExpectRefused(r, 64, c.says);
        // Nothing on standard output shows that no report was begun before the options were
        // checked.
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(Snapshot(dir.path()), before);
}

// ---- run: the target profile and the store ----

struct FileCase {
    const char* what;
    std::vector<uint8_t> bytes;  // written to the file; empty with `missing` for no file at all
    bool missing = false;
    const char* says = "";
};

std::vector<uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(BadInput, RunRefusesABadProfileWithoutCallingTheLocator) {
    const std::string good = ReadText(SourcePath("examples/target.ini"));
    // Swaps the whole line of a key for another. Searching for the newline together with the key
    // finds it only at the start of a line; at + 1 keeps that newline, and end keeps the one that
    // closes the old line. The key must be in the file, below its first line, since a failed find
    // is not handled.
    auto replaced = [&](const std::string& key, const std::string& line) {
        std::string text = good;
        size_t at = text.find("\n" + key);
        size_t end = text.find('\n', at + 1);
        return Text(text.substr(0, at + 1) + line + text.substr(end));
    };
    // Cuts from the newline before the key up to the newline after its line, so exactly one of the
    // two remains and the neighbouring lines do not run together.
    auto without = [&](const std::string& key) {
        std::string text = good;
        size_t at = text.find("\n" + key);
        size_t end = text.find('\n', at + 1);
        return Text(text.substr(0, at) + text.substr(end));
    };
    std::vector<uint8_t> huge = Text(good);
    // 200000 lines of 6 bytes add 1,200,000 bytes of comments, which change the profile's size but
    // not its meaning.
    for (int i = 0; i < 200000; ++i) huge.insert(huge.end(), {';', ' ', 'p', 'a', 'd', '\n'});
    // Cuts just before the first area8Align, so that key and whatever follows it are gone, and the
    // message has to name it.
    std::vector<uint8_t> truncated = Text(good.substr(0, good.find("area8Align")));
    const std::vector<FileCase> cases = {
        {"missing", {}, true, "cannot be read"},
        {"empty", {}, false, "bad.ini: "},
        {"binary noise", Noise(4096, 1), false, "bad.ini: "},
        {"truncated in the middle of [memory]", truncated, false, "area8Align"},
        {"a number with trailing letters", replaced("memoryTop", "memoryTop = 0x180000zz"), false, "memoryTop"},
        {"a number past 32 bits", replaced("area4End", "area4End = 0x100000000"), false, "area4End"},
        {"a negative number", replaced("area4Align", "area4Align = -16"), false, "area4Align"},
        {"a key left out", without("memoryTop"), false, "memoryTop"},
        {"a query with too few numbers", replaced("emsInfo", "emsInfo = 0x4000 4"), false, "emsInfo"},
    };
    const auto before = Snapshot(dir.path());
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string profile = dir.file("bad.ini");
        // Removed first, so that the missing case has no file and no case sees the bytes of the
        // one before.
        std::filesystem::remove(profile);
        if (!c.missing) WriteBytes(profile, c.bytes);
        // Taken after bad.ini is written: the comparison below then also proves that the refused
        // profile itself was left alone.
        const auto withProfile = Snapshot(dir.path());
        ToolResult r = Run({}, profile);
        ExpectRefused(r, 65, c.says);
        // run prints its report on standard output, so an empty one means that it stopped at the
        // profile.
        EXPECT_EQ(r.out, "") << "the locator ran on a bad profile";
        EXPECT_EQ(Snapshot(dir.path()), withProfile);
    }
    // An oversized profile that is otherwise good is read like any other.
    WriteBytes(dir.file("huge.ini"), huge);
    // This run succeeds and makes the images again, so the final comparison with before also needs
    // them to come out byte for byte the same.
    EXPECT_EQ(Run({}, dir.file("huge.ini")).status, 0);
    // Both extra profiles must go first, or the folder would hold files that before does not list.
    std::filesystem::remove(dir.file("bad.ini"));
    std::filesystem::remove(dir.file("huge.ini"));
    EXPECT_EQ(Snapshot(dir.path()), before);
}

TEST_F(BadInput, RunRefusesAStoreThatIsNoFolder) {
    const auto before = Snapshot(dir.path());
    // Calls RunLocator directly because Run already passes a good --store. The object file stands
    // in as a path that exists but is no folder.
    ToolResult r = RunLocator({"run", base, "--profile", SourcePath("examples/target.ini"), "--bp-info", kBp,
                               "--fw-info", kFw, "--store", dir.file("ex.FUD")});
    ExpectRefused(r, 65, "--store");
    EXPECT_EQ(Snapshot(dir.path()), before);
}

// ---- run: the object file ----

TEST_F(BadInput, RunReportsABadObjectFileInOneMessageAndKeepsIt) {
    const std::vector<uint8_t> good = ReadBytes(base + ".FUD");
    std::vector<uint8_t> badMagic = good;
    // The magic is the trailer's last word, stored low byte first, so this changes its high byte
    // from 0x44 to 0xBB and leaves the file's length as it was.
    badMagic.back() ^= 0xFF;
    std::vector<uint8_t> oneMore = good;
    // The trailer is the last 20 bytes, five 32-bit words. The extra byte goes in front of it, so
    // the trailer stays whole but the data before it is one byte longer than its tables allow for.
    oneMore.insert(oneMore.end() - 20, 0x00);
    // A trailer that claims every segment there could be, on a file of 168 bytes.
    std::vector<uint8_t> claims(148, 0);
    // Writes the words low byte first: 0x44534C4F becomes 4F 4C 53 44. The magic is right, so it
    // is the count in the first word that has to be refused, not the signature.
    for (uint32_t word : {0xFFFFFFFFu, 0u, 0u, 0u, 0x44534C4Fu})
        for (int b = 0; b < 4; ++b) claims.push_back(uint8_t(word >> (8 * b)));
    // A trailer whose tables lie far past the end of the file.
    std::vector<uint8_t> farAway(148, 0);
    // The same layout with a modest count of 3, but with offsets near 4 GiB in a file of 168
    // bytes. The reader must compare them with the file's size before following them.
    for (uint32_t word : {3u, 0xFFFFFF00u, 0xFFFFFFF0u, 0u, 0x44534C4Fu})
        for (int b = 0; b < 4; ++b) farAway.push_back(uint8_t(word >> (8 * b)));
    // 1 << 20 is 1,048,576 bytes. The fixed seed matters, as the case expects one particular
    // message number.
    std::vector<uint8_t> noisy = Noise(1 << 20, 7);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool missing;
        int message;
    };
    // The message number is part of what is checked. The file of 19 bytes is one short of a
    // trailer and gives 6004, like a missing or empty file, while a file whose end is no valid
    // trailer gives 6001.
    const std::vector<Case> cases = {
        {"missing", {}, true, 6004},
        {"empty", {}, false, 6004},
        {"shorter than its trailer", std::vector<uint8_t>(good.begin(), good.begin() + 19), false, 6004},
        {"cut in half", std::vector<uint8_t>(good.begin(), good.begin() + long(good.size() / 2)), false, 6001},
        {"cut by its last byte", std::vector<uint8_t>(good.begin(), good.end() - 1), false, 6001},
        {"wrong magic", badMagic, false, 6001},
        {"one byte too many before the trailer", oneMore, false, 6001},
        {"a trailer claiming 4 billion segments", claims, false, 6001},
        {"tables past the end of the file", farAway, false, 6004},
        {"a megabyte of noise", noisy, false, 6001},
    };
    // Read before the loop, while the images from SetUp are still the only ones made.
    const std::vector<uint8_t> goodRun = ReadBytes(base + ".RUN");
    const std::vector<uint8_t> goodAws = ReadBytes(base + ".AWS");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(base + ".FUD");
        if (!c.missing) WriteBytes(base + ".FUD", c.bytes);
        ToolResult r = Run({});
        EXPECT_NE(r.status, 0);
        // These refusals come from the locator, so they are looked for in run's report on standard
        // output, with status 1, and not on standard error.
        ExpectRefused(r, 1, "message " + std::to_string(c.message), "out");
        // Cuts both ways: a bad object file must not be deleted, and a missing one must not be
        // created.
        EXPECT_EQ(Exists(base + ".FUD"), !c.missing);
        if (!c.missing) {
            EXPECT_EQ(ReadBytes(base + ".FUD"), c.bytes) << "the object file was changed";
        }
        // Refused before the images are made: the good ones from before stay.
        EXPECT_EQ(ReadBytes(base + ".RUN"), goodRun);
        EXPECT_EQ(ReadBytes(base + ".AWS"), goodAws);
    }
}

// A pass that fails after the images were begun: the locator leaves what it wrote in place of
// the images from before (the configuration tool sees the same). The command says so in its
// one message, and the partial images can never pass for good ones.
TEST_F(BadInput, RunFailingWhileWritingTheImagesReportsOneMessageAndKeepsTheEarlierImages) {
    // Kept to show that a run which gets as far as writing still leaves the finished pair alone.
    const std::vector<uint8_t> earlierRun = ReadBytes(base + ".RUN");
    const std::vector<uint8_t> earlierAws = ReadBytes(base + ".AWS");
    fudbuild::Project p;
    fudbuild::Segment a;
    a.type = 1;
    // 0x400 bytes have the offsets 0 to 0x3FF, so the fix-up below points at the last of them.
    a.bytes = Noise(0x400, 5);
    // The page number's place is the segment's last byte: found only when the fix-ups are applied.
    a.fixups = {{0x10, 0x3FF, 0, {{0x20, 0x08}}, {}}};
    p.segments = {a};
    const std::vector<uint8_t> fud = fudbuild::BuildObjectFile(p);
    WriteBytes(base + ".FUD", fud);
    ToolResult r = Run({});
    ExpectRefused(r, 1, "message 6001", "out");
    // Message 6001 also stands for a wrong magic, among others. Stage and code show that this run
    // failed late, at the fix-ups, and not while the file was being read.
    EXPECT_NE(r.out.find("stage 42, code 86"), std::string::npos) << r.out;
    EXPECT_EQ(ReadBytes(base + ".FUD"), fud);
    // The run wrote its images under temporary names: the earlier pair stands as it was, and
    // nothing else is left in the folder.
    EXPECT_EQ(ReadBytes(base + ".RUN"), earlierRun);
    EXPECT_EQ(ReadBytes(base + ".AWS"), earlierAws);
    // The equal bytes above do not show whether temporary files stayed behind, so the folder is
    // searched for them by extension.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".tmp") << "left behind: " << entry.path();
    // inspect reads the two images together, so its success shows that the pair still belongs
    // together and was not half replaced.
    ToolResult check = RunLocator({"inspect", base});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// ---- inspect ----

TEST_F(BadInput, InspectRefusesMissingEmptyCutAndForeignImages) {
    // Kept in memory because the loop removes both files and writes them again for each case.
    const std::vector<uint8_t> run = ReadBytes(base + ".RUN");
    const std::vector<uint8_t> aws = ReadBytes(base + ".AWS");
    // Images of another project beside these: their tables disagree.
    fudbuild::Project other;
    fudbuild::Segment s;
    s.type = 1;
    s.bytes = Noise(0x800, 3);
    s.fixups = {{0x10, 0x10, 0, {{0x20, 0x08}}, {}}};  // an object file needs a fix-up table
    other.segments = {s};
    ASSERT_TRUE(fudbuild::WriteFileAtomically(dir.file("other.FUD"), fudbuild::BuildObjectFile(other), nullptr));
    // Run always works on base, so the second project needs its own full command line. It has to
    // succeed, or there would be no foreign image to test with.
    ASSERT_EQ(RunLocator({"run", dir.file("other"), "--profile", SourcePath("examples/target.ini"), "--bp-info", kBp,
                          "--fw-info", kFw, "--store", SourcePath("examples/store")})
                  .status,
              0);
    const std::vector<uint8_t> otherAws = ReadBytes(dir.file("other.AWS"));

    struct Case {
        const char* what;
        // The optional separates two inputs that an empty vector alone could not: no file at all,
        // expected to give 65, and a file of zero bytes, expected to give 1.
        std::optional<std::vector<uint8_t>> runBytes, awsBytes;  // nullopt: no file
        int status;
    };
    // The cases damage one thing at a time: the tail (11 bytes of RUN), the length (one byte less)
    // or the content. The RUN of noise has the good file's size, so its length cannot give it
    // away.
    const std::vector<Case> cases = {
        {"no RUN", std::nullopt, aws, 65},
        {"no AWS", run, std::nullopt, 65},
        {"empty RUN", std::vector<uint8_t>{}, aws, 1},
        {"empty AWS", run, std::vector<uint8_t>{}, 1},
        {"RUN shorter than its tail", std::vector<uint8_t>(run.begin(), run.begin() + 11), aws, 1},
        {"RUN cut by one byte", std::vector<uint8_t>(run.begin(), run.end() - 1), aws, 1},
        {"AWS cut in the middle of a chunk", aws, std::vector<uint8_t>(aws.begin(), aws.begin() + long(aws.size() / 2)), 1},
        {"AWS of another project", run, otherAws, 1},
        {"RUN of noise", Noise(run.size(), 9), aws, 1},
        {"AWS of noise with a large claimed table", run, Noise(1 << 20, 11), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both go first, so that a nullopt case finds no file left over from the case before.
        std::filesystem::remove(base + ".RUN");
        std::filesystem::remove(base + ".AWS");
        if (c.runBytes) WriteBytes(base + ".RUN", *c.runBytes);
        if (c.awsBytes) WriteBytes(base + ".AWS", *c.awsBytes);
        // A good map from before must survive the refused inspection.
        WriteText(dir.file("map.svg"), "<svg>good</svg>");
        // Asks for a map as well: the map's file must be written only after the images have been
        // accepted, which the comparison below checks.
        ToolResult r = RunLocator({"inspect", base, "--map", dir.file("map.svg")});
        EXPECT_NE(r.status, -1) << "crashed\n" << r.err;
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_FALSE(r.err.empty()) << "no message for a refused image";
        // Only the first line is tested for the prefix. Unlike ExpectRefused, this test sets no
        // limit on the number of lines.
        EXPECT_NE(FirstLine(r.err).find("locator inspect: "), std::string::npos) << r.err;
        EXPECT_EQ(ReadText(dir.file("map.svg")), "<svg>good</svg>") << "the old map was overwritten";
        if (c.runBytes) {
            EXPECT_EQ(ReadBytes(base + ".RUN"), *c.runBytes);
        }
        if (c.awsBytes) {
            EXPECT_EQ(ReadBytes(base + ".AWS"), *c.awsBytes);
        }
    }
}

TEST_F(BadInput, InspectRefusesBadOptions) {
    const auto before = Snapshot(dir.path());
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* says;
    };
    // The images are good in all of these. The map into a missing folder therefore fails only when
    // the map is written, and the message has to name that file.
    const std::vector<Case> cases = {
        {"no base", {"inspect"}, "locator inspect: "},
        {"unknown option", {"inspect", base, "--colour"}, "--colour"},
        {"map without a file", {"inspect", base, "--map"}, "--map"},
        {"map into a missing folder", {"inspect", base, "--map", dir.file("nowhere/map.svg")}, "map.svg"},
        {"missing profile", {"inspect", base, "--profile", dir.file("none.ini")}, "none.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolResult r = RunLocator(c.args);
        EXPECT_NE(r.status, -1) << r.err;
        EXPECT_NE(r.status, 0);
        // One line even for an unknown option, so no usage text may follow the message.
        EXPECT_EQ(LineCount(r.err), 1) << r.err;
        EXPECT_NE(FirstLine(r.err).find(c.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(Snapshot(dir.path()), before);
}

// ---- make-fud ----

TEST_F(BadInput, MakeFudRefusesBadDescriptionsAndKeepsTheOldObjectFile) {
    // The truncated case takes the first third of this description, which ends before its brackets
    // are closed.
    const std::string good = ReadText(SourcePath("examples/example.json"));
    struct Case {
        const char* what;
        // nullopt leaves the file out, while an empty string writes one of zero bytes; the two
        // expect different messages.
        std::optional<std::string> text;  // nullopt: no description file
        const char* says;
    };
    // 0x80000000 is 2,147,483,648, one more than the largest size the next test uses for a single
    // piece. The byte 0xC3 opens a two-byte UTF-8 sequence, so a run of them is not valid text.
    // The 100,000 open brackets must end in a message: a parser that calls itself once for each
    // level could run out of stack.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, "cannot be read"},
        {"empty", std::string(), "desc.json"},
        {"truncated", good.substr(0, good.size() / 3), "desc.json"},
        {"not JSON", std::string("segments: [1, 2]"), "desc.json"},
        {"binary noise", std::string(4096, '\xC3'), "desc.json"},
        {"a fill past 2 GiB", std::string(R"({"segments":[{"name":"a","type":1,"bytes":{"fill":0,"size":"0x80000000"}}]})"), "size"},
        {"a fill with a negative size", std::string(R"({"segments":[{"name":"a","type":1,"bytes":{"fill":0,"size":-1}}]})"), "size"},
        {"a type past 10", std::string(R"({"segments":[{"name":"a","type":11,"bytes":{"hex":"00"}}]})"), "type"},
        {"a file piece that is missing", std::string(R"({"segments":[{"name":"a","type":1,"bytes":{"file":"nothere.bin"}}]})"), "nothere.bin"},
        {"deeply nested", std::string(100000, '[') , "desc.json"},
    };
    const std::vector<uint8_t> goodFud = ReadBytes(base + ".FUD");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the missing case could read a description written by an earlier one.
        std::filesystem::remove(dir.file("desc.json"));
        if (c.text) WriteText(dir.file("desc.json"), *c.text);
        // The output is the existing good object file, so a command that opened it for writing
        // before checking the description would empty it, and the comparison below would show
        // that.
        ToolResult r = RunLocator({"make-fud", dir.file("desc.json"), "--output", base + ".FUD"});
        ExpectRefused(r, 65, c.says);
        EXPECT_EQ(ReadBytes(base + ".FUD"), goodFud) << "the old object file was touched";
    }
    // Options.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"make-fud"},
             {"make-fud", SourcePath("examples/example.json"), "--output"},
             {"make-fud", SourcePath("examples/example.json"), "--outptu", base + ".FUD"},
             {"make-fud", SourcePath("examples/example.json"), SourcePath("examples/example.json")}}) {
        ToolResult r = RunLocator(args);
        // A wrong command line gives 64, where a bad description gave 65; the message starts with
        // the name of the command.
        ExpectRefused(r, 64, "locator make-fud: ");
    }
    // An output that cannot be written: a folder, or a file in a missing folder.
    for (const std::string& out : {dir.path(), dir.file("nowhere/x.FUD")}) {
        SCOPED_TRACE(out);
        // The options are well formed here and the description is good, so the failure comes from
        // writing, and the status is 65 again.
        ToolResult r = RunLocator({"make-fud", SourcePath("examples/example.json"), "--output", out});
        ExpectRefused(r, 65, "locator make-fud: ");
    }
    // Checked once more, since one of the option cases named this file behind the misspelt
    // --outptu.
    EXPECT_EQ(ReadBytes(base + ".FUD"), goodFud);
}

// The object file's offsets are 32-bit: a description whose pieces add up to more than 4 GiB is
// refused while it is read, before its bytes are made.
TEST_F(BadInput, MakeFudRefusesADescriptionOver4GiBBeforeBuildingIt) {
    // Each size passes on its own; only the sum is too large. 0x7FFFFFFF twice is 0xFFFFFFFE,
    // which still fits in 32 bits, and 0x10 more makes 0x10000000E, which does not.
    WriteText(dir.file("big.json"), R"({"segments":[
        {"name":"a","type":1,"bytes":{"fill":0,"size":"0x7FFFFFFF"}},
        {"name":"b","type":2,"bytes":{"fill":0,"size":"0x7FFFFFFF"}},
        {"name":"c","type":2,"bytes":{"fill":0,"size":"0x10"}}]})");
    const std::vector<uint8_t> goodFud = ReadBytes(base + ".FUD");
    ToolResult r = RunLocator({"make-fud", dir.file("big.json"), "--output", base + ".FUD"});
    // The message names the description and not the output, because the sum is refused as an error
    // in the input.
    ExpectRefused(r, 65, "big.json: ");
    EXPECT_EQ(ReadBytes(base + ".FUD"), goodFud);
}

// ---- locate-hosts ----

TEST(LocateHostsBadInput, RefusesBadOptionsBeforeSendingAnything) {
    const std::string program = LocateHostsPath();
    // Stops with the path in the message if the program was not built; otherwise RunProgram would
    // throw on the first case.
    ASSERT_TRUE(Exists(program)) << program;
    // Every case names the loopback address, so that a wrongly accepted option could only ever
    // reach this machine.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* says;
    };
    // The numbers sit one past their limits: 65536 for a 16-bit port, 60001 for a minute in
    // milliseconds, 10000 for four digits. In the case with two addresses the first is good, so
    // the whole list has to be checked before anything is sent.
    const std::vector<Case> cases = {
        {"port 0", {"-p", "0", "127.0.0.1"}, "bad port"},
        {"port past 16 bits", {"--port", "65536", "127.0.0.1"}, "bad port"},
        {"port not a number", {"--port", "ten", "127.0.0.1"}, "bad port"},
        {"port with trailing letters", {"--port", "10003x", "127.0.0.1"}, "bad port"},
        {"negative timeout", {"-t", "-1", "127.0.0.1"}, "bad timeout"},
        {"timeout past a minute", {"--timeout", "60001", "127.0.0.1"}, "bad timeout"},
        {"number past 9999", {"--number", "10000", "127.0.0.1"}, "bad number"},
        {"empty name", {"--name", "", "127.0.0.1"}, "name"},
        {"name with a space", {"--name", "A B", "127.0.0.1"}, "name"},
        {"name of 25 characters", {"--name", std::string(25, 'N'), "127.0.0.1"}, "name"},
        {"address with an octet past 255", {"-t", "0", "127.0.0.256"}, "127.0.0.256"},
        {"address that is a word", {"-t", "0", "127.0.0.1", "loopback"}, "loopback"},
        {"address with trailing letters", {"-t", "0", "127.0.0.1x"}, "127.0.0.1x"},
        {"unknown option", {"--frobnicate", "127.0.0.1"}, "frobnicate"},
        {"option without its value", {"127.0.0.1", "--port"}, "port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // ExpectRefused belongs to the BadInput fixture, so the checks are written out here, with
        // this program's own status 2.
        ToolResult r = RunProgram(program, c.args);
        EXPECT_NE(r.status, -1) << "crashed\n" << r.err;
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        // An empty standard output means that no result was reported, not even for a good address
        // in the same command line.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(FirstLine(r.err).find(c.says), std::string::npos) << r.err;
    }
}

}  // namespace
