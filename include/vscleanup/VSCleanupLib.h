// The C functions of libvscleanup.so.
#ifndef VSCLEANUP_VSCLEANUPLIB_H
#define VSCLEANUP_VSCLEANUPLIB_H

#include "vscleanup/VSCleanupExport.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 when |text| (NUL-terminated) begins with "VSBEX", else 0. Null gives 0.
VSCLEANUP_EXPORT int IsVSCleanupString(const char* text);

#ifdef __cplusplus
}
#endif

#endif  // VSCLEANUP_VSCLEANUPLIB_H
