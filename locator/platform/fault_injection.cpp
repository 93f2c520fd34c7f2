// Counting and failing platform operations on demand, so that tests can fail every single call a
// run makes and check that each failure is reported and everything held is given back.
#include "platform.h"

namespace {
bool armed = false;
bool fired = false;
PlatformFault plan{};
uint32_t counts[int(PlatformOp::Count)] = {};
int blocksHeld = 0;
int filesHeld = 0;
}  // namespace

void PlatformFaultReset() {
    armed = false;
    fired = false;
    for (auto& c : counts) c = 0;
}

void PlatformFaultArm(const PlatformFault& fault) {
    plan = fault;
    armed = true;
    fired = false;
}

bool PlatformFaultFired() { return fired; }
uint32_t PlatformOpCount(PlatformOp op) { return counts[int(op)]; }
int PlatformBlocksHeld() { return blocksHeld; }
int PlatformFilesHeld() { return filesHeld; }
void PlatformTrackBlock(int delta) { blocksHeld += delta; }
void PlatformTrackFile(int delta) { filesHeld += delta; }

const char* PlatformOpName(PlatformOp op) {
    static const char* const names[] = {"alloc", "lock", "open", "create", "read", "write", "seek", "close", "flush", "rename", "remove", "identity"};
    static_assert(sizeof names / sizeof names[0] == size_t(PlatformOp::Count));
    return op < PlatformOp::Count ? names[int(op)] : "?";
}

FaultVerdict PlatformFaultGate(PlatformOp op) {
    uint32_t n = ++counts[int(op)];
    if (!armed || plan.op != op || plan.nth != n) return FaultVerdict::Proceed;
    fired = true;
    armed = false;
    bool transfer = op == PlatformOp::Read || op == PlatformOp::Write;
    return plan.shortTransfer && transfer ? FaultVerdict::Short : FaultVerdict::Fail;
}
