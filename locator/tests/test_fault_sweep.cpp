// Fails every single platform operation of a locate run, one run per operation, and checks what
// the host sees: a failed call with exactly one message naming the failing step's pair, nothing
// held afterwards, the object file untouched, the earlier pair of images byte for byte as it was
// and no temporary left beside it. Sweeps the example project, a project with a
// lead section whose first pass overflows and is run again after the user agrees, and one
// without a lead section placed over both areas.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver.h"
#include "host_fixture.h"
#include "locate_host.h"
#include "locator.h"
#include "platform.h"
#include "project_builder.h"
#include "quorin_control.h"
#include "storix_control.h"

namespace {

constexpr int kKinds = int(PlatformOp::Count);
using Counts = std::array<uint32_t, kKinds>;

// What a run is made of: the object file's bytes, the target, the store entries and the answers
// the user gives to the delete-records dialog.
struct Scenario {
    std::string name;
    std::vector<uint8_t> fud;
    uint32_t segmentCount = 0;
    bool hasLead = false;
    TargetMemoryParams target{};
    uint8_t areaMode = 4;
    std::string bpText = "PROJ\nCFG\nBP";
    std::string fwText = "PROJ\nCFG\nFW";
    StorixInfoBlock bp{0, 0x200, 0x120, 0x1111, 0x2222, 0x300000, 0};
    StorixInfoBlock fw{0x5A5A, 0x400, 0x180, 0x3333, 0x4444, 0x310000, 0};
    std::vector<int32_t> answers;
};

struct Outcome {
    int32_t result = -1;
    LocatorResult record{};
    std::vector<ShownMessage> messages;
    std::vector<int32_t> dialogs;
    std::vector<uint8_t> fud, run, aws;
    bool earlierKept = false;              // both images are the earlier pair, byte for byte
    std::vector<std::string> temporaries;  // what the run left beside its images
    bool fired = false;
    int blocksLeft = 0;
    int filesLeft = 0;
    Counts counts{};
};

constexpr int32_t kUntouchedWord = host::LocateOutcome::kUntouched;

// One call of LocaterStart as the configuration tool makes it, with `fault` armed right before it.
Outcome RunOnce(const Scenario& s, const std::string& folder, std::optional<PlatformFault> fault) {
    Outcome out;
    // A fresh name per run: a file that a failed run left open cannot be replaced on Windows.
    static unsigned serial = 0;
    const std::string leaf = "proj" + std::to_string(++serial);
    const std::string base = folder + "/" + leaf;
    WriteFileBytes(base + ".FUD", s.fud);
    // The images of an earlier run, which only a complete new pair may replace.
    const std::vector<uint8_t> earlierRun(100, 0x52), earlierAws(60, 0x41);
    WriteFileBytes(base + ".RUN", earlierRun);
    WriteFileBytes(base + ".AWS", earlierAws);

    QuorinReset();
    host::LocateRequest request;
    request.basePath = base;
    request.target = s.target;
    request.areaMode = s.areaMode;
    request.bpInfoText = s.bpText;
    request.fwInfoText = s.fwText;
    request.storeRoot = folder + "/store";
    size_t asked = 0;
    request.answerDialog = [&](int32_t) { return ++asked <= s.answers.size() ? s.answers[asked - 1] : 0; };
    request.call = [&](const LocatorParams& params) {
        int blocksBefore = PlatformBlocksHeld();
        int filesBefore = PlatformFilesHeld();
        PlatformFaultReset();
        if (fault) PlatformFaultArm(*fault);
        int32_t result = LocaterStart(&params);
        out.fired = PlatformFaultFired();
        for (int k = 0; k < kKinds; ++k) out.counts[k] = PlatformOpCount(PlatformOp(k));
        PlatformFaultReset();
        out.blocksLeft = PlatformBlocksHeld() - blocksBefore;
        out.filesLeft = PlatformFilesHeld() - filesBefore;
        return result;
    };
    const host::LocateOutcome hosted = host::Locate(request);
    out.result = hosted.result;
    out.record = hosted.record;
    for (const host::ShownMessage& m : hosted.messages) out.messages.push_back({m.number, m.constant, m.packed});
    out.dialogs = hosted.dialogs;

    out.fud = ReadFileBytes(base + ".FUD");
    if (FileExists(base + ".RUN")) out.run = ReadFileBytes(base + ".RUN");
    if (FileExists(base + ".AWS")) out.aws = ReadFileBytes(base + ".AWS");
    out.earlierKept = out.run == earlierRun && out.aws == earlierAws;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(leaf + ".", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
            out.temporaries.push_back(name);
    }
    for (const std::string& name : out.temporaries) std::filesystem::remove(folder + "/" + name, ignored);
    for (const char* extension : {".FUD", ".RUN", ".AWS"}) std::filesystem::remove(base + extension, ignored);
    return out;
}

void WriteStore(const Scenario& s, const std::string& folder) {
    std::string store = folder + "/store";
    std::filesystem::create_directories(store);
    ASSERT_EQ(StorixWriteEntryForText(store.c_str(), s.bpText.c_str(), "BP-INFO", &s.bp), 0) << StorixLastProblem();
    ASSERT_EQ(StorixWriteEntryForText(store.c_str(), s.fwText.c_str(), "FW-INFO", &s.fw), 0) << StorixLastProblem();
}

// ---- The expected outcome of failing the j-th operation of a kind within one pass ----

constexpr uint32_t Packed(int32_t stage, int32_t code) { return uint32_t(stage) << 16 | uint32_t(code); }

// The message the host shows for each code a failing platform operation leads to.
int32_t ExpectedMessage(int32_t code) {
    switch (code) {
    case 60: return 6002;                                  // allocation
    case 64: return 6001;                                  // another object file than at the pass's start
    case 1: case 58: case 65: case 66: case 77: case 79: return 6004;  // write, seek, read, close, open, create
    default: return 6000;                                   // lock (61), object file still open (76)
    }
}

// What one pass looks like from the platform's side: how many operations of each kind it makes,
// whether it gets as far as the section tables, and how many segment records it reads.
struct PassShape {
    Counts counts{};
    bool writesTables = true;
    uint32_t segmentCount = 0;
    bool hasLead = false;
};

enum class Verdict {
    Exact,        // one pair, fixed by the position of the operation in the pass
    Writer,       // one of the segment writers' pairs for that kind (order checked separately)
    Absorbed,     // the failure is not reported: the run goes on as if nothing happened
};

struct Expectation {
    Verdict verdict = Verdict::Exact;
    uint32_t pair = 0;
    std::vector<uint32_t> writerPairs;
};

Expectation Expect(PlatformOp op, uint32_t j, const PassShape& pass) {
    const uint32_t c = pass.counts[int(op)];
    const uint32_t n = pass.segmentCount;
    Expectation e;
    auto exact = [&](int32_t stage, int32_t code) {
        e.pair = Packed(stage, code);
        return e;
    };
    auto writer = [&](std::vector<uint32_t> pairs) {
        e.verdict = Verdict::Writer;
        e.writerPairs = std::move(pairs);
        return e;
    };
    switch (op) {
    case PlatformOp::Alloc:
        // Segment array, fix-up table, section table, relocation table; then the writers' buffers.
        if (j == 1) return exact(30, 60);
        if (j == 2) return exact(29, 60);
        if (j == 3) return exact(23, 60);
        if (j == 4) return exact(25, 60);
        return writer({Packed(24, 60), Packed(9, 60), Packed(2, 60)});
    case PlatformOp::Lock:
        // The caller's target block comes first; a lead buffer that cannot be locked is (24, 60).
        if (j == 1) return exact(1, 61);
        if (j == 2) return exact(30, 61);
        if (j == 3) return exact(29, 61);
        if (j == 4) return exact(23, 61);
        if (j == 5) return exact(25, 61);
        return writer({Packed(24, 60), Packed(9, 61), Packed(2, 61)});
    case PlatformOp::Open:
        return exact(35, 77);  // every reader of the object file opens it the same way
    case PlatformOp::Create:
        return j == 1 ? exact(36, 79) : exact(37, 79);
    case PlatformOp::Read:
        // Five trailer words, one record per segment, the fix-up table in one read, then bytes.
        if (j <= 5) return exact(39, 65);
        if (j <= 5 + n) return exact(32, 65);
        if (j == 6 + n) return exact(29, 65);
        return exact(51, 65);
    case PlatformOp::Seek:
        // The trailer reader finds the end and goes back 20 bytes; the two table readers seek
        // once. Then every segment read seeks to the segment's bytes and every append finds
        // the end of its image; the section tables find the end of both images last.
        if (j <= 2) return exact(39, 58);
        if (j == 3) return exact(30, 58);
        if (j == 4) return exact(29, 58);
        if (pass.writesTables && j + 2 > c) return exact(22, 58);
        return writer({Packed(51, 58), Packed(56, 58), Packed(2, 58)});
    case PlatformOp::Write:
        return pass.writesTables ? writer({Packed(56, 1), Packed(2, 1), Packed(22, 1)})
                                 : writer({Packed(56, 1), Packed(2, 1)});
    case PlatformOp::Flush:
        return exact(57, 1);  // both images are flushed once the tables are written
    case PlatformOp::Rename:
        // Keeping the earlier AWS, then AWS and RUN into place: any of them keeps the earlier pair.
        return exact(57, 79);
    case PlatformOp::Remove:
        // Removing a temporary or the kept earlier AWS: what is left is removed by a later run.
        e.verdict = Verdict::Absorbed;
        return e;
    case PlatformOp::Identity:
        return exact(31, 65);  // every open of the object file takes its identity
    case PlatformOp::Close:
        // A failed close keeps the object file open, so the next reader's open is refused; after
        // the last segment read no reader follows and the release closes the file again. The
        // last two closes of a pass are the two images, closed by the release: a failure there
        // fails the last pass with (8, 66), and is passed over when a retry pass follows, which
        // writes both images anew.
        if (j + 2 > c) {
            if (pass.writesTables) return exact(8, 66);
            e.verdict = Verdict::Absorbed;
            return e;
        }
        if (j + 2 == c) {
            e.verdict = Verdict::Absorbed;
            return e;
        }
        return exact(35, 76);
    default: break;
    }
    ADD_FAILURE() << "no expectation for operation kind " << int(op);
    return e;
}

// Where a writer pair may stand: the lead section is written first, then the other sections;
// the chunk writer serves both; the section tables come last.
int WriterRank(uint32_t pair) {
    switch (pair >> 16) {
    case 24: return 0;
    case 9: return 1;
    case 51: return -1;  // segment reads, appends and chunks serve the lead and the rest alike
    case 56: return -1;
    case 2: return -1;
    case 22: return 2;
    default: return -2;
    }
}

std::string PairText(uint32_t packed) {
    return "(" + std::to_string(packed >> 16) + ", " + std::to_string(packed & 0xFFFF) + ")";
}

std::string PointName(const Scenario& s, PlatformOp op, uint32_t nth, bool shortTransfer) {
    return s.name + ": " + (shortTransfer ? "short " : "") + PlatformOpName(op) + " #" + std::to_string(nth);
}

struct SweepTally {
    int tried = 0;
    int absorbed = 0;
    std::map<std::string, int> perKind;
};

class FaultSweep : public LocatorTest {
protected:
    // Sweeps every operation of `s`. A scenario whose clean run needs a retry gives `firstPass`,
    // the shape of its first pass (measured from the same run with the dialog declined).
    void Sweep(const Scenario& s, SweepTally& tally) {
        TempDir dir;
        WriteStore(s, dir.path());
        if (HasFatalFailure()) return;

        const Outcome clean = RunOnce(s, dir.path(), std::nullopt);
        ASSERT_EQ(clean.result, 0) << s.name << ": the clean run must succeed";
        ASSERT_TRUE(clean.messages.empty()) << s.name;
        ASSERT_EQ(clean.blocksLeft, 0);
        ASSERT_EQ(clean.filesLeft, 0);
        ASSERT_FALSE(clean.run.empty());
        ASSERT_FALSE(clean.aws.empty());
        ASSERT_FALSE(clean.earlierKept);
        ASSERT_TRUE(clean.temporaries.empty());

        std::vector<PassShape> passes;
        PassShape whole;
        whole.counts = clean.counts;
        whole.segmentCount = s.segmentCount;
        whole.hasLead = s.hasLead;
        if (clean.dialogs.empty()) {
            passes.push_back(whole);
        } else {
            // The first pass alone: the same run with the dialog declined ends after it.
            Scenario declined = s;
            declined.answers = {0};
            const Outcome first = RunOnce(declined, dir.path(), std::nullopt);
            ASSERT_EQ(clean.dialogs.size(), 1u) << "the sweep knows runs of at most two passes";
            ASSERT_EQ(first.messages.size(), 1u);
            ASSERT_EQ(first.messages[0].number, 6007) << "the first pass must end in an area overflow";
            PassShape one = whole, two = whole;
            one.writesTables = false;
            for (int k = 0; k < kKinds; ++k) {
                one.counts[k] = first.counts[k];
                ASSERT_LE(first.counts[k], clean.counts[k]);
                two.counts[k] = clean.counts[k] - first.counts[k];
            }
            passes = {one, two};
        }

        for (int k = 0; k < kKinds; ++k) {
            const PlatformOp op = PlatformOp(k);
            const bool transfer = op == PlatformOp::Read || op == PlatformOp::Write;
            for (bool shortTransfer : transfer ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
                // Writer pairs are checked for their order within each pass.
                std::vector<int> lastRank(passes.size(), -1);
                std::vector<bool> writerSeen(passes.size(), false);
                for (uint32_t nth = 1; nth <= clean.counts[k]; ++nth) {
                    size_t pass = 0;
                    uint32_t j = nth;
                    while (pass + 1 < passes.size() && j > passes[pass].counts[k]) j -= passes[pass++].counts[k];
                    const std::string point = PointName(s, op, nth, shortTransfer);
                    SCOPED_TRACE(point + " (operation " + std::to_string(j) + " of pass " + std::to_string(pass + 1) + ")");

                    const Outcome out = RunOnce(s, dir.path(), PlatformFault{op, nth, shortTransfer});
                    ++tally.tried;
                    ++tally.perKind[std::string(shortTransfer ? "short " : "") + PlatformOpName(op)];
                    ASSERT_TRUE(out.fired);
                    EXPECT_EQ(out.fud, s.fud) << "the object file was changed";
                    EXPECT_EQ(out.blocksLeft, 0) << "memory blocks left held";

                    const Expectation e = Expect(op, j, passes[pass]);
                    EXPECT_EQ(out.filesLeft, 0) << "files left open";
                    if (e.verdict == Verdict::Absorbed) {
                        ++tally.absorbed;
                        EXPECT_EQ(out.result, 0);
                        EXPECT_TRUE(out.messages.empty());
                        EXPECT_EQ(out.run, clean.run);
                        EXPECT_EQ(out.aws, clean.aws);
                        // Only a removal that failed may leave its one file behind.
                        EXPECT_LE(out.temporaries.size(), op == PlatformOp::Remove ? 1u : 0u);
                        continue;
                    }
                    EXPECT_TRUE(out.earlierKept) << "a failed run must leave the earlier images as they were";
                    EXPECT_TRUE(out.temporaries.empty()) << "a failed run left " << out.temporaries.size()
                                                         << " temporaries, the first " << out.temporaries[0];

                    EXPECT_NE(out.result, 0) << "a failed operation must never look like success";
                    EXPECT_EQ(out.result, 1);
                    // The images are closed after the record is filled: a close that fails there fails the
                    // call, which the result says; before it, a failed run leaves the record as it was.
                    if (e.pair != Packed(8, 66) && e.pair != Packed(57, 79)) {
                        EXPECT_EQ(out.record.headerBytes, kUntouchedWord) << "a failed run must leave the result record";
                        EXPECT_EQ(out.record.sectionBytes, kUntouchedWord);
                        EXPECT_EQ(out.record.freeBytes, kUntouchedWord);
                    }
                    EXPECT_EQ(out.dialogs.size(), pass) << "only an earlier pass's overflow may ask the user";
                    ASSERT_EQ(out.messages.size(), 1u) << "exactly one message";
                    const ShownMessage& shown = out.messages[0];
                    EXPECT_EQ(shown.constant, 3);
                    EXPECT_EQ(shown.number, ExpectedMessage(int32_t(shown.packed & 0xFFFF))) << PairText(shown.packed);

                    if (e.verdict == Verdict::Exact) {
                        EXPECT_EQ(PairText(shown.packed), PairText(e.pair));
                        continue;
                    }
                    bool allowed = false;
                    for (uint32_t p : e.writerPairs) allowed = allowed || p == shown.packed;
                    EXPECT_TRUE(allowed) << PairText(shown.packed) << " is not a writer's pair for this operation";
                    int rank = WriterRank(shown.packed);
                    if (!writerSeen[pass]) {
                        // The first writer operation of a pass belongs to the first section written.
                        uint32_t first = op == PlatformOp::Write  ? 56u
                                         : op == PlatformOp::Seek ? 51u
                                         : passes[pass].hasLead   ? 24u
                                                                  : 9u;
                        EXPECT_EQ(shown.packed >> 16, first) << PairText(shown.packed);
                    }
                    writerSeen[pass] = true;
                    if (rank >= 0) {
                        EXPECT_GE(rank, lastRank[pass]) << PairText(shown.packed) << " after a later writer's pair";
                        lastRank[pass] = rank;
                    } else if (lastRank[pass] == 2) {
                        ADD_FAILURE() << PairText(shown.packed) << " after the section tables were begun";
                    }
                    if (!passes[pass].hasLead) {
                        EXPECT_NE(shown.packed >> 16, 24u) << "no lead section to write";
                    }
                }
                EXPECT_FALSE(RunOnce(s, dir.path(), PlatformFault{op, clean.counts[k] + 1, shortTransfer}).fired)
                    << s.name << ": the clean run made more " << PlatformOpName(op) << " operations than counted";
            }
        }
    }

