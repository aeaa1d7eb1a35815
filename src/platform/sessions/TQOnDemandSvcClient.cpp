#include "platform/sessions/TQOnDemandSvcClient.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/base/TqClock.h"
#include "platform/base/TqUsers.h"
#include "platform/log/EvDebug.h"
#include "platform/sessions/TqSocket.h"
#include "platform/settings/TQPlatformInfo.h"
#include "platform/settings/TqPaths.h"
#include "platform/settings/TqTrustedFile.h"

extern char** environ;

#ifndef TQ_DEFAULT_HOST_PATH
#define TQ_DEFAULT_HOST_PATH "/usr/libexec/tqagent/ods-host"
#endif
#ifndef TQ_HOST_FROM_LIBRARIES
#define TQ_HOST_FROM_LIBRARIES "../libexec/tqagent/ods-host"
#endif

namespace {

constexpr int kControlTimeoutSeconds = 60;
// How often a submit looks again for a host that went away under it.
constexpr int kGoneHostRetries = 5;
constexpr int64_t kDefaultLaunchSeconds = 15;
// A host exits with this when another host of the same root runs already.
constexpr int kHostAlreadyRunning = 3;
constexpr char kHostPathVariable[] =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr char kConnectOrLaunch[] = "CUxError TQOnDemandSvcClient::ConnectOrLaunch(CTqNetwork&)";
constexpr char kLaunch[] = "CUxError TQOnDemandSvcClient::Launch()";
constexpr char kFindRunning[] =
    "CUxError TQOnDemandSvcClient::FindRunning(RKSession::LaunchOnDemandServiceReq&, "
    "RKSession::LaunchOnDemandServiceDetails&)";
constexpr char kAttach[] =
    "CUxError TQOnDemandSvcClient::Attach(RKSession::LaunchOnDemandServiceDetails&, CTqNetwork&)";

// How long a launched host may take to listen (setting [OnDemand]
// nLaunchTimeoutSecs), in seconds.
int64_t LaunchSeconds(TQPlatformInfo& settings) {
  int64_t seconds = kDefaultLaunchSeconds;
  settings.getNumber("OnDemand", "nLaunchTimeoutSecs", seconds);
  return std::max<int64_t>(seconds, 1);
}

bool NobodyListens(const CUxError& error) {
  return error.ErrNo() == ENOENT || error.ErrNo() == ECONNREFUSED;
}

void PauseMs(int milliseconds) {
  timespec pause{0, milliseconds * 1000000L};
  nanosleep(&pause, nullptr);
}

// Logs a refusal as the one line that says what is wrong, and passes the
// error on.
CUxError LogRefusal(const char* function, const CUxError& error) {
  if (TqTrustedFile::IsRefusal(error) || error.ErrNo() == EACCES) {
    EvDebug().Error(function, "%s", error.Message().c_str());
  }
  return error;
}

// [OnDemand] bSystemOnly: whether a caller that is not root may only use
// the system instance, never start a host of its own.
bool SystemOnly() {
  int64_t value = 0;
  return TQPlatformInfo().getNumber("OnDemand", "bSystemOnly", value) != 0 && value != 0;
}

// Why a caller may not start a host for itself: [OnDemand] bSystemOnly.
CUxError SystemOnlyRefusal() {
  const std::string socket = TqPaths::SystemRunDir() + "/ods-host.sock";
  return FXErrorUtil::ErrorErrNo(
      FX_CODE_LOCATION, ESRCH,
      "no system instance of the service host listens on %s, and [OnDemand] bSystemOnly keeps "
      "%s from starting a host of its own (start it as root: systemctl start ods-host.socket)",
      socket.c_str(), TqTrustedFile::DescribeUser(geteuid()).c_str());
}

// The folder of the socket |path|.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The refusal of a caller whom a host's folder or socket keeps out: it is
// not (yet) a member of the group the host serves. The group is the one of
// [Host] sAllowedGroup, else the folder's.
CUxError PermissionDenied(const std::string& path) {
  std::string group;
  TqPaths::AllowedGroup(&group);
  if (group.empty()) {
    // No group is configured: the folder's, when it is shared with one.
    struct stat info {};
    if (stat(FolderOf(path).c_str(), &info) == 0 && (info.st_mode & 0010) != 0 &&
        info.st_gid != 0) {
      group = TqUsers::GroupNameOrId(info.st_gid);
    }
  }
  if (group.empty()) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EACCES,
                                   "permission denied: the host on %s serves no group (set [Host] "
                                   "sAllowedGroup to let other users' jobs use it)",
                                   path.c_str());
  }
  const std::string user = TqUsers::UserNameOrId(geteuid());
  return FXErrorUtil::ErrorErrNo(
      FX_CODE_LOCATION, EACCES,
      "permission denied: add %s to group %s (the host on %s serves that group's members; a "
      "member's login session that began before it joined does not have the group yet)",
      user.c_str(), group.c_str(), path.c_str());
}

