// The "run" command of the vscleanup tool: has the cleanup service execute
// a cleanup string now and reports each VM's outcome.
#ifndef VSCLEANUP_TOOLS_RUNCOMMAND_H
#define VSCLEANUP_TOOLS_RUNCOMMAND_H

#include <string>

#include "vscleanup/VSCleanupStatus.h"

namespace tool {

// One line per VM ("cleaned", "gone already", "skipped" or "failed", then
// the VM, each action's outcome when its text has several, and for the last
// two why), each ending in a newline. Every text is escaped (EvEscape).
std::string RunLines(const VSCleanupRunReport& report);
// 0 when every VM was cleaned (gone already included) or skipped as started
// recently (an earlier run cleaned it), 1 otherwise.
int RunExitCode(const VSCleanupRunReport& report);

// vscleanup run TEXT.
int RunCommand(int argc, char** argv);

}  // namespace tool

#endif  // VSCLEANUP_TOOLS_RUNCOMMAND_H
