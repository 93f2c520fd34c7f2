// The error queue: every failing step pushes a (stage, code) pair, and the first pair of a pass
// decides the message shown to the user and the result of the call.
#pragma once
#include <cstdint>

constexpr uint32_t PackError(int32_t stage, int32_t code) {
    return (uint32_t(stage) & 0xFFFF) << 16 | (uint32_t(code) & 0xFFFF);
}
constexpr int32_t ErrorStage(uint32_t packed) { return int32_t(packed >> 16); }
constexpr int32_t ErrorCode(uint32_t packed) { return int32_t(packed & 0xFFFF); }

void PushError(int32_t stage, int32_t code);
uint32_t PopError();  // the oldest entry, packed; 0 when the queue is empty
int ClearErrors();
int IsAreaOverflow(uint32_t packed);
int MapResult(uint32_t packed);
int32_t MessageNumber(uint32_t packed);  // 6000 to 6007, by code
int ShowError(uint32_t packed);
