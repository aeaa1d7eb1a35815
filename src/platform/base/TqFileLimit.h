// The process's descriptor limit (RLIMIT_NOFILE).
//
// A server that holds many connections raises its soft limit to the hard
// one at start. Programs it starts must not inherit the raised limit (many
// programs and libraries still use select(), which breaks above 1024), so
// the limit found before the raise is remembered for them.
#ifndef TQPLATFORM_BASE_TQFILELIMIT_H
#define TQPLATFORM_BASE_TQFILELIMIT_H

#include <sys/resource.h>

#include "platform/base/TqExport.h"

// Raises the soft limit to the hard limit, remembering the soft limit found
// by the first call. Thread-safe; false when the limit could not be read or
// set (nothing changes then).
TQ_EXPORT bool TqRaiseFileLimit();

// The limit a child should start with: the soft limit from before
// TqRaiseFileLimit with the current hard limit. False when the limit was
// never raised (a child then inherits the current one, which is the
// original).
TQ_EXPORT bool TqOriginalFileLimit(rlimit& limit);

// Grows the process's descriptor table to hold at least |count|
// descriptors (within the soft limit), so that it does not grow later. A
// table shared by several threads grows only after an RCU grace period
// (tens of milliseconds on a busy machine), inside whatever call opened
// the descriptor that did not fit: a server calls this at start, before
// its threads run. False when the table could not be grown (nothing else
// changes).
TQ_EXPORT bool TqReserveDescriptors(int count);

#endif  // TQPLATFORM_BASE_TQFILELIMIT_H
