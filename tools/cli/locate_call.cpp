// The call of LocaterStart behind `run` and behind the overflow search.
#include "locate_call.h"

namespace tool {

int TargetArea(const LocateRequest& request) {
    return request.areaMode == 2 ? int(request.target.areaSelect) : int(request.areaMode);
}

LocateOutcome Locate(const LocateRequest& request) {
    const host::LocateOutcome hosted = host::Locate(request);
    LocateOutcome outcome;
    outcome.called = hosted.called;
    outcome.result = hosted.result;
    // The library shows at most one message per call.
    if (!hosted.messages.empty()) {
        outcome.shown = true;
        outcome.number = hosted.messages.back().number;
        outcome.packed = hosted.messages.back().packed;
    }
    outcome.dialogs = hosted.dialogs;
    outcome.answers = hosted.answers;
    if (hosted.called && hosted.result == 0) outcome.words = hosted.record;
    return outcome;
}

}  // namespace tool
