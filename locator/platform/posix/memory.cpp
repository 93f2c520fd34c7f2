// Movable global memory on POSIX: a handle names a header in front of the zeroed bytes. Locking
// counts; a block of zero bytes has nothing to lock, as on the original platform.
#include "platform.h"

#include <cstdlib>

namespace {
struct Block {
    uint32_t size;
    uint32_t locks;
    alignas(16) unsigned char bytes[];
};
}  // namespace

MemoryHandle PlatformAlloc(uint32_t size) {
    if (PlatformFaultGate(PlatformOp::Alloc) != FaultVerdict::Proceed) return nullptr;
    auto* block = static_cast<Block*>(std::calloc(1, sizeof(Block) + size));
    if (!block) return nullptr;
    block->size = size;
    PlatformTrackBlock(+1);
    return block;
}

void* PlatformLock(MemoryHandle handle) {
    if (PlatformFaultGate(PlatformOp::Lock) != FaultVerdict::Proceed || !handle) return nullptr;
    auto* block = static_cast<Block*>(handle);
    if (block->size == 0) return nullptr;
    block->locks += 1;
    return block->bytes;
}

int PlatformUnlock(MemoryHandle handle) {
    if (!handle) return 0;
    auto* block = static_cast<Block*>(handle);
    if (block->locks > 0) block->locks -= 1;
    return block->locks != 0;
}

MemoryHandle PlatformFree(MemoryHandle handle) {
    if (!handle) return nullptr;
    PlatformTrackBlock(-1);
    std::free(handle);
    return nullptr;
}
