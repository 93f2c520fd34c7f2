// How a run replaces the images of an earlier run: only by a complete pair, written under
// temporary names and renamed into place. A failed run, a link at an image's name, an object
// file replaced during the run and a run killed at any moment must all leave either the earlier
// pair or a complete new one, and never a temporary that a later run does not clear away.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "host_fixture.h"
#include "locate_run.h"
#include "platform.h"
#include "project_builder.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

const std::vector<uint8_t> kEarlierRun(100, 0x52);
const std::vector<uint8_t> kEarlierAws(60, 0x41);

std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = uint8_t(random());
    return bytes;
}

// A small project of a type-1 and a type-2 section with one fix-up.
LocateSetup SmallProject() {
    LocateSetup setup;
    fudbuild::Segment code;
    code.type = 1;
    code.bytes = Noise(0x900, 7);
    code.fixups = {{0x10, 0x10, 1, {{0x20, 0x08}}, {}}};
    fudbuild::Segment data;
    data.type = 2;
    data.bytes = std::vector<uint8_t>(0x1200, 0x33);
    setup.project.segments = {code, data};
    return setup;
}

// The names in `folder` that look like temporaries of `base`: "<base>.<anything>.tmp".
std::vector<std::string> TemporariesOf(const std::string& folder, const std::string& base) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(base + ".", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
            found.push_back(name);
    }
    return found;
}

class ImageReplacement : public LocatorTest {
protected:
    TempDir dir;
    std::string Base() const { return dir.file("proj"); }
    void PlaceEarlierPair() {
        WriteFileBytes(Base() + ".RUN", kEarlierRun);
        WriteFileBytes(Base() + ".AWS", kEarlierAws);
    }
    void ExpectEarlierPairAndNoTemporary() {
        EXPECT_EQ(ReadFileBytes(Base() + ".RUN"), kEarlierRun) << "the earlier RUN was changed";
        if (fs::is_regular_file(Base() + ".AWS")) {
            EXPECT_EQ(ReadFileBytes(Base() + ".AWS"), kEarlierAws) << "the earlier AWS was changed";
        }
        EXPECT_TRUE(TemporariesOf(dir.path(), "proj").empty());
    }
};

// Failures that came after the images were created on the old design, and a refused AWS name.
TEST_F(ImageReplacement, AFailedRunLeavesTheEarlierPairAsItWas) {
    struct Case {
        const char* what;
        std::function<void(LocateSetup&, const std::string& base)> arrange;
        uint32_t pair;
    };
    const std::vector<Case> cases = {
        {"the sections do not fit area 4 once written", [](LocateSetup& s, const std::string&) { s.target.area4End = 0x400; },
         43u << 16 | 47},
        {"the header sections do not fit area 4", [](LocateSetup& s, const std::string&) { s.target.area4End = 0x200; },
         46u << 16 | 99},
        {"the AWS name is a folder",
         [](LocateSetup&, const std::string& base) {
             fs::remove(base + ".AWS");
             fs::create_directory(base + ".AWS");
         },
         37u << 16 | 79},
#if !defined(_WIN32)
        {"the AWS file is read-only",
         [](LocateSetup&, const std::string& base) { chmod((base + ".AWS").c_str(), 0444); }, 37u << 16 | 79},
#endif
        {"an object file fix-up points outside its target",
         [](LocateSetup& s, const std::string&) { s.project.segments[0].fixups[0].items[0].targetOffset = 0x5000; },
         42u << 16 | 87},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlaceEarlierPair();
        LocateSetup setup = SmallProject();
        c.arrange(setup, Base());
        LocateOutcome out = LocateRun(setup, dir.path());
        EXPECT_NE(out.result, 0);
        ASSERT_EQ(out.messages.size(), 1u);
        EXPECT_EQ(out.messages[0].packed, c.pair);
        ExpectEarlierPairAndNoTemporary();
        EXPECT_EQ(out.filesLeft, 0);
        std::error_code ignored;
        fs::permissions(Base() + ".AWS", fs::perms::owner_read | fs::perms::owner_write, ignored);
        fs::remove_all(Base() + ".AWS", ignored);
    }
}

TEST_F(ImageReplacement, ASuccessfulRunReplacesTheEarlierPairWithTheImagesOfAFreshFolder) {
    TempDir fresh;
    const LocateOutcome reference = LocateRun(SmallProject(), fresh.path());
    ASSERT_EQ(reference.result, 0);
    PlaceEarlierPair();
    const LocateOutcome out = LocateRun(SmallProject(), dir.path());
    ASSERT_EQ(out.result, 0);
    EXPECT_EQ(out.run, reference.run);
    EXPECT_EQ(out.aws, reference.aws);
    EXPECT_TRUE(TemporariesOf(dir.path(), "proj").empty());
}

