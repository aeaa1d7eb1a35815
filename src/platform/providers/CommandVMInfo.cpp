#include "platform/providers/CommandVMInfo.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/TqClock.h"
#include "platform/base/TqFd.h"
#include "platform/base/TqIo.h"
#include "platform/base/TqNumber.h"
#include "platform/providers/CleanupActions.h"
#include "platform/providers/CommandOutput.h"
#include "platform/providers/HostAllowlist.h"
#include "platform/providers/ProviderText.h"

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

// Writes |text| to a pipe whose reader may be gone, without dying of
// SIGPIPE in a process that does not ignore it.
void WriteToPipe(int fd, const std::string& text) {
  sigset_t pipeSignal;
  sigset_t previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  if (TqWriteAll(fd, text) == EPIPE) {
    const timespec none{0, 0};
    sigtimedwait(&pipeSignal, nullptr, &none);  // take the pending SIGPIPE back
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

CommandVMInfo::CommandVMInfo(const VirtualServerInstanceType& type) : type_(type) {}

CommandVMInfo::~CommandVMInfo() { Forget(); }

int CommandVMInfo::Init(int) {
  command_ = type_.Option("command");
  timeoutSeconds_ = static_cast<int>(OptionNumber(type_, "timeoutSeconds", 300, 86400));
  maxOutputBytes_ = static_cast<size_t>(OptionNumber(type_, "maxOutputBytes", 64 * 1024, 1 << 24));
  struct stat info {};
  if (command_.empty() || command_[0] != '/' || stat(command_.c_str(), &info) != 0 ||
      !S_ISREG(info.st_mode) || access(command_.c_str(), X_OK) != 0) {
    log_.Error(kInit,
               "Cleanup command [%s] is not an executable file given by absolute path "
               "(application option opt.command)",
               command_.c_str());
    return 0;
  }
  return 1;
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
               EscapeForLog(server).c_str(), EscapeForLog(allowed.Text()).c_str());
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
  if (!connected_) {
    log_.Error(kCleanup, "Not connected: cannot clean VM [%s]", context.vmName.c_str());
    return 0;
  }
  // The program gets the text as it is, but only a text the providers'
  // grammar reads is handed on.
  std::vector<CleanupAction> cleanupActions;
  std::string why;
  if (!ParseCleanupActions(context.cleanupText, cleanupActions, why)) {
    log_.Error(kCleanup, "Cleanup text [%s] of VM [%s]: %s; nothing cleaned",
               EscapeForLog(context.cleanupText).c_str(), context.vmName.c_str(), why.c_str());
    return 0;
  }
  // Everything is prepared before the child exists.
  const std::string job = std::to_string(context.jobId);
  std::vector<std::string> arguments = {
      command_, context.vmHost, context.vmName, context.vmGuid, job, context.cleanupText};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  std::vector<std::string> environment = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  if (const char* root = std::getenv("AGENT_ROOT"))
    environment.push_back(std::string("AGENT_ROOT=") + root);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(&entry[0]);
  envp.push_back(nullptr);

  int input[2];
  int output[2];
  if (pipe2(input, O_CLOEXEC) != 0) {
    log_.Error(kCleanup, "Cannot make a pipe: %s", strerror(errno));
    return 0;
  }
  TqFd inputRead(input[0]);
  TqFd inputWrite(input[1]);
  if (pipe2(output, O_CLOEXEC) != 0) {
    log_.Error(kCleanup, "Cannot make a pipe: %s", strerror(errno));
    return 0;
  }
  TqFd outputRead(output[0]);
  TqFd outputWrite(output[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inputRead.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  for (int number : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD, SIGHUP}) sigaddset(&signals, number);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setpgroup(&attributes, 0);  // its own group, killed as a whole
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t child = 0;
  const int spawned =
      posix_spawn(&child, command_.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    log_.Error(kCleanup, "Cannot run cleanup command [%s]: %s", command_.c_str(),
               strerror(spawned));
    return 0;
  }
  inputRead.reset();
  outputWrite.reset();
  log_.Debug(kCleanup, "Running [%s] for VM [%s] [%s] on [%s] job %s: pid %d", command_.c_str(),
             context.vmName.c_str(), context.vmGuid.c_str(), context.vmHost.c_str(), job.c_str(),
             static_cast<int>(child));

  std::string secrets = user_ + "\n" + password_ + "\n";
  WriteToPipe(inputWrite.get(), secrets);
  explicit_bzero(&secrets[0], secrets.size());
  inputWrite.reset();

  // Collect output until the program ends or its time runs out.
  CommandOutput collected(maxOutputBytes_, password_);
  auto take = [&](const char* data, size_t size) { collected.Add(data, size); };
  const int64_t deadline = TqMonotonicMs() + int64_t{timeoutSeconds_} * 1000;
  bool timedOut = false;
  int status = 0;
  bool exited = false;
  while (!exited) {
    const int64_t left = deadline - TqMonotonicMs();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    if (outputRead) {
      pollfd wait{outputRead.get(), POLLIN, 0};
      const int ready = poll(&wait, 1, static_cast<int>(std::min<int64_t>(left, 100)));
      if (ready > 0) {
        char buffer[4096];
        const ssize_t got = read(outputRead.get(), buffer, sizeof buffer);
        if (got > 0) {
          take(buffer, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          outputRead.reset();  // every writer is gone
        }
      }
    } else {
      usleep(10 * 1000);
    }
    const pid_t done = waitpid(child, &status, WNOHANG);
    exited = done == child || (done < 0 && errno == ECHILD);
  }
  if (timedOut) {
    kill(-child, SIGKILL);
    waitpid(child, &status, 0);
  }
  // What the program wrote just before it ended is still in the pipe. A
  // process it left behind may hold the pipe open: read only what is there.
  if (outputRead) {
    fcntl(outputRead.get(), F_SETFL, O_NONBLOCK);
    char buffer[4096];
    for (ssize_t got; (got = read(outputRead.get(), buffer, sizeof buffer)) > 0;) {
      take(buffer, static_cast<size_t>(got));
    }
  }
  LogOutput(collected, context);
  if (timedOut) {
    log_.Error(kCleanup, "Cleanup command [%s] for VM [%s] ran past %d s and was killed",
               command_.c_str(), context.vmName.c_str(), timeoutSeconds_);
    return 0;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    log_.Error(kCleanup, "Cleanup command [%s] for VM [%s] failed (%s %d)", command_.c_str(),
               context.vmName.c_str(), WIFEXITED(status) ? "exit status" : "signal",
               WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    return 0;
  }
  log_.Debug(kCleanup, "Cleanup command [%s] cleaned VM [%s]", command_.c_str(),
             context.vmName.c_str());
  return 1;
}
