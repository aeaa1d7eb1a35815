// The real ods-host started the way systemd starts it: a listening socket
// passed on descriptor 3 (LISTEN_PID, LISTEN_FDS), notifications to
// NOTIFY_SOCKET; and the one-host-per-root rule that the unit relies on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "E2ESupport.h"
#include "platform/base/TqFd.h"
#include "platform/sessions/TqSocket.h"

extern char** environ;

namespace {

using vsctest::WaitFor;

// A datagram socket standing in for the manager's notification socket:
// "/path" or "@name" (abstract), as NOTIFY_SOCKET names it.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& address) : address_(address) {
    fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    std::memcpy(name.sun_path, address.data(), address.size());
    if (address[0] == '@') name.sun_path[0] = '\0';
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    const int on = 1;
    ok_ = fd_ && bind(fd_.get(), reinterpret_cast<sockaddr*>(&name), length) == 0 &&
          setsockopt(fd_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
  }
  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }

  // The next notification within |timeoutMs|, "" when none came; |sender|
  // gets the pid that sent it.
  std::string Next(int timeoutMs, pid_t* sender = nullptr) {
    pollfd wait{fd_.get(), POLLIN, 0};
    if (poll(&wait, 1, timeoutMs) != 1) return "";
    char data[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec part{data, sizeof data};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(fd_.get(), &message, 0);
    if (got < 0) return "";
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && sender != nullptr) {
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        *sender = credentials.pid;
      }
    }
    return std::string(data, static_cast<size_t>(got));
  }
  // Reads notifications until one holds |text| (returned) or |timeoutMs|
  // passed (""). Every one read is kept in seen().
  std::string WaitFor(const std::string& text, int timeoutMs, pid_t* sender = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      const std::string notice = Next(static_cast<int>(left.count()), sender);
      if (notice.empty()) continue;
      seen_.push_back(notice);
      if (notice.find(text) != std::string::npos) return notice;
    }
  }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  std::string address_;
  TqFd fd_;
  bool ok_ = false;
  std::vector<std::string> seen_;
};

// Starts "ods-host --foreground" in a process group of its own as systemd
// starts a socket-activated service: |listener| on descriptor 3 (-1: none
// passed), LISTEN_PID set by the child to its own pid, LISTEN_FDS=1, and
// NOTIFY_SOCKET=|notify| (empty: not set). Standard error goes to
// |stderrFd|.
pid_t StartHost(int listener, const std::string& notify, int stderrFd, bool detach = false) {
  // Everything the child needs is made before fork: it only fills in its pid.
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    if (variable.compare(0, 7, "LISTEN_") == 0 || variable.compare(0, 14, "NOTIFY_SOCKET=") == 0) {
      continue;
    }
    variables.push_back(variable);
  }
  if (listener >= 0) variables.push_back("LISTEN_FDS=1");
  if (!notify.empty()) variables.push_back("NOTIFY_SOCKET=" + notify);
  char listenPid[32] = "LISTEN_PID=";
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(&variable[0]);
  if (listener >= 0) envp.push_back(listenPid);
  envp.push_back(nullptr);
  const std::string program = vsctest::HostProgram();
  char name[] = "ods-host";
  char foreground[] = "--foreground";
  char detached[] = "--detach";
  char* argv[] = {name, detach ? detached : foreground, nullptr};

  const pid_t child = fork();
  if (child != 0) {
    if (child > 0) setpgid(child, child);
    return child;
  }
  setpgid(0, 0);
  if (stderrFd >= 0) dup2(stderrFd, STDERR_FILENO);
  if (listener >= 0) {
    if (listener != 3 && dup2(listener, 3) != 3) _exit(126);
    fcntl(3, F_SETFD, 0);  // kept across exec, as systemd passes it
    char digits[24];
    int count = 0;
    for (pid_t pid = getpid(); pid > 0; pid /= 10)
      digits[count++] = static_cast<char>('0' + pid % 10);
    char* at = listenPid + std::strlen(listenPid);
    while (count > 0) *at++ = digits[--count];
    *at = '\0';
  }
  execve(program.c_str(), argv, envp.data());
  _exit(127);
}

