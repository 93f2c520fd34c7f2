// Movable global memory on Win32, straight through to the system: zero-initialised movable
// blocks, locked for use. The system itself refuses to lock a block of zero bytes.
#include "platform.h"

#include <windows.h>

MemoryHandle PlatformAlloc(uint32_t size) {
    if (PlatformFaultGate(PlatformOp::Alloc) != FaultVerdict::Proceed) return nullptr;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
    if (!block) return nullptr;
    PlatformTrackBlock(+1);
    return block;
}

void* PlatformLock(MemoryHandle block) {
    if (PlatformFaultGate(PlatformOp::Lock) != FaultVerdict::Proceed || !block) return nullptr;
    return GlobalLock(block);
}

int PlatformUnlock(MemoryHandle block) {
    if (!block) return 0;
    return GlobalUnlock(block) ? 1 : 0;
}

MemoryHandle PlatformFree(MemoryHandle block) {
    if (!block) return nullptr;
    HGLOBAL left = GlobalFree(block);
    if (!left) PlatformTrackBlock(-1);
    return left;
}
