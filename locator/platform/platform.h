// The locator's platform layer: files without sharing, movable zero-initialised memory, and the
// running executable's directory. POSIX and Win32 implementations sit behind the same calls, and
// every call passes the fault-injection gate so tests can fail any single operation.
#pragma once
#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#if defined(LOCATOR_PLATFORM_BUILD)
#define PLATFORM_API __declspec(dllexport)
#else
#define PLATFORM_API __declspec(dllimport)
#endif
#else
#define PLATFORM_API __attribute__((visibility("default")))
#endif

using FileHandle = void*;   // null when no file is open
using MemoryHandle = void*; // null when no block is held

// Files. The results follow the system's services: nonzero (or a handle) for success.
PLATFORM_API FileHandle PlatformOpenFile(const char* name);   // existing file, read/write, no sharing
PLATFORM_API FileHandle PlatformCreateFile(const char* name); // create or replace, read/write, no sharing
PLATFORM_API int PlatformReadFile(FileHandle file, void* buffer, uint32_t count, uint32_t* delivered);
PLATFORM_API int PlatformWriteFile(FileHandle file, const void* buffer, uint32_t count, uint32_t* written);
PLATFORM_API int PlatformSeekFile(FileHandle file, uint32_t offset);         // from the start
PLATFORM_API int PlatformSeekEnd(FileHandle file, uint32_t* position);       // to the end; reports it
// Releases the handle whatever the result: 0 says that the close reported a failure (the file may
// not hold all that was written to it), but the handle is gone and must not be closed again.
PLATFORM_API int PlatformCloseFile(FileHandle file);

// Images are written under a temporary name beside their final name and renamed into place only
// when complete. A temporary is "<finalName>.<unique>.tmp", created exclusively (never through an
// existing name or link) and held without sharing by its owner; temporaries of the same final
// name whose owner is gone are removed first. Refused, like a create, when the file at finalName
// is a folder, read-only, or held by another opener. tempName receives the temporary's name.
PLATFORM_API FileHandle PlatformCreateTemporary(const char* finalName, char* tempName, size_t tempSize);
PLATFORM_API int PlatformFlushFile(FileHandle file);                    // to stable storage
PLATFORM_API int PlatformReplaceFile(const char* from, const char* to); // rename; replaces a link, not its target
PLATFORM_API int PlatformRemoveFile(const char* name);
// Keeps the file at `name` under a fresh temporary name as well (a second link to the same bytes),
// so that it can be put back. 1 kept, 2 nothing at `name` to keep, 0 failed.
PLATFORM_API int PlatformKeepFile(const char* name, char* keptName, size_t keptSize);
// Flushes the folder that holds `name`, so that renames in it are on stable storage; best effort.
PLATFORM_API void PlatformFlushFolder(const char* name);

// What makes a file the same file: POSIX device, inode, size and modification time; Windows
// volume serial, file index, size and last write time.
struct PlatformFileId {
    uint64_t volume;
    uint64_t index;
    uint64_t size;
    uint64_t modified;
};
static_assert(sizeof(PlatformFileId) == 32);
PLATFORM_API int PlatformFileIdentity(FileHandle file, PlatformFileId* id);
inline bool SameFile(const PlatformFileId& a, const PlatformFileId& b) {
    return a.volume == b.volume && a.index == b.index && a.size == b.size && a.modified == b.modified;
}

// Movable global memory. A block of zero bytes can be allocated but not locked.
PLATFORM_API MemoryHandle PlatformAlloc(uint32_t size);      // zero-initialised; null on failure
PLATFORM_API void* PlatformLock(MemoryHandle block);         // null on failure
PLATFORM_API int PlatformUnlock(MemoryHandle block);         // nonzero while still locked
PLATFORM_API MemoryHandle PlatformFree(MemoryHandle block);  // null once freed, else the handle

// The directory of the running executable, ending in a separator. Returns its length, 0 on failure.
PLATFORM_API size_t PlatformExecutableDirectory(char* buffer, size_t size);

// Fault injection for tests. Every operation above counts; one chosen operation can be made to
// fail (a read or write may come up short instead). Off, it costs one predictable branch. Create
// counts PlatformCreateFile and PlatformCreateTemporary, Rename PlatformReplaceFile and
// PlatformKeepFile; the removal of abandoned temporaries and the folder flush are not counted.
enum class PlatformOp : int { Alloc, Lock, Open, Create, Read, Write, Seek, Close, Flush, Rename, Remove, Identity, Count };

struct PlatformFault {
    PlatformOp op;       // which kind of operation
    uint32_t nth;        // the n-th operation of that kind since the last reset, from 1
    bool shortTransfer;  // read/write: deliver one byte less instead of failing
};

PLATFORM_API void PlatformFaultReset();                       // clears the plan and the counts
PLATFORM_API void PlatformFaultArm(const PlatformFault& fault);
PLATFORM_API bool PlatformFaultFired();                       // the armed fault happened
PLATFORM_API uint32_t PlatformOpCount(PlatformOp op);         // operations of a kind since reset
PLATFORM_API int PlatformBlocksHeld();                        // blocks allocated and not freed
PLATFORM_API int PlatformFilesHeld();                         // files opened or created, not closed
PLATFORM_API const char* PlatformOpName(PlatformOp op);

// Used by the implementations: counts the operation and says whether it must fail.
enum class FaultVerdict { Proceed, Fail, Short };
PLATFORM_API FaultVerdict PlatformFaultGate(PlatformOp op);
PLATFORM_API void PlatformTrackBlock(int delta);
PLATFORM_API void PlatformTrackFile(int delta);
