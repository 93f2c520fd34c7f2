/* The configuration tool's configuration store, as the image locator uses it: six roles bound
 * at load time (by ordinal on Windows: 6, 17, 5, 10, 11, 7) and an entry object that is read
 * through the fourth operation of its table, as the platform's stream objects are. */
#ifndef STORIX_H
#define STORIX_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(STORIX_BUILD)
/* storix.def exports the roles by ordinal only and the control calls by name. */
#define STORIX_API
#else
#define STORIX_API __declspec(dllimport)
#endif
#define STORIX_CALL __cdecl
#define STORIX_OBJECT_CALL __stdcall
#else
#define STORIX_API __attribute__((visibility("default")))
#define STORIX_CALL
#define STORIX_OBJECT_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Room the caller reserves for an entry key; the store never writes more. */
#define STORIX_KEY_BYTES 512
/* Room of the entry name buffer. */
#define STORIX_NAME_BYTES 260

typedef struct StorixEntry StorixEntry;

typedef struct StorixEntryOps {
    int32_t(STORIX_OBJECT_CALL* QueryInterface)(StorixEntry* self, const void* interfaceId, void** object);
    uint32_t(STORIX_OBJECT_CALL* AddRef)(StorixEntry* self);
    uint32_t(STORIX_OBJECT_CALL* Release)(StorixEntry* self);
    /* Reads up to `count` bytes; stores the number delivered into *delivered. */
    int32_t(STORIX_OBJECT_CALL* Read)(StorixEntry* self, void* buffer, uint32_t count, uint32_t* delivered);
} StorixEntryOps;

struct StorixEntry {
    const StorixEntryOps* ops;
};

/* Ordinal 6: opens the store kept under `directory` (ending in a separator); 0 = open. */
STORIX_API int32_t STORIX_CALL StorixOpenStore(const char* directory, int32_t mode);
/* Ordinal 17: fills `key` naming the entry; 0 = the key names an entry. */
STORIX_API int32_t STORIX_CALL StorixMakeEntryKey(char* key, const char* line3, const char* line1, const char* line2,
                                                  const char* empty1, const char* blockName, const char* empty2,
                                                  int32_t zero);
/* Ordinal 5: turns a key into the entry's name (STORIX_NAME_BYTES of room). */
STORIX_API int32_t STORIX_CALL StorixKeyToEntryName(const char* key, char* name);
/* Ordinal 10: the entry object, or null. */
STORIX_API StorixEntry* STORIX_CALL StorixOpenEntry(const char* name);
/* Ordinal 11: releases the entry object; accepts null. */
STORIX_API int32_t STORIX_CALL StorixReleaseEntry(StorixEntry* entry, int32_t mode);
/* Ordinal 7: ends the use of the store; called after every read attempt. */
STORIX_API int32_t STORIX_CALL StorixCloseStore(int32_t mode);

#ifdef __cplusplus
}
#endif

#endif
