// The "watch" command of the vscleanup tool: registers the job and its VMs
// with the cleanup service, runs the job's command as a child and reports
// the outcome to the service.
#ifndef VSCLEANUP_TOOLS_WATCHCOMMAND_H
#define VSCLEANUP_TOOLS_WATCHCOMMAND_H

#include <string>
#include <vector>

#include "platform/base/TqTypes.h"

struct WatchedVM {
  std::string host;
  std::string name;
  std::string guid;
  std::string cleanup;
};

struct WatchRequest {
  TQJobID jobId = 0;
  unsigned int appIdPart1 = 0;
  unsigned int appIdPart2 = 0;
  std::vector<WatchedVM> vms;
  std::vector<std::string> command;  // program and arguments
};

// Registers, runs the command with SIGTERM and SIGINT forwarded to it, and
// waits. When the command exits 0 its VMs are unregistered (it took them
// back) and then the process; otherwise only the process is, so the service
// cleans the VMs at once. Returns the command's exit status (128 + signal
// when it was killed), or 1 when the job could not be registered, in which
// case the command is not run, or when the command exited 0 but its VMs or
// the process could not be unregistered (the service then cleans them).
int RunWatch(const WatchRequest& request);

#endif  // VSCLEANUP_TOOLS_WATCHCOMMAND_H
