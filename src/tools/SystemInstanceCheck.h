// What "vscleanup config check" says of the machine's system instance: the
// shape of its run folder and socket (owner, group, mode) against what the
// host and clients accept, the group [Host] sAllowedGroup names, and
// whether the caller's own jobs can reach it - or, when none runs, what
// they would do instead.
#ifndef VSCLEANUP_TOOLS_SYSTEMINSTANCECHECK_H
#define VSCLEANUP_TOOLS_SYSTEMINSTANCECHECK_H

#include "tools/ConfigCheck.h"

namespace tool {

// Adds its lines to |report|: problems for what keeps jobs of the caller
// (or the group's members) from the system instance, notes for the rest.
void CheckSystemInstance(ConfigReport& report);

}  // namespace tool

#endif  // VSCLEANUP_TOOLS_SYSTEMINSTANCECHECK_H