    void Report(const std::string& name, const SweepTally& t) {
        std::string kinds;
        for (const auto& [kind, n] : t.perKind) kinds += " " + kind + " " + std::to_string(n);
        std::printf("[ sweep    ] %s: %d failure points tried (%s), %d absorbed by the release\n", name.c_str(),
                    t.tried, kinds.c_str() + 1, t.absorbed);
        RecordProperty("failure_points", t.tried);
    }
};

// ---- The example project, from the files kept in the tree ----

std::string SourceDir() {
    const char* dir = std::getenv("LOCATOR_SOURCE_DIR");
    return dir ? dir : "";
}

// The [memory] block of examples/target.ini: "key = value ; comment" lines, numbers in C form.
bool ReadExampleTarget(const std::string& path, TargetMemoryParams* target, std::string* problem) {
    std::ifstream in(path);
    if (!in) {
        *problem = "cannot read " + path;
        return false;
    }
    std::map<std::string, uint32_t> values;
    std::string line, section;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find(';'));
        std::istringstream words(line);
        std::string key, eq, value;
        if (!(words >> key)) continue;
        if (key.front() == '[') {
            section = key;
            continue;
        }
        if (section != "[memory]") continue;
        if (!(words >> eq >> value) || eq != "=") {
            *problem = "unexpected line in " + path + ": " + line;
            return false;
        }
        values[key] = uint32_t(std::strtoul(value.c_str(), nullptr, 0));
    }
    for (const char* key : {"memoryTop", "area4End", "area8End", "area4Records", "area8Records", "area4Align",
                            "area8Align", "sectionLimit", "areaSelect"})
        if (!values.count(key)) {
            *problem = std::string(path) + " has no " + key;
            return false;
        }
    target->memoryTop = values["memoryTop"];
    target->area4End = values["area4End"];
    target->area8End = values["area8End"];
    target->area4Records = values["area4Records"];
    target->area8Records = values["area8Records"];
    target->area4Align = values["area4Align"];
    target->area8Align = values["area8Align"];
    target->sectionLimit = int16_t(values["sectionLimit"]);
    target->areaSelect = int16_t(values["areaSelect"]);
    return true;
}

