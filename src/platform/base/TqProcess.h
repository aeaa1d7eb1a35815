// Process lookups.
#ifndef TQPLATFORM_TQPROCESS_H
#define TQPLATFORM_TQPROCESS_H

#include <string>

#include "platform/base/TqExport.h"

// Looks up a running process by |process|, "self" or a process id in
// decimal, and gives its name (the kernel's command name). False when there
// is no such process, when it has ended but was not yet reaped (a zombie),
// or when |process| is neither "self" nor a plain decimal number.
TQ_EXPORT bool GetProcessName(const std::string& process, std::string& name);

#endif  // TQPLATFORM_TQPROCESS_H