// Connects to the host socket at |path| and makes sure that whoever listens
// there is this user or root (root alone with |rootOnly|): another user's
// listener gets nothing sent and the connection is closed at once. On
// success |connection| holds it. A socket or folder this caller may not
// enter gives EACCES with the line saying whom to ask.
CUxError ConnectToHost(const std::string& path, CTqNetwork& connection, bool rootOnly = false) {
  // Taken before the socket exists: a fork by another thread from now on
  // may give its child the socket.
  const uint64_t forkMark = CTqNetwork::ForkMark();
  TqFd connected;
  CUxError error = TqSocket::Connect(path, connected);
  if (error.IsError()) return error.ErrNo() == EACCES ? PermissionDenied(path) : error;
  TqPeer listener;
  if (!TqSocket::Peer(connected.get(), listener)) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot learn who listens on %s",
                                   path.c_str());
  }
  if ((listener.uid != geteuid() || rootOnly) && listener.uid != 0) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    return FXErrorUtil::ErrorErrNo(
        FX_CODE_LOCATION, EPERM,
        "refusing the host listening on %s: it runs as %s (pid %d), not as this process's %s "
        "or root; nothing was sent (run folder %s)",
        path.c_str(), TqTrustedFile::DescribeUser(listener.uid).c_str(),
        static_cast<int>(listener.pid), TqTrustedFile::DescribeUser(geteuid()).c_str(),
        folder.c_str());
  }
  connection.Adopt(std::move(connected), forkMark);
  return CUxError::Success();
}

// Holds an exclusive flock on a file while it lives.
class LaunchLock {
 public:
  CUxError Take(const std::string& path, int64_t deadlineMs) {
    fd_.reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_)
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot open %s", path.c_str());
    while (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot lock %s", path.c_str());
      }
      if (TqMonotonicMs() > deadlineMs) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ETIMEDOUT,
                                       "another client holds %s too long", path.c_str());
      }
      PauseMs(5);
    }
    return CUxError::Success();
  }

 private:
  TqFd fd_;
};

bool IsSanitizerOptions(const std::string& name) {
#ifdef TQ_PASS_SANITIZER_OPTIONS
  // Sanitizer builds only: their reports of the host must reach the same
  // place as everybody else's.
  static const char* const kNames[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                       "TSAN_OPTIONS", "MSAN_OPTIONS"};
  for (const char* known : kNames) {
    if (name == known) return true;
  }
#else
  (void)name;
#endif
  return false;
}

// The environment a launched host gets: a fixed PATH and only what chooses
// its platform root, locale and time zone, and the user's folders. Nothing
// else of the job that happens to launch it. A detached host works from
// "/", so a root given relative to the job's folder is passed as the
// absolute path it names here; |ok| is false when that folder cannot be
// told.
std::vector<std::string> HostEnvironment(bool& ok) {
  ok = true;
  std::vector<std::string> variables{kHostPathVariable};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    const std::string name = text.substr(0, equals);
    if (name == "AGENT_ROOT" && equals + 1 < text.size() && text[equals + 1] != '/') {
      std::vector<char> folder(4096);
      while (getcwd(folder.data(), folder.size()) == nullptr) {
        if (errno != ERANGE) {
          ok = false;
          return variables;
        }
        folder.resize(folder.size() * 2);
      }
      variables.push_back("AGENT_ROOT=" + CUxPath::Append(folder.data(), text.substr(equals + 1)));
    } else if (name == "AGENT_ROOT" || name == "LANG" || name == "TZ" ||
               name == "XDG_RUNTIME_DIR" || name == "HOME" || name.compare(0, 3, "LC_") == 0 ||
               IsSanitizerOptions(name)) {
      variables.push_back(text);
    }
  }
  return variables;
}

