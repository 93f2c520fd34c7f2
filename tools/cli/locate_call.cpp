// The call of LocaterStart behind `run` and behind the overflow search.
#include "locate_call.h"

#include <cstring>

#include "platform.h"
#include "quorin_control.h"

namespace tool {

namespace {

void OnMessage(void* user, int32_t number, int32_t, uint32_t packed) {
    LocateOutcome& o = *static_cast<LocateOutcome*>(static_cast<void**>(user)[0]);
    o.shown = true;
    o.number = number;
    o.packed = packed;
}

int32_t OnDialog(void* user, int32_t mask) {
    void** pair = static_cast<void**>(user);
    LocateOutcome& o = *static_cast<LocateOutcome*>(pair[0]);
    const LocateRequest& r = *static_cast<const LocateRequest*>(pair[1]);
    o.dialogs.push_back(mask);
    int32_t answer = r.answerDialog ? r.answerDialog(mask) : 0;
    o.answers.push_back(answer);
    return answer;
}

}  // namespace

int TargetArea(const LocateRequest& request) {
    return request.areaMode == 2 ? int(request.memory.areaSelect) : int(request.areaMode);
}

LocateOutcome Locate(const LocateRequest& request) {
    LocateOutcome outcome;
    auto block = TargetParamsBytes(request.memory);
    MemoryHandle handle = PlatformAlloc(uint32_t(block.size()));
    void* locked = handle ? PlatformLock(handle) : nullptr;
    if (!locked) {
        if (handle) PlatformFree(handle);
        return outcome;
    }
    std::memcpy(locked, block.data(), block.size());
    PlatformUnlock(handle);

    void* user[2] = {&outcome, const_cast<LocateRequest*>(&request)};
    QuorinSetMessageHandler(OnMessage, user);
    QuorinSetDialogHandler(OnDialog, user);
    LocatorParams params{};
    params.basePath = request.base.c_str();
    params.area4Reserve = request.area4Reserve;
    params.area8Reserve = request.area8Reserve;
    params.areaMode = request.areaMode;
    params.result = &outcome.words;
    params.bpInfoText = request.bpInfo.c_str();
    params.targetMemory = &handle;
    params.fwInfoText = request.fwInfo.c_str();
    outcome.result = LocaterStart(&params);
    outcome.called = true;
    PlatformFree(handle);
    QuorinSetMessageHandler(nullptr, nullptr);
    QuorinSetDialogHandler(nullptr, nullptr);
    return outcome;
}

}  // namespace tool
