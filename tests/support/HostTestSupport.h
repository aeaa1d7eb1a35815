// Helpers for tests that run the real ods-host: a platform root whose
// settings point at the built host and libraries, and ways to reach, watch
// and stop its host. The test process becomes a child subreaper, so a host
// it launches (which detaches) stays its descendant and can be reaped.
#ifndef VSCLEANUP_TESTS_SUPPORT_HOSTTESTSUPPORT_H
#define VSCLEANUP_TESTS_SUPPORT_HOSTTESTSUPPORT_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/base/CUxError.h"
#include "platform/sessions/CTqNetwork.h"
#include "platform/sessions/TQOnDemandSvcClient.h"

namespace vsctest {

// Paths of what the build made.
std::string HostProgram();
std::string TestServiceLibrary();
std::string LibraryDir();
std::string BinDir();

class HostRoot : public ScopedAgentRoot {
 public:
  // |settings| is appended to the settings file.
  explicit HostRoot(const std::string& settings = "");
  ~HostRoot();

  // |libraryLines| go to the [Library] section, beside the test service;
  // |logLevel| is the [Log] nLevel.
  void WriteSettings(const std::string& settings, const std::string& libraryLines = "",
                     int logLevel = 2);
  // The pid in run/ods-host.pid, 0 when there is none.
  pid_t HostPid() const;
  // Signals the host and waits until it is gone; true when it exited with
  // status 0 (false also when it had to be killed).
  bool StopHost(int signalNumber = 15, int timeoutMs = 20000);
  std::string Log() const;
  std::vector<std::string> Events() const;
  size_t CountEvents(const std::string& prefix) const;
  // Waits until the log holds |text|.
  bool WaitForLog(const std::string& text, int timeoutMs) const;

 private:
  std::string settings_;
};

// Waits until |done| holds, polling every 10 ms.
bool WaitFor(const std::function<bool()>& done, int timeoutMs);
// Whether the peer of |fd| closed it within |timeoutMs|: reading gives the
// end of the stream or an error (0: just look).
bool ClosedByPeer(int fd, int timeoutMs);
bool ProcessGone(pid_t pid);

// Launches |service| and attaches |session| to it.
CUxError ConnectService(const std::string& service, TQOnDemandSvcClient& client,
                        CTqNetwork& session);

}  // namespace vsctest

#endif  // VSCLEANUP_TESTS_SUPPORT_HOSTTESTSUPPORT_H