// A temporary whose owner is gone is removed by the next run on the same base; one that its owner
// still holds, and names that only resemble a temporary, stay.
TEST_F(ImageReplacement, ALaterRunRemovesOnlyAbandonedTemporaries) {
    const std::vector<std::string> abandoned = {"proj.RUN.1a2b0001.tmp", "proj.AWS.1a2b0002.tmp"};
    const std::vector<std::string> lookAlikes = {"proj.RUN", "proj.RUN.tmp.keep", "other.RUN.1a2b0003.tmp",
                                                 "projX.AWS.1a2b0004.tmp"};
    for (const std::string& name : abandoned) WriteFileBytes(dir.file(name), {1, 2, 3});
    for (const std::string& name : lookAlikes) WriteFileBytes(dir.file(name), {4, 5});
    // A live owner: a temporary that is held while the run goes on.
    char live[kTemporaryNameBytes];
    FileHandle held = PlatformCreateTemporary(dir.file("proj.AWS").c_str(), live, sizeof live);
    ASSERT_NE(held, nullptr);

    const LocateOutcome out = LocateRun(SmallProject(), dir.path());
    EXPECT_EQ(out.result, 0);
    for (const std::string& name : abandoned) EXPECT_FALSE(FileExists(dir.file(name))) << name;
    for (const std::string& name : lookAlikes) EXPECT_TRUE(FileExists(dir.file(name))) << name;
    EXPECT_TRUE(FileExists(live)) << "a held temporary was removed";
    EXPECT_EQ(PlatformCloseFile(held), 1);
    EXPECT_EQ(TemporariesOf(dir.path(), "proj").size(), 1u);
}

#if !defined(_WIN32)
// A link at an image's name is replaced by the image; whatever it points to stays untouched and
// a dangling link's target is not created.
TEST_F(ImageReplacement, ALinkAtAnImageIsReplacedAndItsTargetLeftAlone) {
    TempDir fresh;
    const LocateOutcome reference = LocateRun(SmallProject(), fresh.path());
    ASSERT_EQ(reference.result, 0);
    TempDir outside;
    const std::vector<uint8_t> precious = {'k', 'e', 'e', 'p'};
    struct Case {
        const char* what;
        const char* extension;
        int kind;  // 0 symbolic link, 1 hard link, 2 dangling symbolic link
    };
    for (const Case& c : {Case{"symbolic link at RUN", ".RUN", 0}, Case{"hard link at AWS", ".AWS", 1},
                          Case{"symbolic link at AWS", ".AWS", 0}, Case{"hard link at RUN", ".RUN", 1},
                          Case{"dangling link at RUN", ".RUN", 2}, Case{"dangling link at AWS", ".AWS", 2}}) {
        SCOPED_TRACE(c.what);
        const std::string target = outside.file(std::string("target") + c.extension);
        const std::string name = Base() + c.extension;
        std::error_code ignored;
        fs::remove(target, ignored);
        fs::remove(name, ignored);
        if (c.kind != 2) WriteFileBytes(target, precious);
        if (c.kind == 1)
            ASSERT_EQ(link(target.c_str(), name.c_str()), 0);
        else
            ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);

        const LocateOutcome out = LocateRun(SmallProject(), dir.path());
        ASSERT_EQ(out.result, 0);
        if (c.kind == 2) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "the dangling link's target was created";
        } else {
            EXPECT_EQ(ReadFileBytes(target), precious) << "written through the link";
        }
        EXPECT_FALSE(fs::is_symlink(name));
        struct stat st;
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u) << "the image still shares its bytes with another name";
        EXPECT_EQ(out.run, reference.run);
        EXPECT_EQ(out.aws, reference.aws);
    }
}

// ---- Runs in a child process, for what happens while a run is under way ----

// The killed run's project: 4 MiB, or 1 MiB where the sanitizers make every run many times
// slower, so that 50 kills stay well within a minute.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kKillProjectMiB = 1;
#else
constexpr uint32_t kKillProjectMiB = 4;
#endif

