// The target's memory geometry: storage-area sizes and alignments, banks, the two windows and the
// section limit, from the caller's block and the host's four target queries.
#pragma once
#include "state.h"
#include <cstdint>

#include "platform.h"

constexpr uint32_t kBankBase = 0x100000;  // banked memory starts at 1 MiB

int ReadTargetGeometry(LocatorState& run, MemoryHandle handle);

// The smallest multiple of unit not below value; unit must not be 0.
constexpr uint32_t RoundUp(uint32_t value, uint32_t unit) {
    uint32_t q = value / unit;
    return q * unit + (value % unit != 0 ? unit : 0);
}
uint32_t RoundUpToGranularity(const LocatorState& run, uint32_t value);
// The room a stored section takes in its area: the 70-byte section header and its bytes.
constexpr uint32_t AreaSpan(uint32_t size) { return size + 70; }
