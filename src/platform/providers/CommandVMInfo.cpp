#include "platform/providers/CommandVMInfo.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/TqCancel.h"
#include "platform/base/TqClock.h"
#include "platform/base/TqFd.h"
#include "platform/base/TqFileLimit.h"
#include "platform/base/TqNumber.h"
#include "platform/providers/ChildProcess.h"
#include "platform/providers/CleanupActions.h"
#include "platform/providers/CommandOutput.h"
#include "platform/providers/HostAllowlist.h"
#include "platform/providers/ProcessTree.h"
#include "platform/providers/ProviderText.h"
#include "platform/settings/TqTrustedFile.h"

namespace {

constexpr char kInit[] = "virtual int CommandVMInfo::Init(int)";
constexpr char kConnect[] =
    "virtual int CommandVMInfo::Connect(const string&, const string&, const string&, const "
    "list<SHostCredentials>&)";
constexpr char kCleanup[] = "virtual int CommandVMInfo::CleanupMountedVM(MountCtx&)";

long OptionNumber(const VirtualServerInstanceType& type, const char* key, long fallback,
                  long highest) {
  long value = fallback;
  return TqParseNumber(type.Option(key), value, 1L, highest) ? value : fallback;
}

// Writes what it can of |data| to a pipe whose reader may be gone, without
// dying of SIGPIPE in a process that does not ignore it. As write(2).
ssize_t WriteToPipe(int fd, const char* data, size_t size) {
  sigset_t pipeSignal;
  sigset_t previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  const ssize_t wrote = write(fd, data, size);
  const int error = errno;
  if (wrote < 0 && error == EPIPE) {
    const timespec none{0, 0};
    sigtimedwait(&pipeSignal, nullptr, &none);  // take the pending SIGPIPE back
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return wrote;
}

// Why |command| cannot be the cleanup program: the rule Init refuses it by.
// It runs as this process's user and is handed the password: it must be a
// file nobody else can have chosen or changed. Its folders are checked with
// it, so that the path keeps naming the file checked here until it runs.
std::string CommandProblem(const std::string& command) {
  if (command.empty()) return "is not set: the provider has no program to run";
  if (command[0] != '/') return "must be an absolute path";
  TqFd program;
  const CUxError trusted =
      TqTrustedFile::Open(command, TqTrustedFile::Kind::kShared, program, nullptr,
                          TqTrustedFile::Access::kExecute, TqTrustedFile::Links::kFollowTrusted);
  if (TqTrustedFile::IsRefusal(trusted)) return "refused: " + trusted.Message();
  if (trusted.IsError()) return "cannot be used: " + trusted.Reason();
  if (access(command.c_str(), X_OK) != 0) {
    return std::string("is not executable (") + strerror(errno) + ")";
  }
  return "";
}

}  // namespace

CommandVMInfo::CommandVMInfo(const VirtualServerInstanceType& type) : type_(type) {}

CommandVMInfo::~CommandVMInfo() { Forget(); }

int CommandVMInfo::Init(int) {
  command_ = type_.Option("command");
  timeoutSeconds_ = static_cast<int>(OptionNumber(type_, "timeoutSeconds", 300, 86400));
  maxOutputBytes_ = static_cast<size_t>(OptionNumber(type_, "maxOutputBytes", 64 * 1024, 1 << 24));
  const std::string wrong = CommandProblem(command_);
  if (!wrong.empty()) {
    log_.Error(kInit, "Cleanup command [%s] (application option opt.command) %s", command_.c_str(),
               wrong.c_str());
    return 0;
  }
  return 1;
}

std::vector<SOptionProblem> CommandVMInfo::CheckOptions(
    const std::list<SHostCredentials>& credentials) {
  std::vector<SOptionProblem> problems;
  const std::string wrong = CommandProblem(type_.Option("command"));
  if (!wrong.empty()) problems.push_back({"command", wrong});
  const HostAllowlist allowed(type_);
  if (allowed.AllowsNone()) {
    problems.push_back({"allowedHosts",
                        "lists no host: every host is refused, so no VM of the "
                        "application can be cleaned"});
    return problems;
  }
  for (const SHostCredentials& credential : credentials) {
    if (!allowed.Allows(credential.hostName, credential.hostName)) {
      problems.push_back({"", "credential [" + CutForLog(credential.hostName) +
                                  "]: not a host opt.allowedHosts allows, so it is never "
                                  "connected to"});
    }
  }
  return problems;
}

int CommandVMInfo::Uninit(int) {
  Forget();
  return 1;
}

// One log line per line of output, each marked as this command's, so that
// nothing the program prints can pass for a line of the platform's own.
void CommandVMInfo::LogOutput(const CommandOutput& output, const MountCtx& context) {
  for (const std::string& line : output.Lines()) {
    log_.Debug(kCleanup, "Output of [%s] for VM [%s]: %s", command_.c_str(), context.vmName.c_str(),
               line.c_str());
  }
  if (output.Dropped() > 0) {
    log_.Debug(kCleanup, "Output of [%s] for VM [%s] was cut: %zu more bytes dropped",
               command_.c_str(), context.vmName.c_str(), output.Dropped());
  }
}

void CommandVMInfo::Forget() {
  if (!password_.empty()) explicit_bzero(&password_[0], password_.size());
  password_.clear();
  connected_ = false;
}

int CommandVMInfo::Connect(const std::string& server, const std::string& user,
                           const std::string& password, const std::list<SHostCredentials>&) {
  Forget();
  const HostAllowlist allowed(type_);
  if (!server.empty() && !allowed.Allows(server, server)) {
    log_.Error(kConnect,
               "Refusing host [%s]: it is not one the application's credentials may go to "
               "(opt.allowedHosts = %s)",
               CutForLog(server).c_str(), CutForLog(allowed.Text()).c_str());
    return 0;
  }
  server_ = server;
  user_ = user;
  password_ = password;
  connected_ = true;
  log_.Debug(kConnect, "Command provider ready for host [%s]", server.c_str());
  return 1;
}

int CommandVMInfo::Disconnect() {
  Forget();
  return 1;
}

int CommandVMInfo::CleanupMountedVM(MountCtx& context) {
  timedOut_ = false;
  context.steps.clear();
  if (!connected_) {
    log_.Error(kCleanup, "Not connected: cannot clean VM [%s]", context.vmName.c_str());
    return 0;
  }
  // The program gets the VM's host with the credentials: the host must be
  // one they may go to, whatever host Connect was given.
  const HostAllowlist allowed(type_);
  if (!allowed.Allows(context.vmHost, context.vmHost)) {
    log_.Error(kCleanup,
               "Refusing VM [%s] on host [%s]: it is not one the application's credentials may "
               "go to (opt.allowedHosts = %s)",
               context.vmName.c_str(), CutForLog(context.vmHost).c_str(),
               CutForLog(allowed.Text()).c_str());
    return 0;
  }
  // The program gets the text as it is, but only a text the providers'
  // grammar reads is handed on.
  const std::string refused = CleanupTargetProblem(TypeName(), context.vmGuid, context.cleanupText);
  if (!refused.empty()) {
    log_.Error(kCleanup, "Refusing VM [%s]: %s; nothing cleaned", context.vmName.c_str(),
               refused.c_str());
    return 0;
  }
  // The program runs the whole text: one step, whose outcome is its exit
  // status.
  context.steps.assign(1, SCleanupStep{context.cleanupText, SCleanupStep::kFailed});
  // Everything is prepared before the child exists.
  const std::string job = std::to_string(context.jobId);
  ChildSpec plan;
  plan.program = command_;
  plan.arguments = {command_, context.vmHost,     context.vmName, context.vmGuid,
                    job,      context.cleanupText};
  plan.environment = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  if (const char* root = std::getenv("AGENT_ROOT"))
    plan.environment.push_back(std::string("AGENT_ROOT=") + root);
  plan.setFileLimit = TqOriginalFileLimit(plan.fileLimit);

  int inputPipe[2];
  int outputPipe[2];
  if (pipe2(inputPipe, O_CLOEXEC) != 0) {
    log_.Error(kCleanup, "Cannot make a pipe: %s", strerror(errno));
    return 0;
  }
  TqFd inputRead(inputPipe[0]);
  TqFd inputWrite(inputPipe[1]);
  if (pipe2(outputPipe, O_CLOEXEC) != 0) {
    log_.Error(kCleanup, "Cannot make a pipe: %s", strerror(errno));
    return 0;
  }
  TqFd outputRead(outputPipe[0]);
  TqFd outputWrite(outputPipe[1]);
  plan.input = inputRead.get();
  plan.output = outputWrite.get();
  plan.error = outputWrite.get();
  // Whatever the program starts ends with it.
  ProcessTree tree;
  std::string treeFailure;
  if (!tree.Prepare(treeFailure)) {
    log_.Error(kCleanup, "Cannot keep what cleanup command [%s] starts from outliving it: %s",
               command_.c_str(), treeFailure.c_str());
  }
  plan.joinCgroup = tree.JoinFd();
  plan.subreaper = tree.Subreaper();

  ChildProcess child;
  const int spawned = ChildProcess::Start(plan, child);
  inputRead.reset();
  outputWrite.reset();
  if (spawned != 0) {
    log_.Error(kCleanup, "Cannot run cleanup command [%s]: %s", command_.c_str(),
               strerror(spawned));
    return 0;
  }
  log_.Debug(kCleanup, "Running [%s] for VM [%s] [%s] on [%s] job %s: pid %d", command_.c_str(),
             context.vmName.c_str(), context.vmGuid.c_str(), context.vmHost.c_str(), job.c_str(),
             static_cast<int>(child.pid()));

  // Neither end may block us: the program may never read its input, and
  // what it writes is read as it comes.
  fcntl(inputWrite.get(), F_SETFL, O_NONBLOCK);
  fcntl(outputRead.get(), F_SETFL, O_NONBLOCK);
  std::string secrets = user_ + "\n" + password_ + "\n";
  size_t sent = 0;
  CommandOutput collected(maxOutputBytes_, password_);
  char buffer[4096];
  auto drain = [&] {
    for (;;) {
      const ssize_t got = read(outputRead.get(), buffer, sizeof buffer);
      if (got > 0) {
        collected.Add(buffer, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got == 0 || errno != EAGAIN) outputRead.reset();  // every writer is gone
      return;
    }
  };

  // Until the program ends or its time runs out: hand it the secrets, take
  // its output, and wake up only for one of those or its end.
  const int64_t deadline = TqMonotonicMs() + int64_t{timeoutSeconds_} * 1000;
  bool timedOut = false;
  bool stopped = false;
  bool waitFailed = false;
  for (bool ended = false; !ended;) {
    const int64_t left = deadline - TqMonotonicMs();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    if (TqCancel::Raised()) {
      stopped = true;
      break;
    }
    pollfd waits[4];
    nfds_t count = 0;
    waits[count++] = {child.pidfd(), POLLIN, 0};
    if (TqCancel::Fd() >= 0) waits[count++] = {TqCancel::Fd(), POLLIN, 0};
    const nfds_t outputAt = outputRead ? count++ : 0;
    if (outputRead) waits[outputAt] = {outputRead.get(), POLLIN, 0};
    const nfds_t inputAt = inputWrite ? count++ : 0;
    if (inputWrite) waits[inputAt] = {inputWrite.get(), POLLOUT, 0};
    const int ready = poll(waits, count, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      log_.Error(kCleanup, "Cannot wait for cleanup command [%s]: %s", command_.c_str(),
                 strerror(errno));
      waitFailed = true;
      break;
    }
    if (outputAt != 0 && waits[outputAt].revents != 0) drain();
    if (inputAt != 0 && waits[inputAt].revents != 0) {
      const ssize_t wrote =
          WriteToPipe(inputWrite.get(), secrets.data() + sent, secrets.size() - sent);
      if (wrote > 0) sent += static_cast<size_t>(wrote);
      if (sent == secrets.size() || (wrote < 0 && errno != EAGAIN && errno != EINTR)) {
        inputWrite.reset();  // all of it, or a reader that is gone
      }
    }
    ended = waits[0].revents != 0;
  }
  explicit_bzero(&secrets[0], secrets.size());
  inputWrite.reset();
  // Whatever is left of its process group goes with it: a process it left
  // behind must neither live on nor keep us reading. The group's number
  // stays taken while the ended leader is not reaped, so the signal cannot
  // reach a group that took the number since (unless SIGCHLD is ignored and
  // the kernel reaped the leader already, which the host does not do).
  kill(-child.pid(), SIGKILL);
  const ChildEnd end = child.Reap();
  // And so is every other process it started, in whatever group.
  const size_t leftBehind = tree.KillAll();
  // What the program wrote just before it ended is still in the pipe.
  if (outputRead) drain();
  LogOutput(collected, context);
  if (leftBehind > 0) {
    log_.Debug(kCleanup, "Cleanup command [%s] for VM [%s] left %zu processes behind; killed",
               command_.c_str(), context.vmName.c_str(), leftBehind);
  }

  if (timedOut || stopped) {
    timedOut_ = true;
    if (stopped) {
      log_.Error(kCleanup, "Cleanup command [%s] for VM [%s] was killed: the service stops",
                 command_.c_str(), context.vmName.c_str());
    } else {
      log_.Error(kCleanup, "Cleanup command [%s] for VM [%s] ran past %d s and was killed",
                 command_.c_str(), context.vmName.c_str(), timeoutSeconds_);
    }
    return 0;
  }
  if (waitFailed) return 0;
  if (!end.known) {
    log_.Error(kCleanup,
               "Cannot learn how cleanup command [%s] for VM [%s] ended (%s); counting it as "
               "failed",
               command_.c_str(), context.vmName.c_str(), strerror(end.error));
    return 0;
  }
  if (end.exited && end.code == kNothingToCleanStatus) {
    log_.Debug(kCleanup, "Cleanup command [%s] found nothing to clean of VM [%s]", command_.c_str(),
               context.vmName.c_str());
    context.steps.back().result = SCleanupStep::kNothingFound;
    return 1;
  }
  if (!end.exited || end.code != 0) {
    log_.Error(kCleanup, "Cleanup command [%s] for VM [%s] failed (%s %d)", command_.c_str(),
               context.vmName.c_str(), end.exited ? "exit status" : "signal", end.code);
    return 0;
  }
  log_.Debug(kCleanup, "Cleanup command [%s] cleaned VM [%s]", command_.c_str(),
             context.vmName.c_str());
  context.steps.back().result = SCleanupStep::kDone;
  return 1;
}
