/* Control of the quorin stand-in for hosts and tests: the answers of the four target queries,
 * and handlers for messages and for the delete-records dialog. */
#ifndef QUORIN_CONTROL_H
#define QUORIN_CONTROL_H

#include "quorin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One query's answer: `ok` 0 makes the query fail; the values are what it delivers. */
typedef struct QuorinAnswer {
    int32_t ok;
    uint32_t values[3];
} QuorinAnswer;

typedef enum QuorinQuery {
    QUORIN_START_BANK = 0,      /* area-4 start bank, area-8 start bank */
    QUORIN_EMS_INFO = 1,        /* bank size, project-window pages, code-window pages */
    QUORIN_PROJECT_WINDOW = 2,  /* first and last paragraph */
    QUORIN_CODE_WINDOW = 3      /* first and last paragraph */
} QuorinQuery;

typedef void (*QuorinMessageHandler)(void* user, int32_t number, int32_t constant, uint32_t packedError);
typedef int32_t (*QuorinDialogHandler)(void* user, int32_t areaMask);

QUORIN_API void QuorinSetAnswer(QuorinQuery query, QuorinAnswer answer);
QUORIN_API QuorinAnswer QuorinGetAnswer(QuorinQuery query);
/* Null restores the default: print to standard error / decline the dialog. */
QUORIN_API void QuorinSetMessageHandler(QuorinMessageHandler handler, void* user);
QUORIN_API void QuorinSetDialogHandler(QuorinDialogHandler handler, void* user);
/* Back to the default answers and handlers. */
QUORIN_API void QuorinReset(void);
/* Our text for a message number, for people. */
QUORIN_API const char* QuorinMessageText(int32_t number);

#ifdef __cplusplus
}
#endif

#endif
