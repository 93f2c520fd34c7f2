// The host around the image locator: what the configuration tool does around one call of
// LocaterStart. It makes the TargetMemoryParams handle, sets the store root and the answers of
// the four target queries, answers the delete-records dialog, calls the library and collects the
// messages and dialogs. The locator command, the tests, the benchmarks and the fuzz targets all
// host the library through here.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "locator.h"
#include "platform.h"
#include "quorin_control.h"

namespace host {

struct LocateRequest {
    std::string basePath;  // <base> of <base>.FUD, .RUN and .AWS
    TargetMemoryParams target{};
    uint8_t areaMode = 4;
    uint32_t area4Reserve = 0, area8Reserve = 0;
    std::string bpInfoText, fwInfoText;
    // The store's root for the call; unset leaves the store where it is (by default beside the
    // host's executable).
    std::optional<std::string> storeRoot;
    // The four target queries, by QuorinQuery; an unset one keeps the stand-in's current answer.
    std::array<std::optional<QuorinAnswer>, 4> queries{};
    // Answers the delete-records dialog for an area mask; null declines every offer.
    std::function<int32_t(int32_t mask)> answerDialog;
    // Makes the call with the finished parameter block; null calls LocaterStart. Tests arm a
    // fault or run one pass of the driver here.
    std::function<int32_t(const LocatorParams& params)> call;
};

struct ShownMessage {
    int32_t number;
    int32_t constant;
    uint32_t packed;
};

struct LocateOutcome {
    bool called = false;  // false: the target block could not be made
    int32_t result = 0;
    LocatorResult record{kUntouched, kUntouched, kUntouched};  // the caller's record after the call
    std::vector<ShownMessage> messages;
    std::vector<int32_t> dialogs;  // masks offered, in order
    std::vector<int32_t> answers;  // what each was answered

    // Filled into the caller's record before the call: a failed run leaves it so.
    static constexpr int32_t kUntouched = 0x7E7E7E7E;
};

// The 36 bytes of TargetMemoryParams in a movable-memory block, as the configuration tool hands
// them over; null when the block cannot be had. The caller frees it.
MemoryHandle MakeTargetHandle(const TargetMemoryParams& target);

// One call. The message and dialog handlers are the call's own for its duration and the
// stand-ins' defaults afterwards; the store root, when given, is reset to the default after.
LocateOutcome Locate(const LocateRequest& request);

}  // namespace host
