// Process lookups.
#ifndef TQPLATFORM_TQPROCESS_H
#define TQPLATFORM_TQPROCESS_H

#include <cstdint>
#include <string>

#include "platform/base/TqExport.h"

// What a lookup of a process id found.
enum class TqProcessState {
  kRunning,  // a process with the id exists and has not ended
  kGone,     // no such process, or it ended and waits to be reaped (a zombie)
  kUnknown,  // the lookup itself failed (no descriptor, no memory, ...): nothing is known
};

// Looks the process |pid| up. When it runs, |name| (optional) receives its
// name (the kernel's command name) and |startTime| (optional) when it
// started, in clock ticks after boot (/proc/PID/stat field 22), which with
// the pid names the process exactly. A failure to look (EMFILE, ENFILE,
// ENOMEM, EAGAIN, ...) is kUnknown, never kGone; nothing is cached.
TQ_EXPORT TqProcessState TqLookupProcess(uint32_t pid, std::string* name = nullptr,
                                         uint64_t* startTime = nullptr);

// Looks up a running process by |process|, "self" or a process id in
// decimal, and gives its name. False when there is no such process, when
// it has ended but was not yet reaped (a zombie), when |process| is
// neither "self" nor a plain decimal number, or when the lookup failed.
TQ_EXPORT bool GetProcessName(const std::string& process, std::string& name);

// The kernel's id of the running boot (/proc/sys/kernel/random/boot_id, a
// UUID); empty when it cannot be read. Process ids and start times name a
// process only within one boot.
TQ_EXPORT std::string TqBootId();

#endif  // TQPLATFORM_TQPROCESS_H
