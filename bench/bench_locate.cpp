// A whole LocaterStart on generated projects of 1, 16 and 64 MiB of segment bytes with 1,
// 10,000 and 65,535 fix-up records, beside the chunk coder alone on the very same bytes.
// Reports the call's MB/s, the coder's MB/s, the coder's share of the call's time (per round,
// median and spread; by wall time and by the call's processor time, which leaves out the wait for
// the images to reach the disk), and the call's peak resident memory (measured in a process of
// its own) against what the image writer may hold at once. The projects are made under TMPDIR. Run: build with -DLOCATOR_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release, then
// bench/bench_locate (the 64 MiB projects take a few seconds a call).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "chunk_coder.h"
#include "codec_corpus.h"
#include "locate_host.h"
#include "locator.h"
#include "platform.h"
#include "project_builder.h"
#include "storix_control.h"

namespace {

constexpr uint32_t kSegmentBytes = 64 * 1024;  // the largest segment of every project

struct Prepared {
    std::string folder;
    std::string base;
    uint64_t segmentBytes = 0;
    uint32_t records = 0;
    uint64_t fixupTableBytes = 0;
};

// Firmware-like bytes: the codec corpus classes interleaved piece by piece.
const std::vector<uint8_t>& Material() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<CorpusClass> classes = BuildCodecCorpus(size_t(1) << 20);
        std::vector<uint8_t> all;
        size_t pieces = classes[0].bytes.size() / kCorpusPiece;
        for (size_t p = 0; p < pieces; ++p)
            for (const CorpusClass& c : classes)
                if (c.bytes.size() >= (p + 1) * kCorpusPiece)
                    all.insert(all.end(), c.bytes.begin() + p * kCorpusPiece, c.bytes.begin() + (p + 1) * kCorpusPiece);
        return all;
    }();
    return bytes;
}

// The bytes the call packed: the fixed-up segments as <base>.RUN holds them (every segment is a
// whole number of 16 KiB pieces, so RUN's pieces are the call's pieces).
std::vector<uint8_t> PackedBytes(const std::string& base, uint64_t segmentBytes) {
    std::ifstream in(base + ".RUN", std::ios::binary);
    std::vector<uint8_t> bytes(segmentBytes);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

// Wall and processor seconds of one piece of work.
struct Took {
    double wall;
    double cpu;
};

template <typename Work>
Took Timed(Work&& work) {
    const double cpuStart = ThreadSeconds();
    const auto start = std::chrono::steady_clock::now();
    work();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), ThreadSeconds() - cpuStart};
}

// One pass of the coder alone over those bytes.
Took CoderPass(const std::vector<uint8_t>& bytes) {
    static std::vector<uint8_t> out(kChunkHeaderSize + kChunkPieceLimit);
    size_t sink = 0;
    Took took = Timed([&] {
        for (size_t at = 0; at < bytes.size(); at += kChunkPieceLimit)
            sink += PackChunk(bytes.data() + at, uint16_t(std::min<size_t>(kChunkPieceLimit, bytes.size() - at)), out.data());
    });
    benchmark::DoNotOptimize(sink);
    return took;
}

