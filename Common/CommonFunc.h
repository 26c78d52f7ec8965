/*
 * CommonFunc.h - small utilities compiled into both transport libraries:
 * a millisecond tick clock, a file dump, decimal rounding and the table of
 * supported scanner models with two lookups. None of them blocks beyond the
 * file write of SaveFile; all may be called from any thread.
 */
#ifndef VK_COMMON_COMMONFUNC_H
#define VK_COMMON_COMMONFUNC_H

#include <stdbool.h>

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

VK_VISIBILITY_PUSH

/* The supported models, in lookup order: "QM F410TKJv", "QM F412TKJv",
 * "QM F410TKB", "QM F411TK". The texts are read-only. */
extern char *ModelName[4];

/* Milliseconds of the monotonic clock (unaffected by wall-clock changes).
 * Measure intervals as the unsigned difference of two readings. */
unsigned long GetTickCount(void);

/* Writes nSize bytes at pBuffer to pszFileName in one write: appended when
 * nAppend is exactly 1, otherwise the file is truncated first. Created when
 * missing. Failures are not reported. */
void SaveFile(const char *pszFileName, unsigned char *pBuffer, unsigned int nSize, int nAppend);

/* Rounds (bRound true, half away from zero) or truncates (false) fValue to
 * nSignificance decimal places (0 when negative); zero results are +0.0.
 * Defined for finite values whose magnitude times 10^nSignificance (plus the
 * half step) stays below 2^31; any other input is returned unchanged. */
double DoubleRound(double fValue, int nSignificance, bool bRound);

/* Looks for the first table row (in table order) that occurs in the
 * zero-terminated text pData and copies it into pModelName like strncpy with
 * nSize bytes (zero-padded; cut without terminator when the row has nSize or
 * more characters; nothing copied when nSize <= 0). Returns true when a row
 * was found; false, with pModelName untouched, when none was or a pointer
 * is null. */
bool GetModelName(char *pData, char *pModelName, int nSize);

/* True when any table row occurs in the zero-terminated text pModelName;
 * false when none does or the pointer is null. */
bool FilterModelName(char *pModelName);

VK_VISIBILITY_POP

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VK_COMMON_COMMONFUNC_H */
