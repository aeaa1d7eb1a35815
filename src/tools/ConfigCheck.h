// The "config check" command of the vscleanup tool: reads the settings,
// the applications and their credentials as the host would and reports,
// one line each, what would not work: unknown sections, keys and provider
// options (with the nearest known name), values out of range, unknown
// provider types, applications sharing id numbers, credentials files that
// would be refused and keys in them that are misspelt, and whatever each
// application's provider would refuse of its options and its credentials'
// hosts (IVMInfo::CheckOptions: the provider's own code, so that the check
// and the host cannot disagree). With |connect| it also opens each
// credential's host through the application's provider.
#ifndef VSCLEANUP_TOOLS_CONFIGCHECK_H
#define VSCLEANUP_TOOLS_CONFIGCHECK_H

#include <string>
#include <vector>

namespace tool {

struct ConfigReport {
  std::vector<std::string> problems;  // one line each
  std::vector<std::string> notes;     // what was checked, connections made
  bool Usable() const { return problems.empty(); }
};

// Checks the configuration of the platform root (AGENT_ROOT). Logs
// nothing of its own; what the loaders log goes to the platform log.
ConfigReport CheckConfiguration(bool connect);

// vscleanup config check [--connect]: exits 0 when all is usable, 1 otherwise.
int ConfigCommand(int argc, char** argv);

}  // namespace tool

#endif  // VSCLEANUP_TOOLS_CONFIGCHECK_H