// A duplicate of |fd| numbered 3 or more (CLOEXEC), so that setting up the
// standard descriptors in a child cannot overwrite it.
TqFd AboveStandard(TqFd fd) {
  if (!fd || fd.get() > STDERR_FILENO) return fd;
  return TqFd(fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

// What the child between fork and exec needs, prepared before the fork.
struct LaunchPlan {
  int program = -1;    // the checked host program (O_PATH, CLOEXEC)
  int devNull = -1;    // for the standard descriptors (CLOEXEC)
  int failure = -1;    // write end for exec's errno (CLOEXEC)
  int closeLimit = 0;  // descriptors to close when close_range is missing
  char** argv = nullptr;
  char** envp = nullptr;
};

// Closes the descriptors [low, high] (high < 0: all from low on).
void CloseRange(int low, int high, int limit) {
  if (high >= 0 && high < low) return;
  if (close_range(static_cast<unsigned>(low), high < 0 ? ~0U : static_cast<unsigned>(high), 0) ==
      0) {
    return;
  }
  const int last = high < 0 ? limit - 1 : high;
  for (int fd = low; fd <= last; ++fd) close(fd);
}

// Runs in the child of fork() until exec: async-signal-safe calls only, as
// the launching process may have other threads. The host starts with
// default signal dispositions and an empty mask, in a session of its own,
// with /dev/null as its standard descriptors and no other descriptor.
[[noreturn]] void RunLaunchedChild(const LaunchPlan& plan) {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    if (signalNumber != SIGKILL && signalNumber != SIGSTOP)
      sigaction(signalNumber, &standard, nullptr);
  }
  setsid();
  dup2(plan.devNull, STDIN_FILENO);
  dup2(plan.devNull, STDOUT_FILENO);
  dup2(plan.devNull, STDERR_FILENO);
  // Everything above 2 goes but the program and the failure pipe, which
  // are CLOEXEC and close with the exec.
  const int low = plan.program < plan.failure ? plan.program : plan.failure;
  const int high = plan.program < plan.failure ? plan.failure : plan.program;
  CloseRange(STDERR_FILENO + 1, low - 1, plan.closeLimit);
  CloseRange(low + 1, high - 1, plan.closeLimit);
  CloseRange(high + 1, -1, plan.closeLimit);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  fexecve(plan.program, plan.argv, plan.envp);
  const int why = errno;
  (void)!write(plan.failure, &why, sizeof why);
  _exit(127);
}

template <typename Reply>
CUxError Exchange(CTqNetwork& connection, RKMessageBase& request, Reply& reply, int timeout) {
  bool lost = false;
  CUxError error = connection.SendXMLMessage(request, 0, timeout, lost);
  if (error.IsError()) return error;
  RKMessageBase* received = nullptr;
  error = connection.ReceiveXMLMessage(nullptr, received, nullptr, 0, timeout, lost);
  std::unique_ptr<RKMessageBase> owned(received);
  if (error.IsError()) return error;
  if (owned->getTagID() != Reply::kTagId) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADMSG, "host answered with %s",
                                   owned->getTagName().c_str());
  }
  static_cast<RKMessageBase&>(reply) = std::move(*owned);
  return CUxError::Success();
}

}  // namespace

TQOnDemandSvcClient::TQOnDemandSvcClient() = default;
TQOnDemandSvcClient::~TQOnDemandSvcClient() = default;

std::string TQOnDemandSvcClient::HostSocketPath() { return TqPaths::RunDir() + "/ods-host.sock"; }

