/*
 * Prepares a platform root for a real host process, then watches and stops that host from outside.
 * Everything known about the host comes from files under the root: its pid file, its log and the
 * test service's events. Waiting is done by polling through WaitFor, which the log, shutdown and
 * socket checks share.
 */
#include "HostTestSupport.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base/TqProcess.h"
#include "platform/messages/RKField.h"
#include "platform/sessions/RKSessionMessages.h"

namespace vsctest {

std::string HostProgram() { return VSC_HOST_PATH; }
std::string TestServiceLibrary() { return VSC_TESTSERVICE_PATH; }
std::string LibraryDir() { return VSC_LIB_DIR; }
std::string BinDir() { return VSC_BIN_DIR; }

// The condition is tested before the deadline, so a time-out of 0 still looks at least once.
bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool ClosedByPeer(int fd, int timeoutMs) {
  return WaitFor(
      [fd] {
        char byte;
        // Each poll takes one byte without blocking, so data still unread is used up on the way to
        // the end of the stream. An empty but open connection gives EAGAIN and the wait goes on.
        const ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      },
      timeoutMs);
}

bool ProcessGone(pid_t pid) {
  std::string name;
  return !GetProcessName(std::to_string(pid), name);
}

HostRoot::HostRoot(const std::string& settings) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  WriteSettings(settings);
}

HostRoot::~HostRoot() {
  if (HostPid() != 0) StopHost();
}

void HostRoot::WriteSettings(const std::string& settings, const std::string& libraryLines,
                             int logLevel) {
  // |settings| follows the [Log] section, so lines in it without a section header of their own
  // belong to [Log].
  settings_ = "[OnDemand]\nsHostPath = " + HostProgram() +
              "\n\n[Library]\nsLNTESTSVC = " + TestServiceLibrary() + "\n" + libraryLines +
              "\n[Log]\nnLevel = " + std::to_string(logLevel) + "\n\n" + settings;
  WriteFile("etc/settings.ini", settings_, 0600);
}

pid_t HostRoot::HostPid() const {
  std::ifstream in(Path() + "/run/ods-host.pid");
  long pid = 0;
  in >> pid;
  // A missing or unreadable pid file leaves 0, which StopHost and the destructor take as no host.
  return static_cast<pid_t>(pid);
}

bool HostRoot::StopHost(int signalNumber, int timeoutMs) {
  const pid_t pid = HostPid();
  if (pid <= 0) return false;
  kill(pid, signalNumber);
  int status = -1;
  bool reaped = false;
  const bool gone = WaitFor(
      [&] {
        // A host that is this process's child or was passed to it as subreaper is reaped here,
        // which gives its status. When waitpid fails, the host is not ours to reap, and only its
        // disappearance can be seen.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) reaped = true;
        return reaped || (done < 0 && ProcessGone(pid));
      },
      timeoutMs);
  if (!gone) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    unlink((Path() + "/run/ods-host.pid").c_str());
    return false;
  }
  // Without the file HostPid gives 0, so the destructor does not signal a pid that may by then
  // belong to another process.
  unlink((Path() + "/run/ods-host.pid").c_str());
  // A host reaped elsewhere left no status to read, so its being gone counts as success.
  return !reaped || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::string HostRoot::Log() const { return ReadFile("log/agent.log"); }

std::vector<std::string> HostRoot::Events() const {
  std::istringstream in(ReadFile("log/testservice.events"));
  std::vector<std::string> events;
  for (std::string line; std::getline(in, line);) events.push_back(line);
  return events;
}

size_t HostRoot::CountEvents(const std::string& prefix) const {
  size_t count = 0;
  for (const std::string& event : Events()) count += event.compare(0, prefix.size(), prefix) == 0;
  return count;
}

bool HostRoot::WaitForLog(const std::string& text, int timeoutMs) const {
  return WaitFor([&] { return Log().find(text) != std::string::npos; }, timeoutMs);
}

CUxError ConnectService(const std::string& service, TQOnDemandSvcClient& client,
                        CTqNetwork& session) {
  // The launch fills |details|, which Attach needs to find the service, so a failed launch returns
  // before the session is touched.
  RKSession::LaunchOnDemandServiceReq request;
  RKSetString(request, RKSession::LaunchOnDemandServiceReq::kServiceName, service);
  RKSetString(request, RKSession::LaunchOnDemandServiceReq::kClientHostName, "test-host");
  RKSession::LaunchOnDemandServiceDetails details;
  CUxError error = client.SubmitTask(request, details);
  if (error.IsError()) return error;
  return client.Attach(details, session);
}

}  // namespace vsctest
