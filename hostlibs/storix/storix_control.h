/* Control of the storix stand-in for hosts, tools and tests: where the store lives, writing
 * entries in the store's hand-written form, and a record of every role call in order.
 * The entry files and the folder layout are described in docs/store.md. */
#ifndef STORIX_CONTROL_H
#define STORIX_CONTROL_H

#include <stddef.h>

#include "storix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The 20-byte description that an entry holds, as named fields. Bytes 0 and 1 of the
 * description are not used and always read as 0. */
typedef struct StorixInfoBlock {
    uint16_t word;        /* bytes 2-3 */
    uint32_t rawSize;     /* bytes 4-7: raw size of the block's contents */
    uint32_t storedSize;  /* bytes 8-11: stored size */
    uint16_t rawCrc;      /* bytes 12-13: CRC-16 of the raw contents */
    uint16_t storedCrc;   /* bytes 14-15: CRC-16 of the stored contents */
    uint32_t address;     /* bytes 16-19: linear target address */
    uint32_t length;      /* bytes the entry delivers: 0 = all 20; 1 to 19 cut the description short */
} StorixInfoBlock;

/* The store root for every later StorixOpenStore. Null or "" goes back to the default, the
 * directory that StorixOpenStore is given (the host's executable directory). */
STORIX_API void StorixSetRoot(const char* root);
/* The root set by StorixSetRoot, "" when none is set. */
STORIX_API const char* StorixGetRoot(void);

/* Writes (or replaces) the entry keyed by the three info-text lines and the block name under
 * `root` (null: the root set by StorixSetRoot), making the folders it needs. An empty line 2 is
 * allowed; lines 1 and 3 and the block name must not be empty. Returns 0 when written, nonzero
 * when a key part is not allowed (see docs/store.md), the block is null or a file cannot be
 * written; StorixLastProblem says why. */
STORIX_API int32_t StorixWriteEntry(const char* root, const char* line1, const char* line2, const char* line3,
                                    const char* blockName, const StorixInfoBlock* block);
/* The same for a well-formed info text "line1\nline2\nline3" or "line1\nline3". */
STORIX_API int32_t StorixWriteEntryForText(const char* root, const char* infoText, const char* blockName,
                                           const StorixInfoBlock* block);
/* The file that holds (or would hold) that entry, into `path` (room for `size` characters).
 * Returns 0, or nonzero when the key is not allowed or the path does not fit. */
STORIX_API int32_t StorixEntryPath(char* path, size_t size, const char* root, const char* line1, const char* line2,
                                   const char* line3, const char* blockName);
/* Reads an entry file into `block`. Returns 0, or nonzero when it is missing or malformed. */
STORIX_API int32_t StorixReadEntryFile(const char* path, StorixInfoBlock* block);
/* Why the last failing call of the store failed, for people; "" when nothing failed yet. */
STORIX_API const char* StorixLastProblem(void);

/* One recorded call. Texts are copied as the call received them (cut to STORIX_NAME_BYTES - 1
 * characters); a null text is recorded as "" with its bit set in `textNull`. */
typedef enum StorixRole {
    STORIX_ROLE_KEY_TO_ENTRY_NAME = 5,
    STORIX_ROLE_OPEN_STORE = 6,
    STORIX_ROLE_CLOSE_STORE = 7,
    STORIX_ROLE_OPEN_ENTRY = 10,
    STORIX_ROLE_RELEASE_ENTRY = 11,
    STORIX_ROLE_MAKE_ENTRY_KEY = 17,
    STORIX_ROLE_ENTRY_READ = 100 /* the read operation of an entry object */
} StorixRole;

#define STORIX_MAX_TEXT_ARGS 6
#define STORIX_MAX_VALUE_ARGS 4

typedef struct StorixCall {
    int32_t role; /* a StorixRole */
    /* Text arguments in argument order:
     *   OpenStore: directory.  MakeEntryKey: line3, line1, line2, empty1, blockName, empty2.
     *   KeyToEntryName: key, the name buffer as it was on entry.  OpenEntry: name. */
    int32_t textCount;
    int32_t textNull; /* bit i set: text argument i was null */
    char text[STORIX_MAX_TEXT_ARGS][STORIX_NAME_BYTES];
    /* Number arguments in argument order; an entry object is given as its id (1, 2, ... in
     * order of opening; 0 for null):
     *   OpenStore: mode.  MakeEntryKey: zero.  ReleaseEntry: entry id, mode.  CloseStore: mode.
     *   Read: entry id, count, the count variable as it was on entry, the count delivered. */
    int32_t valueCount;
    int64_t values[STORIX_MAX_VALUE_ARGS];
    /* The call's result; for OpenEntry the id of the entry object given (0 for null). */
    int64_t result;
} StorixCall;

/* Nonzero: start recording anew with an empty record. Zero: stop (the record stays). */
STORIX_API void StorixRecordCalls(int32_t on);
STORIX_API int32_t StorixCallCount(void);
/* The index-th recorded call, or null past the end. */
STORIX_API const StorixCall* StorixCallAt(int32_t index);
/* A one-line text of the index-th call, e.g. OpenStore("/opt/tool/", 1) = 0; "" past the end. */
STORIX_API const char* StorixDescribeCall(int32_t index);

/* Back to the state of a freshly loaded library: no root, recorder off and empty, store closed,
 * every entry object still held released. */
STORIX_API void StorixReset(void);

#ifdef __cplusplus
}
#endif

#endif