// A project of `mib` MiB in 64 KiB segments that pack partly, and a target with room for it.
LocateSetup LargeProject(uint32_t mib, uint32_t seed) {
    LocateSetup setup;
    std::mt19937 random(seed);
    const uint32_t segments = mib * 16;
    for (uint32_t i = 0; i < segments; ++i) {
        fudbuild::Segment s;
        s.type = i == 0 ? 1 : 2;
        s.bytes.resize(0x10000);
        for (size_t k = 0; k < s.bytes.size(); ++k) s.bytes[k] = (k / 64) % 3 == 0 ? uint8_t(random()) : uint8_t(k / 256);
        if (i > 0) s.fixups.push_back({0x40, int32_t(8), uint16_t(random() % segments), {{16, 0x100}}, {}});
        setup.project.segments.push_back(std::move(s));
    }
    setup.target.memoryTop = 0x100000 + (64u << 20);
    setup.target.area4End = 128u << 20;
    setup.target.sectionLimit = 2;
    return setup;
}

// Writes the project's files, then runs LocaterStart in a child. The child ends with 0 on success
// and 10 + (message - 6000) on a failure.
struct Child {
    pid_t pid = -1;
};

void WriteProjectFiles(const LocateSetup& setup, const std::string& folder, const std::string& fudName) {
    std::string error;
    ASSERT_TRUE(fudbuild::WriteFileAtomically(folder + "/" + fudName, fudbuild::BuildObjectFile(setup.project), &error))
        << error;
    std::string store = folder + "/store";
    fs::create_directories(store);
    ASSERT_EQ(StorixWriteEntryForText(store.c_str(), setup.bpInfoText.c_str(), "BP-INFO", &*setup.bpInfo), 0);
    ASSERT_EQ(StorixWriteEntryForText(store.c_str(), setup.fwInfoText.c_str(), "FW-INFO", &*setup.fwInfo), 0);
}

int32_t shownMessage = 0;

Child StartRun(const LocateSetup& setup, const std::string& folder) {
    Child child;
    std::fflush(nullptr);
    child.pid = fork();
    if (child.pid != 0) return child;
    // The child: one call as a host makes it, then out without running anything of the parent's.
    StorixSetRoot((folder + "/store").c_str());
    QuorinSetMessageHandler([](void*, int32_t number, int32_t, uint32_t) { shownMessage = number; }, nullptr);
    MemoryHandle handle = MakeTargetHandle(setup.target);
    std::string base = folder + "/proj";
    LocatorResult result{};
    LocatorParams params{};
    params.basePath = base.c_str();
    params.areaMode = setup.areaMode;
    params.result = &result;
    params.bpInfoText = setup.bpInfoText.c_str();
    params.targetMemory = &handle;
    params.fwInfoText = setup.fwInfoText.c_str();
    int32_t outcome = LocaterStart(&params);
    _exit(outcome == 0 ? 0 : 10 + (shownMessage - 6000));
}

