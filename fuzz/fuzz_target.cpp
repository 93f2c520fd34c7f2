// Fuzzes the target's side of a locate run: arbitrary TargetMemoryParams bytes, arbitrary answers
// of the four target services, area mode, reserves and the user's answer to the delete-records
// dialog, over one fixed project with a lead section, fix-ups into both windows and several
// sections. The sizes, alignments, windows and pages that geometry, placement and relocation
// compute from them must never crash a run, leak, or give a success whose images do not read back.
//
// Input, zero-padded to 100 bytes: 36 bytes of the block; four answers of 13 bytes (a byte whose
// low bit says whether the query succeeds, then three 32-bit values); the area mode; the two
// reserves (32 bits each); the dialog's answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "locate_bench.h"
#include "locate_host.h"
#include "locator.h"
#include "platform.h"
#include "project_builder.h"
#include "quorin_control.h"
#include "storix_control.h"

namespace {

constexpr size_t kInputBytes = 36 + 4 * 13 + 1 + 8 + 1;

uint16_t Half(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Word(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = (i / 512) % 2 ? uint8_t(seed >> 16) : uint8_t("PUSH BP; MOV "[i % 13]);
    }
    return bytes;
}

fudbuild::Segment Seg(uint8_t type, uint8_t group, size_t size, uint32_t seed, std::vector<fudbuild::Fixup> fixups = {}) {
    fudbuild::Segment s;
    s.type = type;
    s.group = group;
    s.bytes = Bytes(size, seed);
    s.fixups = std::move(fixups);
    return s;
}

struct Bench {
    std::string dir;
    std::string base;
};

Bench& Setup() {
    static Bench bench = [] {
        Bench b;
        b.dir = fuzzbench::MakeScratch("locator-fuzz-target");
        const std::string& dir = b.dir;
        b.base = dir + "/project";
        fudbuild::Project p;
        p.segments = {
            Seg(5, 0, 0x300, 1, {{0x10, 0x10, 1, {{0x20, 0x08}}, {}}}),
            Seg(7, 0, 0x80, 2),
            Seg(1, 0, 0x5000, 3, {{0x40, 0x20, 3, {{0x100, 0x10}, {0x104, 0x200}}, {}}, {0x8, -1, 6, {{0x110, 0x4}}, {}}}),
            Seg(2, 1, 0x2400, 4, {{0x10, 0x12, 4, {{0x30, 0x0}}, {}}}),
            Seg(3, 1, 0x900, 5),
            Seg(2, 2, 0x4001, 6, {{0x4, -1, 2, {{0x8, 0x4FFC}}, {}}}),
            Seg(4, 0, 0x1800, 7, {{0x20, 0x30, 2, {{0x40, 0x80}}, {}}}),
            Seg(4, 0, 0x300, 8),
        };
        std::string error;
        if (!fudbuild::WriteFileAtomically(b.base + ".FUD", fudbuild::BuildObjectFile(p), &error)) std::abort();
        StorixInfoBlock bp{0x1234, 100, 80, 0x1111, 0x2222, 0x300000, 0};
        StorixInfoBlock fw{0x0042, 200, 150, 0x3333, 0x4444, 0x310000, 0};
        if (StorixWriteEntryForText(dir.c_str(), "BP\nQ\nR", "BP-INFO", &bp) != 0) std::abort();
        if (StorixWriteEntryForText(dir.c_str(), "FW\nS\nT", "FW-INFO", &fw) != 0) std::abort();
        return b;
    }();
    return bench;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bench& bench = Setup();
    uint8_t in[kInputBytes] = {};
    std::memcpy(in, data, size < kInputBytes ? size : kInputBytes);

    host::LocateRequest request;
    request.basePath = bench.base;
    request.target = TargetMemoryParams{Word(in),      Word(in + 4),  Word(in + 8),  Word(in + 12),
                                        Word(in + 16), Word(in + 20), Word(in + 24), Half(in + 28),
                                        int16_t(Half(in + 30)), Half(in + 32), int16_t(Half(in + 34))};
    for (int q = 0; q < 4; ++q) {
        const uint8_t* a = in + 36 + 13 * q;
        request.queries[q] = QuorinAnswer{a[0] & 1, {Word(a + 1), Word(a + 5), Word(a + 9)}};
    }
    request.areaMode = in[36 + 52];
    request.area4Reserve = Word(in + 36 + 52 + 1);
    request.area8Reserve = Word(in + 36 + 52 + 5);
    request.bpInfoText = "BP\nQ\nR";
    request.fwInfoText = "FW\nS\nT";
    request.storeRoot = bench.dir;
    const uint8_t answer = in[36 + 52 + 1 + 8];
    request.answerDialog = [answer](int32_t) { return int32_t(answer); };
    request.call = [](const LocatorParams& params) {
        const int blocksBefore = PlatformBlocksHeld();
        const int32_t result = LocaterStart(&params);
        if (PlatformBlocksHeld() != blocksBefore || PlatformFilesHeld() != 0) std::abort();
        return result;
    };

    QuorinReset();
    const host::LocateOutcome hosted = host::Locate(request);
    const int32_t outcome = hosted.result;
    const size_t shown = hosted.messages.size();
    if (!hosted.called || outcome < 0 || outcome > 6 || outcome == 5) std::abort();
    if ((outcome == 0) != (shown == 0) || shown > 1) std::abort();  // one message exactly when it fails
    if (outcome == 0) fuzzbench::CheckImages(bench.base);
    return 0;
}
