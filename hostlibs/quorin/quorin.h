/* The configuration tool's target services and dialogs, as the image locator imports them: six
 * cdecl functions with 32-bit arguments and results, bound by name when the locator loads. */
#ifndef QUORIN_H
#define QUORIN_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(QUORIN_BUILD)
#define QUORIN_API __declspec(dllexport)
#else
#define QUORIN_API __declspec(dllimport)
#endif
#define QUORIN_CALL __cdecl
#else
#define QUORIN_API __attribute__((visibility("default")))
#define QUORIN_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Shows message `number` (6000 to 6007) for the packed error (stage << 16 | code). */
QUORIN_API int32_t QUORIN_CALL ShowLocErrors(int32_t number, int32_t constant, uint32_t packedError);
/* Asks whether the data records of the areas in `areaMask` (4, 8, 12) may be deleted; the low 8
 * bits of the answer say yes per area bit. */
QUORIN_API int32_t QUORIN_CALL DlgDeleteDatensatz(int32_t areaMask);
/* The four target queries: nonzero on success. */
QUORIN_API int32_t QUORIN_CALL GetFWHoleStartbank(uint32_t* area4StartBank, uint32_t* area8StartBank);
QUORIN_API int32_t QUORIN_CALL GetFWEMSInfo(uint32_t* bankSize, uint32_t* projectPages, uint32_t* codePages);
QUORIN_API int32_t QUORIN_CALL GetFWHoleEMSProjektierung(uint32_t* firstParagraph, uint32_t* lastParagraph);
QUORIN_API int32_t QUORIN_CALL GetFWHoleEMSCode(uint32_t* firstParagraph, uint32_t* lastParagraph);

#ifdef __cplusplus
}
#endif

#endif
