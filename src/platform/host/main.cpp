// ods-host: the platform's on-demand service host.
//
//   ods-host [--foreground]   serve in the foreground (systemd, tests)
//   ods-host --detach         detach and return once the host listens
//   ods-host --version
//
// Options are read with getopt_long; --foreground and --detach exclude each
// other. Bad usage exits 2.
//
// The host starts with default signal dispositions and an empty signal mask
// whatever its parent left; the detached host also closes every descriptor
// above 2 it was given. AGENT_ROOT selects the platform root. SIGTERM or SIGINT stops the host:
// it stops accepting, shuts every loaded service down and exits 0. So does
// the removal of its socket file, which nobody could reach it through.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "platform/host/OdsHost.h"
#include "platform/host/Systemd.h"
#include "platform/log/EvDebug.h"
#include "platform/log/EvLogFile.h"
#include "platform/settings/TqPaths.h"

#ifndef VSC_VERSION
#define VSC_VERSION "unknown"
#endif

namespace {

void Usage(FILE* out) {
  std::fputs(
      "usage: ods-host [--foreground | --detach]\n"
      "       ods-host --version\n"
      "  --foreground  serve in the foreground (the default)\n"
      "  --detach      serve in the background; return once the host listens\n"
      "The platform root comes from AGENT_ROOT. SIGTERM or SIGINT stops the host.\n",
      out);
}

int BadUsage(const std::string& problem) {
  std::fprintf(stderr, "ods-host: %s\n", problem.c_str());
  Usage(stderr);
  return OdsHost::kExitUsage;
}

// Reads the command line into |detach|; -1 to go on, else the exit code.
int ParseArguments(int argc, char** argv, bool& detach) {
  static const option kOptions[] = {{"foreground", no_argument, nullptr, 'f'},
                                    {"detach", no_argument, nullptr, 'd'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  bool foreground = false;
  detach = false;
  opterr = 0;
  for (;;) {
    const int code = getopt_long(argc, argv, ":hV", kOptions, nullptr);
    if (code == -1) break;
    switch (code) {
      case 'f':
        foreground = true;
        break;
      case 'd':
        detach = true;
        break;
      case 'h':
        Usage(stdout);
        return OdsHost::kExitOk;
      case 'V':
        std::printf("ods-host %s\n", VSC_VERSION);
        return OdsHost::kExitOk;
      default:
        return BadUsage(std::string("unknown argument \"") + argv[optind - 1] + "\"");
    }
  }
  if (optind < argc) return BadUsage(std::string("unexpected argument \"") + argv[optind] + "\"");
  if (foreground && detach) return BadUsage("--foreground and --detach exclude each other");
  return -1;
}

// Tells systemd what the host serves now. A line that cannot be made (memory
// ran out) is left out: the next one follows in a few seconds.
void NotifyStatus(OdsHost& host) {
  try {
    SystemdNotify("STATUS=" + host.StatusLine());
  } catch (const std::exception&) {
  }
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
  SystemdNotify("READY=1\nSTATUS=" + host.StatusLine());
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGINT);
  sigaddset(&waited, SIGHUP);
  // Wait for a stop signal; SIGHUP reopens the log and re-reads its level.
  // Every few seconds, report the status and look whether the host can
  // still be reached at all.
  const timespec pause{5, 0};
  for (;;) {
    const int received = sigtimedwait(&waited, nullptr, &pause);
    const bool timedOut = received < 0 && errno == EAGAIN;  // before anything else sets errno
    if (received == SIGHUP) {
      // A log that cannot be reopened for want of memory stays as it was.
      try {
        EvLogFile::Reconfigure();
        EvDebug().DebugLvl("int Serve(int, char**, int)", kEvLevelNotice,
                           "SIGHUP: log reopened and its settings read again");
      } catch (const std::exception& e) {
        EvDebug().Error("int Serve(int, char**, int)", "SIGHUP: the log cannot be reopened: %s",
                        e.what());
      }
      continue;
    }
    if (received > 0) break;
    NotifyStatus(host);
    if (timedOut && !host.StillReachable()) {
      EvDebug().DebugLvl("int Serve(int, char**, int)", kEvLevelNotice,
                         "The host socket was removed; stopping");
      break;
    }
  }
  SystemdNotify("STOPPING=1");
  if (!host.Stop()) {
    // Requests still run on other threads: leave without running the
    // destructors under them.
    std::fflush(nullptr);
    _exit(host.ExitCode());
  }
  return host.ExitCode();
}

// The detached host works from "/": a platform root given relative to the
// folder the host was started in is made absolute first, or it would name
// a folder under "/". False when that folder cannot be told.
bool MakeAgentRootAbsolute() {
  const char* root = std::getenv("AGENT_ROOT");
  if (root == nullptr || root[0] == '\0' || root[0] == '/') return true;
  char* folder = get_current_dir_name();
  if (folder == nullptr) return false;
  const std::string absolute = CUxPath::Append(folder, root);
  std::free(folder);
  return setenv("AGENT_ROOT", absolute.c_str(), 1) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool detach = false;
  const int parsed = ParseArguments(argc, argv, detach);
  if (parsed >= 0) return parsed;

  // Start from default signal dispositions and an empty mask, whatever the
  // parent left: an ignored SIGCHLD or blocked signals must not reach the
  // host and the commands it runs. Handlers do not survive exec, so only
  // ignored signals need resetting (the ones a sanitizer runtime installed
  // stay).
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    struct sigaction current {};
    if (sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      signal(signalNumber, SIG_DFL);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);

  // Stop signals are taken by sigwait in the main thread only; every thread
  // started later inherits the mask. Writes to gone peers fail with EPIPE.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  umask(077);

  if (!detach) return Serve(argc, argv, -1);
  if (!MakeAgentRootAbsolute()) {
    std::perror("ods-host: cannot tell the folder AGENT_ROOT is relative to");
    return OdsHost::kExitFailed;
  }

  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    std::perror("ods-host: pipe");
    return OdsHost::kExitFailed;
  }
  if (ready[1] <= STDERR_FILENO) {
    // Started without standard descriptors: keep the pipe clear of the
    // /dev/null ones the detached host sets up.
    const int moved = fcntl(ready[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(ready[1]);
    ready[1] = moved;
    if (moved < 0) {
      std::perror("ods-host: fcntl");
      return OdsHost::kExitFailed;
    }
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
    if (got != 1) code = OdsHost::kExitFailed;
    // The detached host's standard error is /dev/null by now: whoever
    // started it hears here why it did not stay.
    if (code == OdsHost::kExitAlreadyRunning) {
      std::fprintf(stderr, "ods-host: another host already serves %s; exiting\n",
                   TqPaths::RunDir().c_str());
    } else if (code != OdsHost::kExitOk) {
      std::fprintf(stderr, "ods-host: the host did not start; the log in %s says why\n",
                   TqPaths::LogDir().c_str());
    }
    return code;
  }
  close(ready[0]);
  // The detached host keeps no descriptor of whoever started it: a lock it
  // held would stay held, a pipe's reader would wait for the host to exit.
  const int keep = ready[1];
  if (keep > STDERR_FILENO + 1) close_range(STDERR_FILENO + 1, keep - 1, 0);
  close_range(keep + 1, ~0U, 0);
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
