// The "status" command of the vscleanup tool: what the cleanup service
// tracks, as a table for people or as one JSON document (--json).
#ifndef VSCLEANUP_TOOLS_STATUSCOMMAND_H
#define VSCLEANUP_TOOLS_STATUSCOMMAND_H

#include <string>

#include "vscleanup/VSCleanupStatus.h"

namespace tool {

// The JSON document of |report| (schema_version 1, described in the
// README), ending in a newline.
std::string StatusJson(const VSCleanupStatusReport& report);
// The table of |report|. The texts in it are escaped as log lines escape
// them (EvEscape): no control character, no invalid UTF-8.
std::string StatusTable(const VSCleanupStatusReport& report);

// vscleanup status [--json]. Starts nothing: no host running, or a host
// without the service, exits kNotRunning.
int StatusCommand(int argc, char** argv);

}  // namespace tool

#endif  // VSCLEANUP_TOOLS_STATUSCOMMAND_H
