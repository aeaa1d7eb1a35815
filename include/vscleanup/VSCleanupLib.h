// The C functions of libvscleanup.so.
#ifndef VSCLEANUP_VSCLEANUPLIB_H
#define VSCLEANUP_VSCLEANUPLIB_H

#include "vscleanup/VSCleanupExport.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 when |text| (NUL-terminated) begins with "VSBEX", else 0. Null gives 0.
VSCLEANUP_EXPORT int IsVSCleanupString(const char* text);

// Has the cleanup service execute |cleanupString| (NUL-terminated) and waits
// for its answer: non-zero when it succeeded, 0 when it failed or could not
// be reached (the reason is in the log). Null gives 0. Each call starts or
// finds the service and attaches a session of its own.
VSCLEANUP_EXPORT int ProcessVSCleanupString(const char* cleanupString);

#ifdef __cplusplus
}
#endif

#endif  // VSCLEANUP_VSCLEANUPLIB_H