CUxError TQOnDemandSvcClient::Launch(bool& anotherServes) {
  anotherServes = false;
  TQPlatformInfo settings;
  // The setting, else the host installed beside these libraries, else the
  // configured installation path.
  std::string host;
  if (settings.getString("OnDemand", "sHostPath", host) == 0 || host.empty()) {
    host = CUxPath::Append(TQPI_Base::getHomeDirectory(), TQ_HOST_FROM_LIBRARIES);
    if (access(host.c_str(), X_OK) != 0) host = TQ_DEFAULT_HOST_PATH;
  }
  if (host.empty() || host[0] != '/') {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOENT,
                                   "host program %s is not an absolute path "
                                   "(setting [OnDemand] sHostPath)",
                                   host.c_str());
  }
  // The program is opened once and checked on the descriptor, and that very
  // descriptor is executed: what was checked is what runs.
  TqFd program;
  CUxError error = TqTrustedFile::Open(host, TqTrustedFile::Kind::kShared, program, nullptr,
                                       TqTrustedFile::Access::kExecute);
  if (TqTrustedFile::IsRefusal(error)) {
    return LogRefusal(kLaunch,
                      FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EPERM, "host program refused: %s",
                                              error.Message().c_str()));
  }
  if (error.IsError()) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, error.ErrNo(),
                                   "host program %s cannot be used (setting [OnDemand] "
                                   "sHostPath): %s",
                                   host.c_str(), error.Message().c_str());
  }
  const int64_t seconds = LaunchSeconds(settings);
  const int64_t deadline = TqMonotonicMs() + seconds * 1000;

  program = AboveStandard(std::move(program));
  TqFd devNull = AboveStandard(TqFd(open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY)));
  int pipeEnds[2];
  if (!program || !devNull || pipe2(pipeEnds, O_CLOEXEC) != 0) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot prepare to start %s",
                                   host.c_str());
  }
  TqFd failureRead(pipeEnds[0]);
  TqFd failureWrite = AboveStandard(TqFd(pipeEnds[1]));
  if (!failureWrite) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot prepare to start %s",
                                   host.c_str());
  }
  bool environmentOk = false;
  std::vector<std::string> environment = HostEnvironment(environmentOk);
  if (!environmentOk) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno,
                                   "cannot tell the folder the relative AGENT_ROOT %s lies in",
                                   TqPaths::Root().c_str());
  }
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(&variable[0]);
  envp.push_back(nullptr);
  char name[] = "ods-host";
  char detach[] = "--detach";
  char* argv[] = {name, detach, nullptr};
  LaunchPlan plan;
  plan.program = program.get();
  plan.devNull = devNull.get();
  plan.failure = failureWrite.get();
  rlimit files{};
  plan.closeLimit = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                        ? static_cast<int>(files.rlim_cur)
                        : 65536;
  plan.argv = argv;
  plan.envp = envp.data();

  // No signal handler of this process may run in the child before exec.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t child = fork();
  if (child == 0) RunLaunchedChild(plan);
  const int forkErrno = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  failureWrite.reset();
  if (child < 0) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, forkErrno, "cannot start %s", host.c_str());
  }
  int execErrno = 0;
  ssize_t got;
  do {
    got = read(failureRead.get(), &execErrno, sizeof execErrno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof execErrno)) {
    int status = 0;
    waitpid(child, &status, 0);
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, execErrno, "cannot start %s", host.c_str());
  }
  // The launched program returns once the detached host listens.
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      if (WIFEXITED(status) &&
          (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kHostAlreadyRunning)) {
        anotherServes = WEXITSTATUS(status) == kHostAlreadyRunning;
        return CUxError::Success();
      }
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EIO,
                                     "%s failed to start (status %d); see the platform log",
                                     host.c_str(), status);
    }
    if (done < 0 && errno == ECHILD) return CUxError::Success();  // reaped by someone else
    if (TqMonotonicMs() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ETIMEDOUT, "%s did not get ready in %lld s",
                                     host.c_str(), static_cast<long long>(seconds));
    }
    PauseMs(2);
  }
}

CUxError TQOnDemandSvcClient::ConnectSystem(CTqNetwork& connection, bool& found) {
  found = false;
  const std::string dir = TqPaths::SystemRunDir();
  CUxError error = TqPaths::CheckRunDir(dir);
  if (error.IsError() && error.ErrNo() == ENOENT) return error;
  found = true;
  if (error.IsError()) return error;
  error = ConnectToHost(dir + "/ods-host.sock", connection, true);
  // A socket file nobody listens on is no system instance: the machine has
  // none running now.
  if (error.IsError() && NobodyListens(error)) found = false;
  return error;
}

