// One agent of a farm on this machine, for the fleet tests and benchmarks:
// a platform root of its own (under /tmp), its host started with
// AGENT_ROOT set to it, its agent name and the farm's etcd endpoints in
// [Fleet] (lease 2 s, takeover grace 2 s), and job processes that register
// with that host. Its application "E2E" (4:2) cleans through a command
// provider that appends "host|name|guid|job|cleanup" to <root>/cleaned for
// every VM; a cleanup text with "slow" in it takes a second and counts
// only if the host that ran it still lives, as a cleanup that dies with
// its host. Write("cleanup.sh", ...) replaces that command.
//
// The object owns its root and the processes it started: its host and
// jobs are SIGKILLed and the root removed when it goes. Not thread-safe.
#ifndef VSCLEANUP_TESTS_E2E_FLEETAGENT_H
#define VSCLEANUP_TESTS_E2E_FLEETAGENT_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace vsctest {

class FleetAgent {
 public:
  // |extra| is appended to the [Fleet] section.
  FleetAgent(const std::string& name, const std::string& endpoints, const std::string& extra = "");
  ~FleetAgent();
  FleetAgent(const FleetAgent&) = delete;
  FleetAgent& operator=(const FleetAgent&) = delete;

  void Write(const std::string& relative, const std::string& text, unsigned mode = 0644) const;
  std::string Read(const std::string& relative) const;
  // The lines of <root>/cleaned, in the order they were written.
  std::vector<std::string> Cleaned() const;
  std::string Log() const { return Read("log/agent.log"); }
  const std::string& Name() const { return name_; }
  const std::string& Root() const { return root_; }

  // Runs |program| with AGENT_ROOT set to this agent's root.
  pid_t Run(const std::string& program, const std::vector<std::string>& arguments,
            int* output = nullptr);
  // Starts the host in the foreground; false when its socket did not
  // appear within 10 s.
  bool StartHost();
  // A job with |vms| VMs "<job>-<n>" (host esx-07, name "vm<job>-<n>",
  // GUID "g<job>-<n>"), cleanup text |cleanup|; waits until it registered
  // them. Its pid, or -1 when it did not get ready.
  pid_t StartJob(int job, int vms, const std::string& cleanup = "domain");
  // Makes |pid| (a process the caller started) one of this agent's jobs.
  void AdoptJob(pid_t pid) { jobs_.push_back(pid); }
  void KillHost();
  void KillJobs();
  // The machine dies: the host first, so that it sees no job end.
  void KillAll();
  // Runs the tool with this root; its standard output, |status| its exit
  // status.
  std::string Tool(const std::vector<std::string>& arguments, int* status = nullptr);

 private:
  std::string name_;
  std::string root_;
  pid_t host_ = 0;
  std::vector<pid_t> jobs_;
};

}  // namespace vsctest

#endif  // VSCLEANUP_TESTS_E2E_FLEETAGENT_H
