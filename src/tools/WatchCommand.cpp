#include "tools/WatchCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vscleanup/VSCleanupClient.h"

int RunWatch(const WatchRequest& request) {
  // The signals the job should get are taken here, synchronously, and
  // passed on; the child starts with the default mask and dispositions.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGCHLD);
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &handled, &previous);
  // An ignored SIGCHLD (left so by whoever started the watch) would have the
  // kernel reap the command and send nothing: the watch would wait for ever.
  // The command gets the disposition back as it was.
  struct sigaction childDefault {};
  childDefault.sa_handler = SIG_DFL;
  sigemptyset(&childDefault.sa_mask);
  struct sigaction childInherited {};
  sigaction(SIGCHLD, &childDefault, &childInherited);

  VSCleanupClient client;
  if (!client.RegisterProcess(request.jobId, request.appIdPart1, request.appIdPart2)) {
    std::fprintf(stderr,
                 "vscleanup watch: cannot register with the cleanup service; the command was "
                 "not run (the platform log says why)\n");
    return 1;
  }
  for (const WatchedVM& vm : request.vms) {
    if (!client.RegisterVM(vm.host, vm.name, vm.guid, vm.cleanup)) {
      std::fprintf(stderr, "vscleanup watch: cannot register VM %s; the command was not run\n",
                   vm.name.c_str());
      client.UnregisterProcess(request.jobId, request.appIdPart1, request.appIdPart2);
      return 1;
    }
  }

  std::vector<char*> argv;
  std::vector<std::string> command = request.command;
  for (std::string& part : command) argv.push_back(&part[0]);
  argv.push_back(nullptr);
  // The command must not outlive a killed watch: its VMs are being cleaned
  // then. It gets SIGTERM when the watch dies.
  const pid_t watcher = getpid();
  int failure[2];
  if (pipe2(failure, O_CLOEXEC) != 0) {
    std::perror("vscleanup watch: pipe");
    return 1;
  }
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != watcher) _exit(127);  // the watch died before prctl
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigaction(SIGCHLD, &childInherited, nullptr);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    execvp(argv[0], argv.data());
    const int error = errno;
    (void)!write(failure[1], &error, sizeof error);
    _exit(127);
  }
  close(failure[1]);
  int spawned = child < 0 ? errno : 0;
  if (child > 0 && read(failure[0], &spawned, sizeof spawned) != sizeof spawned) spawned = 0;
  close(failure[0]);

  int status = 0;
  if (spawned != 0) {
    if (child > 0) waitpid(child, nullptr, 0);
    std::fprintf(stderr, "vscleanup watch: cannot run %s: %s\n", argv[0], std::strerror(spawned));
    status = 127 << 8;  // as a shell reports a command it cannot run
  } else {
    for (;;) {
      siginfo_t info{};
      if (sigwaitinfo(&handled, &info) < 0) continue;
      if (info.si_signo == SIGCHLD) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        continue;
      }
      kill(child, info.si_signo);
    }
  }

  const bool succeeded = spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  bool tookBack = true;
  if (succeeded) {
    for (const WatchedVM& vm : request.vms) {
      tookBack = client.UnregisterVM(vm.host, vm.name, vm.guid, vm.cleanup) && tookBack;
    }
  }
  const bool unregistered =
      client.UnregisterProcess(request.jobId, request.appIdPart1, request.appIdPart2);
  if (!tookBack || !unregistered) {
    std::fprintf(stderr,
                 "vscleanup watch: cannot unregister from the cleanup service (the platform log "
                 "says why); it cleans %s once it notices this process is gone\n",
                 succeeded ? "the VMs the command took back" : "the VMs");
    // The command did its part, but its VMs are still the service's to
    // clean: not a success.
    if (succeeded) return 1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
