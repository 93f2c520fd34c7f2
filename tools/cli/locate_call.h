// One call of LocaterStart as the configuration tool makes it: the target block handed over as a
// movable-memory handle, the info texts and reserves, and what the host saw (the message shown,
// the dialogs offered). `run` makes the user's call with it, and the cause of an overflow is
// found by further calls into a scratch folder.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "locator.h"
#include "target_profile.h"

namespace tool {

struct LocateRequest {
    std::string base;
    ProfileMemory memory;
    uint32_t area4Reserve = 0, area8Reserve = 0;  // the caller's, before the run adds its own
    uint8_t areaMode = 2;
    std::string bpInfo, fwInfo;
    // Answers the delete-records dialog for an area mask; null declines every offer.
    std::function<int32_t(int32_t mask)> answerDialog;
};

struct LocateOutcome {
    bool called = false;  // false: the target block could not be made
    int32_t result = 0;
    bool shown = false;
    int32_t number = 0;
    uint32_t packed = 0;
    std::vector<int32_t> dialogs;  // masks offered, in order
    std::vector<int32_t> answers;  // what each was answered
    LocatorResult words{0, 0, 0};
    uint32_t Stage() const { return packed >> 16; }
    uint32_t Code() const { return packed & 0xFFFF; }
};

// The quorin answers must have been set before; the message and dialog handlers are the
// call's own for its duration.
LocateOutcome Locate(const LocateRequest& request);

// The area the run places the image in: the area mode, or the block's areaSelect for mode 2.
int TargetArea(const LocateRequest& request);

}  // namespace tool