uint32_t SegmentCountOf(const std::vector<uint8_t>& fud) {
    if (fud.size() < 20) return 0;
    const uint8_t* t = fud.data() + fud.size() - 20;
    return uint32_t(t[0]) | uint32_t(t[1]) << 8 | uint32_t(t[2]) << 16 | uint32_t(t[3]) << 24;
}

// ---- A project with a lead section whose first pass does not fit ----

std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = uint8_t(random());
    return bytes;
}

fudbuild::Segment Seg(uint8_t type, std::vector<uint8_t> bytes, std::vector<fudbuild::Fixup> fixups = {}) {
    fudbuild::Segment s;
    s.type = type;
    s.bytes = std::move(bytes);
    s.fixups = std::move(fixups);
    return s;
}

Scenario LeadAndRetry() {
    fudbuild::Project p;
    p.segments = {
        Seg(5, Noise(0x300, 1), {{0x10, 0x10, 1, {{0x20, 0x08}}, {}}}),
        Seg(6, Noise(0x200, 2)),
        // 40 KiB that do not pack: three pieces, the last one short.
        Seg(1, Noise(0xA000, 3), {{0x100, 0x30, 3, {{0x40, 0x10}, {0x3FFC, 0x7FF}}, {}}, {0x8, -1, 4, {{0x50, 0x40}}, {}}}),
        Seg(2, std::vector<uint8_t>(0x5000, 0x44), {{0x20, 0x100, 2, {{0x10, 0x300}}, {}}}),
        Seg(4, Noise(0x1800, 5), {{0x4, 0x20, 3, {{0x30, 0x0}}, {}}}),
    };
    Scenario s;
    s.name = "lead and retry";
    s.fud = fudbuild::BuildObjectFile(p);
    s.segmentCount = uint32_t(p.segments.size());
    s.hasLead = true;
    s.target = DefaultTargetParams();
    // The device's records leave 32 KiB of area 4: too little for the project, until the user
    // agrees to delete them and the second pass has all 512 KiB.
    s.target.area4Records = 0x78000;
    s.areaMode = 4;
    s.answers = {4};
    return s;
}