CUxError TQOnDemandSvcClient::ConnectOrLaunch(CTqNetwork& connection) {
  // A user's own platform root comes second to the machine's system
  // instance, whose host can reach the hypervisors: a host of the user's
  // own is only started when there is none.
  if (!TqPaths::RunDirIsSystem()) {
    bool found = false;
    CUxError error = ConnectSystem(connection, found);
    if (found) return LogRefusal(kConnectOrLaunch, error);
    if (SystemOnly()) return LogRefusal(kConnectOrLaunch, SystemOnlyRefusal());
  }
  const std::string path = HostSocketPath();
  // Nothing is sent to a socket in a folder others could have planted it in.
  CUxError error = TqPaths::CheckRunDir();
  if (error.IsError() && error.ErrNo() != ENOENT) return LogRefusal(kConnectOrLaunch, error);
  if (!error.IsError()) {
    error = ConnectToHost(path, connection);
    if (!error.IsError() || !NobodyListens(error)) return LogRefusal(kConnectOrLaunch, error);
    // The run folder of another user (root's, in a shared platform root)
    // gets its host from that user only.
    struct stat info {};
    if (geteuid() != 0 && lstat(TqPaths::RunDir().c_str(), &info) == 0 &&
        info.st_uid != geteuid()) {
      if (SystemOnly()) return LogRefusal(kConnectOrLaunch, SystemOnlyRefusal());
      return LogRefusal(
          kConnectOrLaunch,
          FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ESRCH,
                                  "no host listens on %s, and its folder belongs "
                                  "to %s, who alone can start one",
                                  path.c_str(), TqTrustedFile::DescribeUser(info.st_uid).c_str()));
    }
  }
  if (geteuid() != 0 && TqPaths::RunDirIsSystem() && SystemOnly()) {
    return LogRefusal(kConnectOrLaunch, SystemOnlyRefusal());
  }

  // Only the system instance's folder may be shared with the allowed group.
  CUxError made = TqPaths::EnsurePrivateDir(
      TqPaths::RunDir(), 0700, true,
      TqPaths::RunDirIsSystem() ? TqPaths::AllowedGroup() : TqUsers::kNoGroup);
  if (made.IsError()) return made;
  error = TqPaths::CheckRunDir();
  if (error.IsError()) return LogRefusal(kConnectOrLaunch, error);
  const int64_t deadline = TqMonotonicMs() + 60 * 1000;
  LaunchLock lock;
  error = lock.Take(TqPaths::RunDir() + "/launch.lock", deadline);
  if (error.IsError()) return error;
  error = ConnectToHost(path, connection);  // someone may have launched it meanwhile
  if (!error.IsError() || !NobodyListens(error)) return LogRefusal(kConnectOrLaunch, error);
  bool anotherServes = false;
  error = Launch(anotherServes);
  if (error.IsError()) return error;
  // A host that finds another one holding the root exits at once. That one
  // is starting, and listens in a moment, or stopping, its socket already
  // gone: then a new host is launched again, now and then, until one
  // serves the root.
  TQPlatformInfo settings;
  const int64_t connectDeadline =
      TqMonotonicMs() + std::max<int64_t>(5, LaunchSeconds(settings)) * 1000;
  int relaunchPauseMs = 20;
  int64_t nextLaunch = TqMonotonicMs() + relaunchPauseMs;
  for (;;) {
    error = ConnectToHost(path, connection);
    if (!error.IsError() || !NobodyListens(error) || TqMonotonicMs() > connectDeadline)
      return LogRefusal(kConnectOrLaunch, error);
    if (anotherServes && TqMonotonicMs() >= nextLaunch) {
      error = Launch(anotherServes);
      if (error.IsError()) return error;
      relaunchPauseMs = std::min(relaunchPauseMs * 2, 500);
      nextLaunch = TqMonotonicMs() + relaunchPauseMs;
      continue;
    }
    PauseMs(5);
  }
}