// Waits up to |timeoutMs| for |child| to exit and returns its wait status;
// kills its group and returns -1 when it did not.
int WaitExit(pid_t child, int timeoutMs) {
  int status = -1;
  if (WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, timeoutMs)) return status;
  kill(-child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

// Whether some process holds the root's host lock.
bool HostLockHeld(const std::string& root) {
  TqFd lock(open((root + "/run/ods-host.lock").c_str(), O_RDWR | O_CLOEXEC));
  if (!lock) return false;
  return flock(lock.get(), LOCK_EX | LOCK_NB) != 0;  // released again with the descriptor
}

class SystemdTest : public ::testing::Test {
 protected:
  SystemdTest()
      : root_(
            "[VirtualServer]\nnMaxExponentialBackOffDelayHrs = 0\n"
            "[TestService]\nnRecordEnvironment = 1\n") {}
  ~SystemdTest() override {
    for (pid_t host : hosts_) {
      if (waitpid(host, nullptr, WNOHANG) == 0) {
        kill(-host, SIGKILL);
        waitpid(host, nullptr, 0);
      }
    }
  }
  // Makes the listening socket at the root's host socket path, as the
  // socket unit does.
  TqFd Listen() {
    TqFd listener;
    CUxError error = TqSocket::Listen(TQOnDemandSvcClient::HostSocketPath(), 128, listener);
    EXPECT_FALSE(error.IsError()) << error.AsString();
    return listener;
  }
  pid_t Start(int listener, const std::string& notify) {
    TqFd err(open((root_.Path() + "/host.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                  0600));
    const pid_t host = StartHost(listener, notify, err.get());
    if (host > 0) hosts_.push_back(host);
    return host;
  }
  pid_t StartJob(const std::vector<std::string>& arguments, int* output) {
    return vsctest::Spawn(vsctest::TestJob(), arguments, output);
  }

  vsctest::E2ERoot root_;
  std::vector<pid_t> hosts_;
};

TEST_F(SystemdTest, SocketActivatedHostServesJobsAndReportsToTheManager) {
  NotifySocket notify(root_.Path() + "/notify.sock");
  ASSERT_TRUE(notify.ok());
  TqFd listener = Listen();
  ASSERT_TRUE(listener);

  // A job that comes before any host finds the socket: it waits in the
  // backlog and launches no host of its own.
  int queuedOut = -1;
  const pid_t queued = StartJob(
      {"--job", "41", "--app", "4:2", "--vm", "esx-07", "queued", "g-41", "domain"}, &queuedOut);
  EXPECT_EQ(vsctest::ReadLine(queuedOut, 1000), "");
  EXPECT_EQ(root_.HostPid(), 0);
  EXPECT_FALSE(HostLockHeld(root_.Path()));

  const pid_t host = Start(listener.get(), notify.address());
  ASSERT_GT(host, 0);
  pid_t sender = 0;
  const std::string ready = notify.WaitFor("READY=1", 20000, &sender);
  ASSERT_NE(ready, "") << root_.ReadFile("host.err") << root_.Log();
  EXPECT_EQ(ready.compare(0, 15, "READY=1\nSTATUS="), 0) << ready;
  EXPECT_EQ(sender, host);  // from the main process (NotifyAccess=main)
  EXPECT_EQ(root_.HostPid(), host);
  EXPECT_EQ(vsctest::ReadLine(queuedOut, 20000), "ready\n");
  close(queuedOut);

  // A job after READY=1 is served at once: it registers, unregisters with
  // its VM left, and the VM is cleaned.
  int out = -1;
  const pid_t job = StartJob({"--job", "42", "--app", "4:2", "--vm", "esx-07", "later", "g-42",
                              "domain", "--unregister-process", "--exit"},
                             &out);
  EXPECT_EQ(vsctest::ReadLine(out, 20000), "ready\n");
  close(out);
  const int jobStatus = vsctest::WaitExit(job);
  EXPECT_TRUE(WIFEXITED(jobStatus) && WEXITSTATUS(jobStatus) == 0) << jobStatus;
  ASSERT_TRUE(root_.WaitForCleaned(1, 10000)) << root_.Log();
  EXPECT_EQ(root_.Cleaned(), std::vector<std::string>{"esx-07|later|g-42|42|domain"});

  // The status line says what the service tracks: the queued job, still
  // registered with its VM.
  const std::string status = notify.WaitFor("VSCLEANUP: 1 processes, 1 VMs tracked", 15000);
  EXPECT_EQ(status.compare(0, 7, "STATUS="), 0) << status;

  // The queued job dies: the service cleans its VM.
  kill(queued, SIGKILL);
  vsctest::WaitExit(queued);
  ASSERT_TRUE(root_.WaitForCleaned(2, 15000)) << root_.Log();
  EXPECT_EQ(root_.Cleaned()[1], "esx-07|queued|g-41|41|domain");

  // The variables that passed the socket are gone from the host's own
  // environment, which whatever it loads or starts sees.
  TQOnDemandSvcClient client;
  CTqNetwork session;
  ASSERT_FALSE(vsctest::ConnectService("TESTSVC", client, session).IsError());
  EXPECT_TRUE(WaitFor([&] { return root_.CountEvents("environment") == 1; }, 5000));
  EXPECT_EQ(root_.CountEvents("environment "), 0u) << root_.ReadFile("log/testservice.events");
  session.Disconnect(5);

  kill(host, SIGTERM);
  EXPECT_NE(notify.WaitFor("STOPPING=1", 20000), "");
  const int status15 = WaitExit(host, 20000);
  EXPECT_TRUE(WIFEXITED(status15) && WEXITSTATUS(status15) == 0) << status15;
  EXPECT_NE(root_.Log().find("(socket from systemd)"), std::string::npos);
  // The socket belongs to the socket unit: it stays, still listening, so
  // the next connection starts the service again.
  struct stat info {};
  ASSERT_EQ(stat(TQOnDemandSvcClient::HostSocketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  TqFd again;
  EXPECT_FALSE(TqSocket::Connect(TQOnDemandSvcClient::HostSocketPath(), again).IsError());
}

TEST_F(SystemdTest, ReadyAfterListeningStatusWhileRunningStoppingOnSigterm) {
  struct Case {
    const char* what;
    std::string notify;
    bool passSocket;
  } cases[] = {
      {"abstract notify socket, passed listener", "@vsc-notify-" + std::to_string(getpid()), true},
      {"notify socket path, own listener", root_.Path() + "/notify.sock", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NotifySocket notify(c.notify);
    ASSERT_TRUE(notify.ok());
    TqFd listener;
    if (c.passSocket) listener = Listen();
    const pid_t host = Start(c.passSocket ? listener.get() : -1, notify.address());
    ASSERT_GT(host, 0);
    const std::string ready = notify.WaitFor("READY=1", 20000);
    ASSERT_EQ(ready, "READY=1\nSTATUS=0 connections") << root_.ReadFile("host.err");
    // Ready means listening: a client is answered at once.
    TQOnDemandSvcClient client;
    CTqNetwork session;
    ASSERT_FALSE(vsctest::ConnectService("TESTSVC", client, session).IsError());
    // Every few seconds a status line names the running service.
    const std::string status = notify.WaitFor("STATUS=1 connections; TESTSVC", 15000);
    EXPECT_NE(status, "") << testing::PrintToString(notify.seen());
    EXPECT_EQ(status.find("READY=1"), std::string::npos);

    kill(host, SIGTERM);
    EXPECT_EQ(notify.WaitFor("STOPPING=1", 20000), "STOPPING=1");
    const int status15 = WaitExit(host, 20000);
    EXPECT_TRUE(WIFEXITED(status15) && WEXITSTATUS(status15) == 0) << status15;
    EXPECT_EQ(root_.Events().back(), "cleanup");
    EXPECT_EQ(notify.Next(200), "");  // nothing after STOPPING=1
    // Only a socket of the host's own making is removed with it.
    struct stat info {};
    EXPECT_EQ(stat(TQOnDemandSvcClient::HostSocketPath().c_str(), &info) == 0, c.passSocket);
    unlink(TQOnDemandSvcClient::HostSocketPath().c_str());
  }
}

// A host on a socket of its own stops once nobody can reach it through that
// socket: removed, or replaced by another listener (the socket unit, started
// while an on-demand host ran, binds its own at the same path). A manager
// that cannot be told (NOTIFY_SOCKET names nothing) changes nothing, and the
// new listener's socket file outlives the old host.
TEST_F(SystemdTest, HostWhoseSocketIsGoneStopsAndLeavesAReplacementInPlace) {
  struct Case {
    const char* what;
    bool unreachableManager;
    bool replace;
  } cases[] = {
      {"removed, manager unreachable", true, false},
      {"replaced, no manager", false, true},
      {"replaced, manager unreachable", true, true},
  };
  const std::string path = TQOnDemandSvcClient::HostSocketPath();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t host = Start(-1, c.unreachableManager ? root_.Path() + "/nobody.sock" : "");
    ASSERT_GT(host, 0);
    ASSERT_TRUE(WaitFor([&] { return root_.HostPid() == host; }, 20000))
        << root_.ReadFile("host.err");
    unlink(path.c_str());
    TqFd replacement;
    if (c.replace) {
      ASSERT_FALSE(TqSocket::Listen(path, 16, replacement).IsError());
    }
    const int status = WaitExit(host, 20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (c.replace) {
      TqFd peer;
      EXPECT_FALSE(TqSocket::Connect(path, peer).IsError()) << "the new socket file is gone";
      unlink(path.c_str());
    }
  }
}

// A manager that stops reading its notification socket must not keep the
// host from starting or from stopping: a notification that cannot be
// delivered in a short while is dropped.
TEST_F(SystemdTest, ManagerThatStopsReadingDoesNotHoldTheHost) {
  NotifySocket notify(root_.Path() + "/notify.sock");
  ASSERT_TRUE(notify.ok());
  // Fill the manager's queue, as a manager that no longer reads leaves it.
  TqFd sender(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, notify.address().data(), notify.address().size());
  int queued = 0;
  while (queued < 100000 && sendto(sender.get(), "X=1", 3, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&address), sizeof address) == 3) {
    ++queued;
  }
  ASSERT_EQ(errno, EAGAIN);

  const pid_t host = Start(-1, notify.address());
  ASSERT_GT(host, 0);
  ASSERT_TRUE(WaitFor([&] { return root_.HostPid() == host; }, 20000))
      << root_.ReadFile("host.err");
  TQOnDemandSvcClient client;
  CTqNetwork session;
  ASSERT_FALSE(vsctest::ConnectService("TESTSVC", client, session).IsError());
  session.Disconnect(5);
  // Past a status report or two, SIGTERM still stops it.
  usleep(6 * 1000 * 1000);
  kill(host, SIGTERM);
  const int status = WaitExit(host, 20000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(root_.Events().back(), "cleanup");
}

TEST_F(SystemdTest, SecondHostOfTheSameRootExitsThreeAndLeavesTheFirstAlone) {
  TQOnDemandSvcClient client;
  CTqNetwork session;
  ASSERT_FALSE(vsctest::ConnectService("TESTSVC", client, session).IsError());
  const pid_t first = root_.HostPid();
  ASSERT_GT(first, 0);
  struct stat before {};
  ASSERT_EQ(stat(TQOnDemandSvcClient::HostSocketPath().c_str(), &before), 0);

  // Started by hand, started by systemd with a socket of its own (one that
  // does not replace the running host's), and detached, where the host that
  // gives up has no standard error of its own any more and the process that
  // waited for it says why.
  enum Mode { kPlain, kPassedSocket, kDetached };
  for (const Mode mode : {kPlain, kPassedSocket, kDetached}) {
    SCOPED_TRACE(mode == kPlain          ? "plain"
                 : mode == kPassedSocket ? "with a passed socket"
                                         : "--detach");
    TqFd listener;
    if (mode == kPassedSocket) {
      ASSERT_FALSE(TqSocket::Listen(root_.Path() + "/run/other.sock", 16, listener).IsError());
    }
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    NotifySocket notify(root_.Path() + "/notify.sock");
    const pid_t second = StartHost(mode == kPassedSocket ? listener.get() : -1, notify.address(),
                                   err[1], mode == kDetached);
    close(err[1]);
    ASSERT_GT(second, 0);
    hosts_.push_back(second);
    const int status = WaitExit(second, 20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    std::string said;
    char buffer[512];
    for (ssize_t got; (got = read(err[0], buffer, sizeof buffer)) > 0;) said.append(buffer, got);
    close(err[0]);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.compare(0, 10, "ods-host: "), 0) << said;
    EXPECT_NE(said.find("another host already serves " + root_.Path() + "/run"), std::string::npos)
        << said;
    EXPECT_EQ(notify.Next(100), "");  // it never said it was ready
    unlink(notify.address().c_str());

    // The first host goes on as before, on the same socket.
    EXPECT_EQ(root_.HostPid(), first);
    EXPECT_EQ(kill(first, 0), 0);
    struct stat after {};
    ASSERT_EQ(stat(TQOnDemandSvcClient::HostSocketPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    TQOnDemandSvcClient another;
    CTqNetwork fresh;
    ASSERT_FALSE(vsctest::ConnectService("TESTSVC", another, fresh).IsError());
  }
  EXPECT_EQ(root_.CountEvents("initialize "), 1u);
  EXPECT_TRUE(root_.StopHost(SIGTERM));
}

}  // namespace