// One type-1 segment, the rest type 2 (grouped into sections by the locator); records spread
// evenly, each with a page number and one pointer into a random place of a random segment.
Prepared Prepare(uint32_t mib, uint32_t records) {
    Prepared p;
    p.folder = (std::filesystem::temp_directory_path() / ("bench-locate-" + std::to_string(getpid()) + "-" +
                                                          std::to_string(mib) + "-" + std::to_string(records)))
                   .string();
    std::filesystem::create_directories(p.folder);
    p.base = p.folder + "/proj";
    p.records = records;

    const std::vector<uint8_t>& material = Material();
    fudbuild::Project project;
    uint32_t segments = mib * 1024 * 1024 / kSegmentBytes;
    std::mt19937 random(mib * 7919 + records);
    size_t at = 0;
    for (uint32_t i = 0; i < segments; ++i) {
        fudbuild::Segment s;
        s.type = i == 0 ? 1 : 2;
        s.bytes.resize(kSegmentBytes);
        for (uint32_t k = 0; k < kSegmentBytes; ++k, at = (at + 1) % material.size()) s.bytes[k] = material[at];
        project.segments.push_back(std::move(s));
    }
    for (uint32_t r = 0; r < records; ++r) {
        uint32_t owner = uint32_t(uint64_t(r) * segments / records);
        uint32_t slot = r - uint32_t((uint64_t(owner) * records + segments - 1) / segments);
        uint32_t place = (slot * 8) % (kSegmentBytes - 8);
        uint16_t target = uint16_t(random() % segments);
        uint32_t offset = random() % (kSegmentBytes - 0x100);
        project.segments[owner].fixups.push_back({0x40, int32_t(place), target, {{place + 2, offset}}, {}});
        p.fixupTableBytes += 16 + 8;
    }
    for (const fudbuild::Segment& s : project.segments) p.segmentBytes += s.bytes.size();
    std::string error;
    std::vector<uint8_t> file = fudbuild::BuildObjectFile(project);
    project = {};
    if (!fudbuild::WriteFileAtomically(p.base + ".FUD", file, &error)) {
        std::fprintf(stderr, "cannot write %s.FUD: %s\n", p.base.c_str(), error.c_str());
        std::exit(1);
    }

    StorixInfoBlock bp{0, 0x200, 0x120, 0x1111, 0x2222, 0x300000, 0};
    StorixInfoBlock fw{0x5A5A, 0x400, 0x180, 0x3333, 0x4444, 0x310000, 0};
    std::string store = p.folder + "/store";
    std::filesystem::create_directories(store);
    if (StorixWriteEntryForText(store.c_str(), "PROJ\nCFG\nBP", "BP-INFO", &bp) != 0 ||
        StorixWriteEntryForText(store.c_str(), "PROJ\nCFG\nFW", "FW-INFO", &fw) != 0) {
        std::fprintf(stderr, "cannot write the store entries: %s\n", StorixLastProblem());
        std::exit(1);
    }
    return p;
}

long StatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One hosted call; the library's message, if any, goes to standard error.
int32_t LocateOnce(const std::string& base, const std::string& store) {
    host::LocateRequest request;
    request.basePath = base;
    // Room for the largest project: 128 MiB of banked memory, 256 MiB in area 4, at most 32
    // sections.
    request.target = TargetMemoryParams{0x100000 + (128u << 20), 256u << 20, 0x40000, 0, 0, 16, 16, 0, 2, 0, 4};
    request.areaMode = 4;
    request.bpInfoText = "PROJ\nCFG\nBP";
    request.fwInfoText = "PROJ\nCFG\nFW";
    request.storeRoot = store;
    const host::LocateOutcome outcome = host::Locate(request);
    for (const host::ShownMessage& m : outcome.messages)
        std::fprintf(stderr, "locator message %d (stage %u, code %u)\n", m.number, m.packed >> 16, m.packed & 0xFFFF);
    return outcome.called ? outcome.result : -1;
}

