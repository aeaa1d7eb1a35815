#include "platform/sessions/TQOnDemandSvcClient.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/base/TqClock.h"
#include "platform/sessions/TqSocket.h"
#include "platform/settings/TQPlatformInfo.h"
#include "platform/settings/TqPaths.h"

extern char** environ;

#ifndef TQ_DEFAULT_HOST_PATH
#define TQ_DEFAULT_HOST_PATH "/usr/libexec/tqagent/ods-host"
#endif
#ifndef TQ_HOST_FROM_LIBRARIES
#define TQ_HOST_FROM_LIBRARIES "../libexec/tqagent/ods-host"
#endif

namespace {

constexpr int kControlTimeoutSeconds = 60;
constexpr int64_t kDefaultLaunchSeconds = 15;
// A host exits with this when another host of the same root runs already.
constexpr int kHostAlreadyRunning = 3;

bool NobodyListens(const CUxError& error) {
  return error.ErrNo() == ENOENT || error.ErrNo() == ECONNREFUSED;
}

void PauseMs(int milliseconds) {
  timespec pause{0, milliseconds * 1000000L};
  nanosleep(&pause, nullptr);
}

// Holds an exclusive flock on a file while it lives.
class LaunchLock {
 public:
  CUxError Take(const std::string& path, int64_t deadlineMs) {
    fd_.reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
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

CUxError TQOnDemandSvcClient::Launch() {
  TQPlatformInfo settings;
  // The setting, else the host installed beside these libraries, else the
  // configured installation path.
  std::string host;
  if (settings.getString("OnDemand", "sHostPath", host) == 0 || host.empty()) {
    host = CUxPath::Append(TQPI_Base::getHomeDirectory(), TQ_HOST_FROM_LIBRARIES);
    if (access(host.c_str(), X_OK) != 0) host = TQ_DEFAULT_HOST_PATH;
  }
  if (host.empty() || host[0] != '/' || access(host.c_str(), X_OK) != 0) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOENT,
                                   "host program %s is not an executable absolute path "
                                   "(setting [OnDemand] sHostPath)",
                                   host.c_str());
  }
  int64_t seconds = kDefaultLaunchSeconds;
  settings.getNumber("OnDemand", "nLaunchTimeoutSecs", seconds);
  const int64_t deadline = TqMonotonicMs() + std::max<int64_t>(seconds, 1) * 1000;

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigaddset(&signals, SIGPIPE);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGCHLD);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char name[] = "ods-host";
  char detach[] = "--detach";
  char* argv[] = {name, detach, nullptr};
  pid_t child = 0;
  const int spawned = posix_spawn(&child, host.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, spawned, "cannot start %s", host.c_str());
  }
  // The launched program returns once the detached host listens.
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      if (WIFEXITED(status) &&
          (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kHostAlreadyRunning)) {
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

CUxError TQOnDemandSvcClient::ConnectOrLaunch(TqFd& fd) {
  const std::string path = HostSocketPath();
  CUxError error = TqSocket::Connect(path, fd);
  if (!error.IsError() || !NobodyListens(error)) return error;

  CUxError made = TqPaths::EnsurePrivateDir(TqPaths::RunDir(), 0700, true);
  if (made.IsError()) return made;
  const int64_t deadline = TqMonotonicMs() + 60 * 1000;
  LaunchLock lock;
  error = lock.Take(TqPaths::RunDir() + "/launch.lock", deadline);
  if (error.IsError()) return error;
  error = TqSocket::Connect(path, fd);  // someone may have launched it meanwhile
  if (!error.IsError() || !NobodyListens(error)) return error;
  error = Launch();
  if (error.IsError()) return error;
  // A host that lost the race to another one exits at once; give the
  // winner a moment to listen.
  const int64_t connectDeadline = TqMonotonicMs() + 5000;
  for (;;) {
    error = TqSocket::Connect(path, fd);
    if (!error.IsError() || !NobodyListens(error) || TqMonotonicMs() > connectDeadline)
      return error;
    PauseMs(5);
  }
}

CUxError TQOnDemandSvcClient::FindRunning(RKSession::LaunchOnDemandServiceReq& request,
                                          RKSession::LaunchOnDemandServiceDetails& details) {
  const std::string path = HostSocketPath();
  TqFd fd;
  CUxError error = TqSocket::Connect(path, fd);
  if (error.IsError()) {
    if (!NobodyListens(error)) return error;
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ESRCH, "no host runs for %s",
                                   TqPaths::RunDir().c_str());
  }
  CTqNetwork connection;
  connection.Adopt(std::move(fd));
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
  TqFd fd;
  CUxError error = ConnectOrLaunch(fd);
  if (error.IsError()) return error;
  CTqNetwork connection;
  connection.Adopt(std::move(fd));
  // Ask to be attached at once; Attach then only takes the connection over.
  RKSession::LaunchOnDemandServiceReq sent(request);
  RKSetInt64(sent, RKSession::LaunchOnDemandServiceReq::kAttachNow, 1);
  error = Exchange(connection, sent, details, kControlTimeoutSeconds);
  if (error.IsError()) return error;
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
    TqFd fd;
    CUxError error = TqSocket::Connect(path, fd);
    if (error.IsError()) return error;
    connection.Adopt(std::move(fd));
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