CUxError TQOnDemandSvcClient::FindRunning(RKSession::LaunchOnDemandServiceReq& request,
                                          RKSession::LaunchOnDemandServiceDetails& details) {
  std::string path = HostSocketPath();
  // The same checks as before a launch: nothing goes to a socket others
  // could have planted, or to a listener of another user; the system
  // instance comes first.
  CTqNetwork connection;
  bool found = false;
  CUxError error;
  if (!TqPaths::RunDirIsSystem()) {
    error = ConnectSystem(connection, found);
    if (found && error.IsError()) return LogRefusal(kFindRunning, error);
    if (found) path = TqPaths::SystemRunDir() + "/ods-host.sock";
  }
  if (!found) {
    error = TqPaths::CheckRunDir();
    if (!error.IsError()) error = ConnectToHost(path, connection);
  }
  if (error.IsError()) {
    if (!NobodyListens(error)) return LogRefusal(kFindRunning, error);
    const std::string where = TqPaths::RunDirIsSystem()
                                  ? TqPaths::RunDir()
                                  : TqPaths::SystemRunDir() + " or " + TqPaths::RunDir();
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ESRCH, "no host runs for %s", where.c_str());
  }
  control_.TakeOver(connection);
  details = RKSession::LaunchOnDemandServiceDetails();
  RKSetInt64(details, RKSession::LaunchOnDemandServiceDetails::kStatus, 0);
  RKSetString(details, RKSession::LaunchOnDemandServiceDetails::kServiceName,
              RKGetString(request, RKSession::LaunchOnDemandServiceReq::kServiceName));
  RKSetString(details, RKSession::LaunchOnDemandServiceDetails::kSocketPath, path);
  return CUxError::Success();
}

CUxError TQOnDemandSvcClient::SubmitTask(RKSession::LaunchOnDemandServiceReq& request,
                                         RKSession::LaunchOnDemandServiceDetails& details) {
  control_.Shutdown();
  if (!launchAllowed_) return FindRunning(request, details);
  // Ask to be attached at once; Attach then only takes the connection over.
  RKSession::LaunchOnDemandServiceReq sent(request);
  RKSetInt64(sent, RKSession::LaunchOnDemandServiceReq::kAttachNow, 1);
  CTqNetwork connection;
  CUxError error;
  // A host that dies while it still accepts (killed, its sockets being torn
  // down) drops the connection it took: that is a host that is gone, so
  // look again - a few times, then a new host is launched.
  for (int attempt = 0;; ++attempt) {
    error = ConnectOrLaunch(connection);
    if (error.IsError()) return error;
    error = Exchange(connection, sent, details, kControlTimeoutSeconds);
    if (!error.IsError()) break;
    const int why = error.ErrNo();
    const bool hostWentAway = why == ECONNRESET || why == EPIPE || why == EPROTO || why == ENOTCONN;
    if (!hostWentAway || attempt >= kGoneHostRetries) return error;
    PauseMs(20 * (attempt + 1));
  }
  if (RKGetInt64(details, RKSession::LaunchOnDemandServiceDetails::kStatus) != 0) {
    return FXErrorUtil::ErrorErrNo(
        FX_CODE_LOCATION, EIO, "host cannot run %s: %s",
        RKGetString(request, RKSession::LaunchOnDemandServiceReq::kServiceName).c_str(),
        RKGetString(details, RKSession::LaunchOnDemandServiceDetails::kErrorText).c_str());
  }
  control_.TakeOver(connection);
  return CUxError::Success();
}

CUxError TQOnDemandSvcClient::Attach(RKSession::LaunchOnDemandServiceDetails& details,
                                     CTqNetwork& session) {
  CTqNetwork connection;
  if (control_.IsAttached()) {
    connection.TakeOver(control_);
    if (RKGetInt64(details, RKSession::LaunchOnDemandServiceDetails::kAttached) != 0) {
      session.TakeOver(connection);
      return CUxError::Success();
    }
  } else {
    std::string path = RKGetString(details, RKSession::LaunchOnDemandServiceDetails::kSocketPath);
    if (path.empty()) path = HostSocketPath();
    CUxError error = ConnectToHost(path, connection);
    if (error.IsError()) return LogRefusal(kAttach, error);
  }
  RKSession::AttachOnDemandServiceReq request;
  RKSetString(request, RKSession::AttachOnDemandServiceReq::kServiceName,
              RKGetString(details, RKSession::LaunchOnDemandServiceDetails::kServiceName));
  RKSession::AttachOnDemandServiceResp answer;
  CUxError error = Exchange(connection, request, answer, kControlTimeoutSeconds);
  if (error.IsError()) return error;
  if (RKGetInt64(answer, RKSession::AttachOnDemandServiceResp::kStatus) != 0) {
    // The host refuses an attach only to a service it does not run.
    return FXErrorUtil::ErrorErrNo(
        FX_CODE_LOCATION, ESRCH, "cannot attach: %s",
        RKGetString(answer, RKSession::AttachOnDemandServiceResp::kErrorText).c_str());
  }
  session.TakeOver(connection);
  return CUxError::Success();
}