int Wait(const Child& child) {
    int status = 0;
    waitpid(child.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

struct Pair2 {
    std::vector<uint8_t> run, aws;
};

Pair2 ImagesAt(const std::string& base) {
    Pair2 p;
    if (fs::is_regular_file(base + ".RUN")) p.run = ReadFileBytes(base + ".RUN");
    if (fs::is_regular_file(base + ".AWS")) p.aws = ReadFileBytes(base + ".AWS");
    return p;
}

// One complete run in a child: its images and how long it took.
Pair2 ReferenceRun(const LocateSetup& setup, const std::string& folder, double* seconds) {
    WriteProjectFiles(setup, folder, "proj.FUD");
    auto start = std::chrono::steady_clock::now();
    int code = Wait(StartRun(setup, folder));
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(code, 0) << "the reference run failed";
    return ImagesAt(folder + "/proj");
}

// A child killed at 50 random moments of a large run: afterwards the pair is the earlier one or the
// complete new one, each file whole. Between the two renames (a window of one system call) the
// new AWS can stand beside the earlier RUN; that state is counted, never a file of mixed bytes.
TEST_F(ImageReplacement, ARunKilledAtAnyMomentLeavesTheEarlierOrTheNewPair) {
    const LocateSetup setup = LargeProject(kKillProjectMiB, 41);
    double seconds = 0;
    const Pair2 fresh = ReferenceRun(setup, dir.path(), &seconds);
    ASSERT_FALSE(fresh.run.empty());
    ASSERT_FALSE(fresh.aws.empty());

    // Half the kills anywhere in the run, half near its end, where the flush and the renames are.
    std::mt19937 random(2026);
    std::uniform_real_distribution<double> anywhere(0.0, seconds * 1.1), nearTheEnd(seconds * 0.8, seconds * 1.1);
    int earlier = 0, complete = 0, between = 0;
    const int kills = 50;
    for (int k = 0; k < kills; ++k) {
        PlaceEarlierPair();
        Child child = StartRun(setup, dir.path());
        std::this_thread::sleep_for(std::chrono::duration<double>(k % 2 ? nearTheEnd(random) : anywhere(random)));
        kill(child.pid, SIGKILL);
        Wait(child);
        const Pair2 now = ImagesAt(Base());
        const bool oldRun = now.run == kEarlierRun, newRun = now.run == fresh.run;
        const bool oldAws = now.aws == kEarlierAws, newAws = now.aws == fresh.aws;
        ASSERT_TRUE(oldRun || newRun) << "kill " << k << ": RUN is neither the earlier nor the new image ("
                                      << now.run.size() << " bytes)";
        ASSERT_TRUE(oldAws || newAws) << "kill " << k << ": AWS is neither the earlier nor the new image ("
                                      << now.aws.size() << " bytes)";
        ASSERT_FALSE(newRun && oldAws) << "kill " << k << ": RUN went into place before AWS";
        if (oldRun && oldAws) ++earlier;
        else if (newRun && newAws) ++complete;
        else ++between;
        // The killed child's temporaries are abandoned; the next child removes them, so they never
        // pile up: at most the two images and the kept AWS of one killed run.
        EXPECT_LE(TemporariesOf(dir.path(), "proj").size(), 3u) << "kill " << k;
    }
    std::printf("[ kills    ] %d kills of a %u MiB run of %.2f s: %d left the earlier pair, %d the new pair, %d between "
                "the renames\n",
                kills, kKillProjectMiB, seconds, earlier, complete, between);
    EXPECT_GT(earlier, 0);

    // A run that ends clears what the killed runs left.
    PlaceEarlierPair();
    EXPECT_EQ(Wait(StartRun(setup, dir.path())), 0);
    EXPECT_TRUE(TemporariesOf(dir.path(), "proj").empty());
    const Pair2 last = ImagesAt(Base());
    EXPECT_EQ(last.run, fresh.run);
    EXPECT_EQ(last.aws, fresh.aws);
}

// The object file is replaced by a rename, as make-fud writes it, while a run reads it: the run
// either fails with a changed-file message and leaves the earlier pair, or its images are wholly
// those of one of the two files.
TEST_F(ImageReplacement, AnObjectFileReplacedDuringTheRunNeverMixesTwoProjects) {
    const LocateSetup first = LargeProject(2, 51);
    const LocateSetup second = LargeProject(2, 52);
    TempDir other;
    double seconds = 0, ignored = 0;
    const Pair2 imagesOfFirst = ReferenceRun(first, dir.path(), &seconds);
    const Pair2 imagesOfSecond = ReferenceRun(second, other.path(), &ignored);
    ASSERT_NE(imagesOfFirst.run, imagesOfSecond.run);
    WriteProjectFiles(second, other.path(), "next.FUD");

    std::mt19937 random(7);
    std::uniform_real_distribution<double> moment(seconds * 0.2, seconds * 0.8);
    int refused = 0, whole = 0;
    for (int trial = 0; trial < 10; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        PlaceEarlierPair();
        WriteProjectFiles(first, dir.path(), "proj.FUD");
        fs::copy_file(other.file("next.FUD"), dir.file("next.FUD"), fs::copy_options::overwrite_existing);
        Child child = StartRun(first, dir.path());
        std::this_thread::sleep_for(std::chrono::duration<double>(moment(random)));
        fs::rename(dir.file("next.FUD"), dir.file("proj.FUD"));
        const int code = Wait(child);
        const Pair2 now = ImagesAt(Base());
        if (code == 0) {
            ++whole;
            const bool ofFirst = now.run == imagesOfFirst.run && now.aws == imagesOfFirst.aws;
            const bool ofSecond = now.run == imagesOfSecond.run && now.aws == imagesOfSecond.aws;
            EXPECT_TRUE(ofFirst || ofSecond) << "the images mix the two object files";
        } else {
            ++refused;
            EXPECT_EQ(code, 11) << "a changed object file is reported with message 6001";
            ExpectEarlierPairAndNoTemporary();
        }
    }
    std::printf("[ swaps    ] 10 swaps: %d refused, %d whole pairs\n", refused, whole);
    EXPECT_GT(refused, 0) << "no swap landed while the run was reading";
}
#endif

}  // namespace
