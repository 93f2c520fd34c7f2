// One hosted call of LocaterStart: the parameter block and the target handle made as the
// configuration tool makes them, the host's answers set, and what the library showed and asked.
#include "locate_host.h"

#include "storix_control.h"

namespace host {

namespace {

// Writes the low `width` bytes of `value`, lowest byte first, whatever the host's own byte order:
// 0x1234 with width 2 becomes 34 12.
void StoreLittleEndian(uint8_t* bytes, uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[i] = uint8_t(value >> (8 * i));
}

// Passed as the handlers' `user` pointer, so the free functions below reach the request and
// outcome of the running call.
struct Call {
    const LocateRequest* request;
    LocateOutcome* outcome;
};

void OnMessage(void* user, int32_t number, int32_t constant, uint32_t packed) {
    static_cast<Call*>(user)->outcome->messages.push_back({number, constant, packed});
}

int32_t OnDialog(void* user, int32_t mask) {
    const Call& call = *static_cast<Call*>(user);
    // The mask is logged before the callback runs and the answer after it, so dialogs[i] and
    // answers[i] belong together.
    call.outcome->dialogs.push_back(mask);
    const int32_t answer = call.request->answerDialog ? call.request->answerDialog(mask) : 0;
    call.outcome->answers.push_back(answer);
    return answer;
}

}  // namespace

MemoryHandle MakeTargetHandle(const TargetMemoryParams& t) {
    MemoryHandle handle = PlatformAlloc(sizeof(TargetMemoryParams));
    auto* bytes = handle ? static_cast<uint8_t*>(PlatformLock(handle)) : nullptr;
    // A block that was allocated but cannot be locked is freed here, so the caller has nothing to
    // clean up.
    if (!bytes) return handle ? PlatformFree(handle) : nullptr;
    // Seven 32-bit words fill bytes 0 to 27; the four 16-bit fields follow at 28, 30, 32 and 34,
    // which makes 36 bytes.
    const uint32_t words[] = {t.memoryTop, t.area4End, t.area8End, t.area4Records, t.area8Records, t.area4Align,
                              t.area8Align};
    for (int i = 0; i < 7; ++i) StoreLittleEndian(bytes + 4 * i, words[i], 4);
    StoreLittleEndian(bytes + 28, t.unused28, 2);
    StoreLittleEndian(bytes + 30, uint16_t(t.sectionLimit), 2);
    StoreLittleEndian(bytes + 32, t.unused32, 2);
    StoreLittleEndian(bytes + 34, uint16_t(t.areaSelect), 2);
    PlatformUnlock(handle);
    return handle;
}

LocateOutcome Locate(const LocateRequest& request) {
    LocateOutcome outcome;
    MemoryHandle handle = MakeTargetHandle(request.target);
    // Leaves before any global state is touched; `called` is still false.
    if (!handle) return outcome;

    // The array index is the QuorinQuery value. Answers set here are not restored afterwards, so a
    // later call with an unset query sees them.
    for (size_t q = 0; q < request.queries.size(); ++q)
        if (request.queries[q]) QuorinSetAnswer(QuorinQuery(q), *request.queries[q]);
    if (request.storeRoot) StorixSetRoot(request.storeRoot->c_str());
    // Lives on this stack frame, which is why both handlers must be removed before the function
    // returns.
    Call call{&request, &outcome};
    QuorinSetMessageHandler(OnMessage, &call);
    QuorinSetDialogHandler(OnDialog, &call);

    LocatorParams params{};
    // The text pointers borrow from `request` and are good only while it lives.
    params.basePath = request.basePath.c_str();
    params.area4Reserve = request.area4Reserve;
    params.area8Reserve = request.area8Reserve;
    params.areaMode = request.areaMode;
    params.result = &outcome.record;
    params.bpInfoText = request.bpInfoText.c_str();
    params.targetMemory = &handle;
    params.fwInfoText = request.fwInfoText.c_str();
    outcome.result = request.call ? request.call(params) : LocaterStart(&params);
    outcome.called = true;

    PlatformFree(handle);
    QuorinSetMessageHandler(nullptr, nullptr);
    QuorinSetDialogHandler(nullptr, nullptr);
    if (request.storeRoot) StorixSetRoot(nullptr);
    return outcome;
}

}  // namespace host