// No lead section, both areas: the segment writer comes first, and sections go to either area.
Scenario BothAreasWithoutLead() {
    fudbuild::Project p;
    p.segments = {
        Seg(1, Noise(0x4800, 11), {{0x10, 0x10, 2, {{0x20, 0x08}, {0x30, 0x100}}, {}}}),
        Seg(2, std::vector<uint8_t>(0x3000, 0x5A), {{0x8, -1, 0, {{0x40, 0x4000}}, {}}}),
        Seg(3, Noise(0x200, 12)),
        Seg(4, Noise(0x900, 13), {{0x4, 0x40, 1, {{0x50, 0x2F00}}, {}}}),
    };
    Scenario s;
    s.name = "both areas, no lead";
    s.fud = fudbuild::BuildObjectFile(p);
    s.segmentCount = uint32_t(p.segments.size());
    s.hasLead = false;
    s.target = DefaultTargetParams();
    s.areaMode = 12;
    return s;
}

TEST_F(FaultSweep, EveryFailingOperationOfTheExampleProjectIsReportedOnce) {
    const std::string source = SourceDir();
    if (source.empty()) GTEST_SKIP() << "LOCATOR_SOURCE_DIR is not set (ctest sets it)";
    Scenario s;
    s.name = "example";
    // The example's object file as `locator make-fud examples/example.json` writes it; it also
    // seeds the locate fuzzer.
    s.fud = ReadFileBytes(source + "/fuzz/corpus/locate/example.fud");
    ASSERT_GT(s.fud.size(), 148u) << "missing fuzz/corpus/locate/example.fud";
    s.segmentCount = SegmentCountOf(s.fud);
    s.hasLead = true;
    std::string problem;
    ASSERT_TRUE(ReadExampleTarget(source + "/examples/target.ini", &s.target, &problem)) << problem;
    s.areaMode = 2;  // the target names the area
    s.bpText = "EXAMPLE\nSTATION-1\nBP";
    s.fwText = "EXAMPLE\n\nFW";
    ASSERT_EQ(StorixReadEntryFile((source + "/examples/store/EXAMPLE/STATION-1/BP/BP-INFO.entry").c_str(), &s.bp), 0)
        << StorixLastProblem();
    ASSERT_EQ(StorixReadEntryFile((source + "/examples/store/EXAMPLE/FW/FW-INFO.entry").c_str(), &s.fw), 0)
        << StorixLastProblem();

    SweepTally tally;
    Sweep(s, tally);
    Report(s.name, tally);
    EXPECT_GT(tally.tried, 50);
}

