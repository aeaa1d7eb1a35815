// ods-host: the platform's on-demand service host.
//
//   ods-host [--foreground]   serve in the foreground (systemd, tests)
//   ods-host --detach         detach and return once the host listens
//
// AGENT_ROOT selects the platform root. SIGTERM or SIGINT stops the host:
// it stops accepting, shuts every loaded service down and exits 0. So does
// the removal of its socket file, which nobody could reach it through.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/host/OdsHost.h"
#include "platform/log/EvDebug.h"

namespace {

void Usage(FILE* out) {
  std::fputs(
      "usage: ods-host [--foreground | --detach]\n"
      "  --foreground  serve in the foreground (the default)\n"
      "  --detach      serve in the background; return once the host listens\n"
      "The platform root comes from AGENT_ROOT. SIGTERM or SIGINT stops the host.\n",
      out);
}

// The part of the host that runs once the process is what it will stay.
// |ready| receives the start result when it is known (for --detach).
int Serve(int argc, char** argv, int readyFd) {
  OdsHost host(argc, argv);
  const int started = host.Start();
  if (readyFd >= 0) {
    const unsigned char code = static_cast<unsigned char>(started);
    (void)!write(readyFd, &code, 1);
    close(readyFd);
  }
  if (started != OdsHost::kExitOk) return started;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Wait for a stop signal; look every few seconds whether the host can
  // still be reached at all.
  const timespec pause{10, 0};
  for (;;) {
    if (sigtimedwait(&stop, nullptr, &pause) > 0) break;
    if (errno == EAGAIN && !host.StillReachable()) {
      EvDebug().DebugLvl("int Serve(int, char**, int)", kEvLevelNotice,
                         "The host socket was removed; stopping");
      break;
    }
  }
  host.Stop();
  return OdsHost::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  bool detach = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--detach") {
      detach = true;
    } else if (arg == "--foreground") {
      detach = false;
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return OdsHost::kExitOk;
    } else {
      std::fprintf(stderr, "ods-host: unknown argument \"%s\"\n", arg.c_str());
      Usage(stderr);
      return OdsHost::kExitUsage;
    }
  }

  // Stop signals are taken by sigwait in the main thread only; every thread
  // started later inherits the mask. Writes to gone peers fail with EPIPE.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  umask(077);

  if (!detach) return Serve(argc, argv, -1);

  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    std::perror("ods-host: pipe");
    return OdsHost::kExitFailed;
  }
  const pid_t child = fork();
  if (child < 0) {
    std::perror("ods-host: fork");
    return OdsHost::kExitFailed;
  }
  if (child > 0) {
    // Wait for the detached host to listen (or to fail), then return.
    close(ready[1]);
    unsigned char code = OdsHost::kExitFailed;
    ssize_t got;
    do {
      got = read(ready[0], &code, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1 ? code : OdsHost::kExitFailed;
  }
  close(ready[0]);
  setsid();
  if (chdir("/") != 0) return OdsHost::kExitFailed;
  const int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) close(null);
  }
  EvLogFile::SetDetached(true);  // nobody reads our standard error now
  return Serve(argc, argv, ready[1]);
}
