#include "platform/providers/ChildProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr size_t kChildStack = 64 * 1024;

// What the child needs, prepared by the parent: the child shares the
// parent's memory and must not allocate.
struct ChildArgs {
  const char* program;
  char* const* argv;
  char* const* envp;
  int fds[3];
  int joinCgroup;
  bool subreaper;
  bool ownGroup;
  bool setFileLimit;
  rlimit fileLimit;
  volatile int failure;  // errno of the step that failed, set by the child
};

// The kernel's struct sigaction on x86-64 and most 64-bit ports.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

constexpr long kSignalSetBytes = sizeof(unsigned long);
constexpr int kLastSignal = 64;

// Runs in the child, on its own stack, in the parent's memory: raw system
// calls only (no allocation, no locks, no interceptors of the sanitizers),
// then execve or _exit.
__attribute__((no_sanitize("address", "undefined", "thread"))) int ChildMain(void* raw) {
  ChildArgs* args = static_cast<ChildArgs*>(raw);
  const KernelSigaction defaults{SIG_DFL, 0, nullptr, 0};
  for (int signal = 1; signal <= kLastSignal; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) {
      syscall(SYS_rt_sigaction, signal, &defaults, nullptr, kSignalSetBytes);
    }
  }
  // Into its cgroup before anything else, so that every process it starts
  // is in it too ("0" is the writer itself).
  if (args->joinCgroup >= 0 && syscall(SYS_write, args->joinCgroup, "0", 1) != 1) goto failed;
  if (args->subreaper && syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) goto failed;
  // Move the three descriptors above 2 first, so that putting one in place
  // cannot close another that is still to be moved.
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = static_cast<int>(syscall(SYS_fcntl, args->fds[i], F_DUPFD, 3));
    if (moved[i] < 0) goto failed;
  }
  for (int i = 0; i < 3; ++i) {
    if (syscall(SYS_dup2, moved[i], i) < 0) goto failed;
  }
  if (syscall(SYS_close_range, 3, ~0U, 0) < 0) {
    rlimit limit{};
    if (syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) < 0) goto failed;
    for (rlim_t fd = 3; fd < limit.rlim_cur; ++fd) syscall(SYS_close, static_cast<int>(fd));
  }
  if (args->ownGroup && syscall(SYS_setpgid, 0, 0) < 0) goto failed;
  if (args->setFileLimit &&
      syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &args->fileLimit, nullptr) < 0) {
    goto failed;
  }
  {
    const unsigned long none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kSignalSetBytes);
  }
  syscall(SYS_execve, args->program, args->argv, args->envp);
failed:
  args->failure = errno != 0 ? errno : EINVAL;
  syscall(SYS_exit_group, 127);
  return 127;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(&text[0]);
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

int ChildProcess::Start(const ChildSpec& plan, ChildProcess& child) {
  std::vector<std::string> arguments = plan.arguments;
  std::vector<std::string> environment = plan.environment;
  std::vector<char*> argv = Pointers(arguments);
  std::vector<char*> envp = Pointers(environment);
  ChildArgs args{plan.program.c_str(), argv.data(),
                 envp.data(),          {plan.input, plan.output, plan.error},
                 plan.joinCgroup,      plan.subreaper,
                 plan.ownGroup,        plan.setFileLimit,
                 plan.fileLimit,       0};

  void* stack = mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return errno;
  // No handler of this process may run on the child's stack before the
  // child has put every signal back to its default.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  int pidfd = -1;
  const pid_t pid = clone(ChildMain, static_cast<char*>(stack) + kChildStack,
                          CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &args, &pidfd);
  const int cloneError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  munmap(stack, kChildStack);
  if (pid < 0) return cloneError;

  child.pid_ = pid;
  child.pidfd_.reset(pidfd);
  if (args.failure != 0) {
    child.Reap();
    return args.failure;
  }
  return 0;
}

ChildEnd ChildProcess::Reap() {
  ChildEnd end;
  if (!pidfd_) {
    end.error = ECHILD;
    return end;
  }
  siginfo_t info{};
  int result;
  do {
    result =
        waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED);
  } while (result != 0 && errno == EINTR);
  pidfd_.reset();
  if (result != 0) {
    end.error = errno;
    return end;
  }
  end.known = true;
  end.exited = info.si_code == CLD_EXITED;
  end.code = info.si_status;
  return end;
}