TEST_F(FaultSweep, EveryFailingOperationOfALeadSectionAndARetryIsReportedOnce) {
    Scenario s = LeadAndRetry();
    SweepTally tally;
    Sweep(s, tally);
    Report(s.name, tally);
    EXPECT_GT(tally.tried, 50);
}

TEST_F(FaultSweep, EveryFailingOperationWithBothAreasAndNoLeadIsReportedOnce) {
    Scenario s = BothAreasWithoutLead();
    SweepTally tally;
    Sweep(s, tally);
    Report(s.name, tally);
    EXPECT_GT(tally.tried, 50);
}

// The release closes both images last; a close that fails there fails the run, and the image is
// not left open.
TEST_F(FaultSweep, AnImageThatCannotBeClosedFailsTheRun) {
    Scenario s = LeadAndRetry();
    s.answers = {};
    s.target.area4Records = 0;  // one pass
    TempDir dir;
    WriteStore(s, dir.path());
    const Outcome clean = RunOnce(s, dir.path(), std::nullopt);
    ASSERT_EQ(clean.result, 0);
    for (uint32_t nth : {clean.counts[int(PlatformOp::Close)] - 1, clean.counts[int(PlatformOp::Close)]}) {
        SCOPED_TRACE("close #" + std::to_string(nth));
        const Outcome out = RunOnce(s, dir.path(), PlatformFault{PlatformOp::Close, nth, false});
        ASSERT_TRUE(out.fired);
        EXPECT_EQ(out.result, 1);
        ASSERT_EQ(out.messages.size(), 1u);
        EXPECT_EQ(out.messages[0].number, 6004);
        EXPECT_EQ(out.filesLeft, 0);
        EXPECT_EQ(out.blocksLeft, 0);
    }
}

}  // namespace
