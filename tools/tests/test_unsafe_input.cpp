// Inputs that are not plain files, or far larger than their format allows: a FIFO, a folder,
// /dev/zero, a sparse file of gigabytes. Wherever the command reads one (profile, description,
// a piece of a description, object file, images, store entry) it refuses it at once in one line
// that names the file, with exit 65, without growing in memory and without touching anything.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;

const char* const kBp = "EXAMPLE\\nSTATION-1\\nBP";
const char* const kFw = "EXAMPLE\\n\\nFW";
// Far below what reading any of these inputs whole would take, far above the command's own needs.
constexpr long kFlatKiB = 64 * 1024;

struct Kind {
    const char* name;
    std::function<void(const std::string&)> make;
    bool regular;  // a regular file: refused by its size, not by its kind
};

const Kind kKinds[] = {
    {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, false},
    {"a folder", [](const std::string& p) { fs::create_directory(p); }, false},
    {"/dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, false},
    {"a sparse file of 5 GiB", [](const std::string& p) {
         WriteText(p, "");
         fs::resize_file(p, 5ull << 30);
     }, true},
};

class UnsafeInput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RunLocator({"make-fud", SourcePath("examples/example.json"), "--output", base + ".FUD"}).status, 0);
        fs::copy(SourcePath("examples/store"), store, fs::copy_options::recursive);
        WriteText(profile, ReadText(SourcePath("examples/target.ini")));
        ASSERT_EQ(RunLocator(RunArgs()).status, 0);
        goodRun = ReadBytes(base + ".RUN");
        goodAws = ReadBytes(base + ".AWS");
    }
    std::vector<std::string> RunArgs() const {
        return {"run", base, "--profile", profile, "--bp-info", kBp, "--fw-info", kFw, "--store", store,
                "--delete-records", "none"};
    }
    // Puts `kind` where `path` was, runs the command and checks the refusal.
    void ExpectRefused(const Kind& kind, const std::string& path, const std::vector<std::string>& args,
                       const std::string& expectedWords) {
        SCOPED_TRACE(std::string(kind.name) + " as " + path);
        fs::remove_all(path);
        kind.make(path);
        ToolResult r = RunLocator(args);
        EXPECT_FALSE(r.hung) << "the command waited on " << kind.name;
        EXPECT_EQ(r.status, 65) << r.out << r.err;
        EXPECT_EQ(LineCount(r.err), 1) << r.err;
        EXPECT_NE(r.err.find(path + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(expectedWords), std::string::npos) << r.err;
        EXPECT_LT(r.peakKiB, kFlatKiB);
        fs::remove_all(path);
    }
    std::string Why(const Kind& kind) const { return kind.regular ? "bytes long, more than the" : "not a regular file"; }

    ScratchDir dir;
    std::string base = dir.file("ex"), profile = dir.file("target.ini"), store = dir.file("store");
    std::vector<uint8_t> goodRun, goodAws;
};

TEST_F(UnsafeInput, AProfileDescriptionOrPieceThatIsNoPlainFileIsRefused) {
    const std::string description = dir.file("d.json"), piece = dir.file("piece.bin");
    for (const Kind& kind : kKinds) {
        ExpectRefused(kind, dir.file("p.ini"),
                      {"run", base, "--profile", dir.file("p.ini"), "--bp-info", kBp, "--fw-info", kFw}, Why(kind));
        ExpectRefused(kind, description, {"make-fud", description, "--output", dir.file("d.FUD")}, Why(kind));
        WriteText(description, R"({"segments":[{"name":"a","type":1,"bytes":{"file":"piece.bin"}}]})");
        ExpectRefused(kind, piece, {"make-fud", description, "--output", dir.file("d.FUD")}, Why(kind));
        EXPECT_FALSE(Exists(dir.file("d.FUD")));
    }
    EXPECT_EQ(ReadBytes(base + ".RUN"), goodRun);
}

TEST_F(UnsafeInput, AnObjectFileOrStoreEntryThatIsNoPlainFileIsRefusedBeforeTheCall) {
    const std::vector<uint8_t> fud = ReadBytes(base + ".FUD");
    const std::string entry = store + "/EXAMPLE/FW/FW-INFO.entry";
    const std::string entryText = ReadText(entry);
    for (const Kind& kind : kKinds) {
        ExpectRefused(kind, base + ".FUD", RunArgs(), Why(kind));
        WriteBytes(base + ".FUD", fud);
        ExpectRefused(kind, entry, RunArgs(), Why(kind));
        WriteText(entry, entryText);
        // Refused before the library was called: the images from before are still there.
        EXPECT_EQ(ReadBytes(base + ".RUN"), goodRun);
        EXPECT_EQ(ReadBytes(base + ".AWS"), goodAws);
    }
}

TEST_F(UnsafeInput, AnImageThatIsNoPlainFileOrLongerThanTheFormatIsRefused) {
    for (const Kind& kind : kKinds) {
        for (const char* ext : {".RUN", ".AWS"}) {
            ExpectRefused(kind, base + ext, {"inspect", base}, Why(kind));
            WriteBytes(base + ".RUN", goodRun);
            WriteBytes(base + ".AWS", goodAws);
        }
    }
}

// Regular files within the format's limit are read only where they must be: a 3 GiB image is
// refused from its tail, and the map beside a 3.75 GiB object file reads only its trailer.
TEST_F(UnsafeInput, LargeSparseFilesAreReadOnlyWhereNeeded) {
    WriteText(base + ".RUN", "");
    fs::resize_file(base + ".RUN", 3ull << 30);
    ToolResult r = RunLocator({"inspect", base});
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ex.RUN: the tail gives table offset 0x0 and 0 sections"), std::string::npos) << r.err;
    EXPECT_LT(r.peakKiB, kFlatKiB);
    WriteBytes(base + ".RUN", goodRun);

    WriteText(base + ".FUD", "");
    fs::resize_file(base + ".FUD", 0xF0000000ull);
    r = RunLocator({"inspect", base, "--map", dir.file("map.svg")});
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.peakKiB, kFlatKiB);
    EXPECT_NE(ReadText(dir.file("map.svg")).find("Segments are not shown"), std::string::npos);
}

}  // namespace
