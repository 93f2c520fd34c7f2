// One call of LocaterStart as the configuration tool makes it, through the host harness: the
// request is the harness's (target block, info texts, reserves, store root, dialog answers), and
// the outcome keeps what `run` and the overflow search read of it: the result, the one message
// shown, the dialogs offered and the caller's record.
#pragma once
#include <cstdint>
#include <vector>

#include "locate_host.h"
#include "locator.h"

namespace tool {

using LocateRequest = host::LocateRequest;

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

// The quorin answers are the request's, or those set before; the message and dialog handlers are
// the call's own for its duration.
LocateOutcome Locate(const LocateRequest& request);

// The area the run places the image in: the area mode, or the block's areaSelect for mode 2.
int TargetArea(const LocateRequest& request);

}  // namespace tool
