// The vscleanup tool's view of the farm: "status --fleet" reads the fleet
// store directly (every agent, alive or since when not, its records and
// VMs, takeovers running and done), and "config check --connect" reaches
// the cluster and tries what the agent must be allowed to do there. The
// tool loads the etcd module only for these.
#ifndef VSCLEANUP_TOOLS_FLEETCOMMANDS_H
#define VSCLEANUP_TOOLS_FLEETCOMMANDS_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class ITqFleetStore;
class TqFleetLayout;

namespace tool {

struct FleetAgentStatus {
  std::string name;
  bool member = false;  // P/members/<name> is there
  bool alive = false;
  time_t startedAt = 0;  // from the alive key or the member key
  time_t downSince = 0;  // when a peer first saw it gone (0: not known)
  uint64_t records = 0;
  uint64_t vms = 0;
  std::string claimedBy;  // a takeover runs, by this agent
  time_t claimedSince = 0;
  // The last takeover done.
  std::string takenOverBy;
  time_t takenOverAt = 0;
  uint64_t takenOverVms = 0;
  uint64_t leftRecords = 0;  // records it left: no application there knew them
};

struct FleetStatusReport {
  std::string agent;  // this machine's
  std::string prefix;
  std::string store;
  time_t takenAt = 0;
  std::vector<FleetAgentStatus> agents;  // by name
};

// Reads the farm's state; false with |why| when the store cannot be read.
bool ReadFleetStatus(ITqFleetStore& store, const TqFleetLayout& layout, FleetStatusReport& report,
                     std::string& why);
std::string FleetStatusJson(const FleetStatusReport& report);
std::string FleetStatusTable(const FleetStatusReport& report);
// vscleanup status --fleet [--json]: exits 0, 1 when the farm cannot be
// read, 2 when no [Fleet] is configured.
int FleetStatusCommand(bool json);

// The [Fleet] part of config check: the settings (problems), and with
// |connect| the cluster and the agent's rights in it (notes and problems).
void CheckFleet(bool connect, std::vector<std::string>& problems, std::vector<std::string>& notes);

}  // namespace tool

#endif  // VSCLEANUP_TOOLS_FLEETCOMMANDS_H
