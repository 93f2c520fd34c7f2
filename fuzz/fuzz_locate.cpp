// Fuzzes a whole locate run on an arbitrary object file, with a fixed, valid target and store.
// Whatever the file holds, the call must return, give back every block and close every file, and
// show exactly one message when it fails and none when it succeeds;
// a run that reports success must have written images whose sections read back: every written
// section's chunks decode to its raw bytes, and both checksums match.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "locate_bench.h"
#include "locate_host.h"
#include "locator.h"
#include "platform.h"
#include "storix_control.h"

namespace {

// Files named like an image's temporary: "<base>.<RUN or AWS>.<unique>.tmp".
int TemporariesIn(const std::string& dir) {
    int found = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
        if (entry.path().extension() == ".tmp") ++found;
    return found;
}

struct Bench {
    std::string dir;
    std::string base;
};

Bench& Setup() {
    static Bench bench = [] {
        Bench b;
        b.dir = fuzzbench::MakeScratch("locator-fuzz");
        b.base = b.dir + "/project";
        StorixInfoBlock bp{0x1234, 100, 80, 0x1111, 0x2222, 0x300000, 0};
        StorixInfoBlock fw{0x0042, 200, 150, 0x3333, 0x4444, 0x310000, 0};
        if (StorixWriteEntryForText(b.dir.c_str(), "BP\nQ\nR", "BP-INFO", &bp) != 0) std::abort();
        if (StorixWriteEntryForText(b.dir.c_str(), "FW\nS\nT", "FW-INFO", &fw) != 0) std::abort();
        return b;
    }();
    return bench;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bench& bench = Setup();
    std::string fud = bench.base + ".FUD";
    FILE* file = std::fopen(fud.c_str(), "wb");
    if (!file) std::abort();
    if (size && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);

    host::LocateRequest request;
    request.basePath = bench.base;
    // 1 MiB of banked memory, area 4 of 512 KiB, area 8 of 256 KiB, alignment 16, 32 sections.
    request.target = TargetMemoryParams{0x200000, 0x80000, 0x40000, 0, 0, 16, 16, 0, 2, 0, 12};
    // The low byte of the trailer's third word, which the locator carries but never uses, picks
    // the area mode, so a sound file reaches both forms of placement (the file's last byte is the
    // magic's and the same in every sound file).
    static const uint8_t kModes[] = {4, 8, 12, 2};
    request.areaMode = kModes[size >= 8 ? data[size - 8] % 4 : 0];
    request.bpInfoText = "BP\nQ\nR";
    request.fwInfoText = "FW\nS\nT";
    request.storeRoot = bench.dir;
    request.answerDialog = [](int32_t mask) { return mask; };
    request.call = [](const LocatorParams& params) {
        const int blocksBefore = PlatformBlocksHeld();
        const int32_t result = LocaterStart(&params);
        if (PlatformBlocksHeld() != blocksBefore || PlatformFilesHeld() != 0) std::abort();
        return result;
    };
    const host::LocateOutcome hosted = host::Locate(request);
    const int32_t outcome = hosted.result;
    const size_t shown = hosted.messages.size();
    if (!hosted.called || outcome < 0 || outcome > 6 || outcome == 5) std::abort();
    if ((outcome == 0) != (shown == 0) || shown > 1) std::abort();  // one message exactly on failure
    if (outcome == 0) fuzzbench::CheckImages(bench.base);
    // Success or failure, the images' temporaries are gone: renamed into place or removed.
    if (TemporariesIn(bench.dir) != 0) std::abort();
    return 0;
}
