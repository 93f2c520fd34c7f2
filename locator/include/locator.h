/* The image locator's exported interface: the two entry points the configuration tool calls,
 * and the records it passes in. All records are little-endian and packed without gaps. */
#ifndef LOCATOR_H
#define LOCATOR_H

#include <stdint.h>

#if defined(_WIN32)
#define LOCATOR_CALL __cdecl
#define LOCATOR_EXPORT
#else
#define LOCATOR_CALL
#define LOCATOR_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What the caller gets back after a successful run. */
typedef struct LocatorResult {
    int32_t headerBytes;  /* end of the header sections, rounded to the area's alignment unit */
    int32_t sectionBytes; /* stored bytes of all type 1, 2 and 4 sections, plus 70 each */
    int32_t freeBytes;    /* what is left of the target area */
} LocatorResult;

/* The caller's parameter block: 29 bytes with 32-bit pointers, 49 with 64-bit ones. */
#pragma pack(push, 1)
typedef struct LocatorParams {
    const char* basePath;          /* project files' path without extension */
    uint32_t area4Reserve;         /* bytes the project needs for data records in area 4 */
    uint32_t area8Reserve;         /* the same for area 8 */
    uint8_t areaMode;              /* 4, 8, 12, or 2 = the target description names the area */
    LocatorResult* result;
    const char* bpInfoText;        /* three lines naming the BP-INFO store entry */
    void* const* targetMemory;     /* points at the movable-memory handle of TargetMemoryParams */
    const char* fwInfoText;        /* three lines naming the FW-INFO store entry */
} LocatorParams;
#pragma pack(pop)

/* The target's memory description, as the bytes of the block behind the caller's handle. */
typedef struct TargetMemoryParams {
    uint32_t memoryTop;     /* linear address just past the target's memory */
    uint32_t area4End;      /* size of storage area 4 */
    uint32_t area8End;      /* size of storage area 8; 0 = no area 8 */
    uint32_t area4Records;  /* bytes of data records in area 4 */
    uint32_t area8Records;  /* bytes of data records in area 8 */
    uint32_t area4Align;    /* alignment unit of area 4 */
    uint32_t area8Align;    /* alignment unit of area 8 */
    uint16_t unused28;
    int16_t sectionLimit;   /* 1: at most 8 sections; 2: at most 32 */
    uint16_t unused32;
    int16_t areaSelect;     /* target area when the area mode is 2 */
} TargetMemoryParams;

LOCATOR_EXPORT int32_t LOCATOR_CALL SyncVersion(int32_t hostVersion);
LOCATOR_EXPORT int32_t LOCATOR_CALL LocaterStart(const LocatorParams* params);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(LocatorResult) == 12, "LocatorResult is three 32-bit words");
static_assert(sizeof(TargetMemoryParams) == 36, "TargetMemoryParams is 36 bytes");
static_assert(sizeof(void*) != 4 || sizeof(LocatorParams) == 29, "LocatorParams is 29 bytes with 32-bit pointers");
static_assert(sizeof(void*) != 8 || sizeof(LocatorParams) == 49, "LocatorParams is 49 bytes with 64-bit pointers");
#else
_Static_assert(sizeof(LocatorResult) == 12, "LocatorResult is three 32-bit words");
_Static_assert(sizeof(TargetMemoryParams) == 36, "TargetMemoryParams is 36 bytes");
#endif

#endif