// The call's peak memory, measured in a process of its own that holds nothing but the loaded
// libraries: the growth of its resident high-water mark over one call, in KiB.
long PeakOfOneCall(const Prepared& p) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = 0;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    std::string store = p.folder + "/store";
    std::vector<char*> argv = {self, const_cast<char*>("--locate-once"), const_cast<char*>(p.base.c_str()),
                               const_cast<char*>(store.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t child = 0;
    int spawned = posix_spawn(&child, self, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (spawned != 0) {
        close(pipeFds[0]);
        return -1;
    }
    char text[64] = {};
    ssize_t got = read(pipeFds[0], text, sizeof text - 1);
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::atol(text) : -1;
}

int LocateOnceMain(const char* base, const char* store) {
    long before = StatusKiB("VmHWM:");
    int32_t outcome = LocateOnce(base, store);
    long after = StatusKiB("VmHWM:");
    std::printf("%ld\n", after - before);
    return outcome == 0 ? 0 : 1;
}

void BM_LocaterStart(benchmark::State& state) {
    Prepared p = Prepare(uint32_t(state.range(0)), uint32_t(state.range(1)));
    std::string store = p.folder + "/store";
    if (LocateOnce(p.base, store) != 0) {
        state.SkipWithError("LocaterStart failed");
        return;
    }
    std::vector<uint8_t> packed = PackedBytes(p.base, p.segmentBytes);
    long peakKiB = PeakOfOneCall(p);
    // Calls and coder passes alternate; the share is taken within each round, so that whatever
    // else the machine runs weighs on both sides of a ratio alike, and reported as the median
    // with the lowest and highest round.
    const int rounds = state.range(0) >= 64 ? 5 : state.range(0) >= 16 ? 7 : 15;
    std::vector<double> wallShares, cpuShares, calls, coders;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const Took coder = CoderPass(packed);
            int32_t result = 0;
            const Took call = Timed([&] { result = LocateOnce(p.base, store); });
            if (result != 0) {
                state.SkipWithError("LocaterStart failed");
                break;
            }
            wallShares.push_back(100.0 * coder.wall / call.wall);
            cpuShares.push_back(100.0 * coder.cpu / call.cpu);
            calls.push_back(call.wall);
            coders.push_back(coder.wall);
        }
        state.SetIterationTime(calls.empty() ? 0 : Median(calls));
    }
    std::error_code ignored;
    std::filesystem::remove_all(p.folder, ignored);

    if (calls.empty()) return;
    double mb = double(p.segmentBytes) / 1e6;
    state.counters["coder_MBps"] = mb / Median(coders);
    state.counters["call_MBps"] = mb / Median(calls);
    // The coder's share of the call; the goal is at least 85 % at 1 MiB.
    state.counters["share_pct"] = Median(wallShares);
    state.counters["share_lo"] = *std::min_element(wallShares.begin(), wallShares.end());
    state.counters["share_hi"] = *std::max_element(wallShares.begin(), wallShares.end());
    state.counters["cpu_share_pct"] = Median(cpuShares);
    state.counters["cpu_share_lo"] = *std::min_element(cpuShares.begin(), cpuShares.end());
    state.counters["cpu_share_hi"] = *std::max_element(cpuShares.begin(), cpuShares.end());
    state.counters["peak_MiB"] = double(peakKiB) / 1024.0;
    // What the writer may hold at once: its segment buffer, the fix-up table, the relocation
    // table (16 bytes an entry) and one MiB for everything else.
    state.counters["budget_MiB"] = double(kSegmentBytes + p.fixupTableBytes + 16.0 * p.records + (1 << 20)) / 1048576.0;
    state.counters["records"] = p.records;
}

}  // namespace

// "0" records cannot be run: the reader refuses an empty fix-up table (a block of no bytes
// cannot be locked), so the smallest table has one record.
BENCHMARK(BM_LocaterStart)
    ->ArgsProduct({{1, 16, 64}, {1, 10000, 65535}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

int main(int argc, char** argv) {
    // For profilers: one call in a process of its own, on a project that --make-project left.
    if (argc == 4 && std::string(argv[1]) == "--locate-once") return LocateOnceMain(argv[2], argv[3]);
    if (argc == 4 && std::string(argv[1]) == "--make-project") {
        Prepared p = Prepare(uint32_t(std::atoi(argv[2])), uint32_t(std::atoi(argv[3])));
        std::printf("%s %s/store\n", p.base.c_str(), p.folder.c_str());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The generated projects are removed again.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ignored))
        if (entry.path().filename().string().rfind("bench-locate-" + std::to_string(getpid()) + "-", 0) == 0)
            std::filesystem::remove_all(entry.path(), ignored);
    return 0;
}
