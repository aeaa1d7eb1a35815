// A platform root for end-to-end tests: the real host, libvscleanup.so
// named by the client itself, and an application "E2E" (4:2) whose command
// provider appends "host|name|guid|job|cleanup" to <root>/cleaned for every
// VM it cleans. The file <root>/fail-once makes the next cleanup fail; a
// cleanup text "snapshot:hang" makes it hang (the provider's time-out is
// 3 s), "snapshot:gone" makes it say that nothing was there to clean.
#ifndef VSCLEANUP_TESTS_E2E_E2ESUPPORT_H
#define VSCLEANUP_TESTS_E2E_E2ESUPPORT_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "HostTestSupport.h"
#include "TestUsers.h"

namespace vsctest {

class E2ERoot : public HostRoot {
 public:
  explicit E2ERoot(
      const std::string& settings = "[VirtualServer]\nnMaxExponentialBackOffDelayHrs = 0\n");
  // Kills whatever Spawn started that is still around (process groups).
  ~E2ERoot();

  // What the provider cleaned, sorted.
  std::vector<std::string> Cleaned() const;
  bool WaitForCleaned(size_t count, int timeoutMs) const;
};

// Runs |program| with |arguments| in a process group of its own, its
// standard output to a pipe; returns its pid and the pipe's read end. The
// group is killed when the test's E2ERoot goes, so nothing outlives a test.
// The signals in |ignored| start out ignored, as a parent that ignores them
// leaves them to what it runs.
pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments,
            int* output = nullptr, const std::vector<int>& ignored = {});
// The same, as |user| (its groups, gid and uid), with the variables of
// |environment| ("NAME=value") set over this process's own; |errors|, when
// given, receives the read end of its standard error.
pid_t SpawnAs(const TestUser& user, const std::string& program,
              const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment, int* output = nullptr,
              int* errors = nullptr);
// Reads one line from |fd| within |timeoutMs|.
std::string ReadLine(int fd, int timeoutMs);
// Reads |fd| to its end (or for |timeoutMs|).
std::string ReadAll(int fd, int timeoutMs);
int WaitExit(pid_t child);
// The vscleanup tool and the test job program.
std::string Tool();
std::string TestJob();

}  // namespace vsctest

#endif  // VSCLEANUP_TESTS_E2E_E2ESUPPORT_H
