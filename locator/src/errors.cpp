// The error queue and the tables that turn its first entry into a message and a call result.
// Decisions look at the low 8 bits of the code only.
#include "errors.h"

#include <array>

#include "quorin.h"
#include "state.h"

void PushError(LocatorState& run, int32_t stage, int32_t code) {
    // The first pair is the one reported, so a full queue drops the newcomer.
    if (run.errorCount >= kErrorQueueSlots) return;
    run.errorQueue[run.errorCount] = ErrorEntry{stage, code};
    run.errorCount += 1;
}

uint32_t PopError(LocatorState& run) {
    if (run.errorCount <= 0) return 0;
    ErrorEntry first = run.errorQueue[0];
    for (int i = 1; i < run.errorCount; ++i) run.errorQueue[i - 1] = run.errorQueue[i];
    run.errorCount -= 1;
    return PackError(first.stage, first.code);
}

int ClearErrors(LocatorState& run) {
    while (PopError(run) != 0) {
    }
    return 0;
}

namespace {
constexpr uint8_t Code8(uint32_t packed) { return uint8_t(packed & 0xFF); }

// Message number by code: one table row per code, 6000 for every code not named.
constexpr std::array<int16_t, 256> kMessageByCode = [] {
    std::array<int16_t, 256> table{};
    for (auto& m : table) m = 6000;
    for (int c : {8, 11, 12, 15, 16, 26, 27, 29, 39, 64, 67, 68, 69, 70, 71, 72, 73, 75, 81, 85, 86, 87, 88})
        table[c] = 6001;
    for (int c : {13, 20, 60}) table[c] = 6002;
    for (int c : {1, 19, 25, 32, 58, 65, 66, 77, 79}) table[c] = 6004;
    for (int c : {33, 63, 83, 84}) table[c] = 6005;
    for (int c : {4, 5, 6, 7}) table[c] = 6006;
    for (int c : {47, 48, 99, 100}) table[c] = 6007;
    return table;
}();
}  // namespace

int IsAreaOverflow(uint32_t packed) {
    uint8_t code = Code8(packed);
    return code == kDoesNotFit || code == kArea4Full || code == kArea8Full;
}

int MapResult(uint32_t packed) {
    if (packed == 0) return 0;
    switch (Code8(packed)) {
        case kDoesNotFit: return 4;
        case kOverMemoryLimit: return 6;
        case kArea4Full: return 3;
        case kArea8Full: return 2;
        default: return 1;
    }
}

int32_t MessageNumber(uint32_t packed) { return kMessageByCode[Code8(packed)]; }

int ShowError(uint32_t packed) {
    ShowLocErrors(MessageNumber(packed), 3, packed);
    return 0;
}
