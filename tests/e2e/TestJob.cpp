// A job process for the end-to-end tests, using the library as any job
// would:
//
//   vsc_testjob --job N --app P1:P2 [--vm HOST NAME GUID CLEANUP]...
//               [--unregister-vms] [--unregister-process] [--exit]
//               [--unregister-on-term] [--cleanup TEXT] [--flood COUNT BYTES]
//   vsc_testjob --string TEXT
//
// Registers itself and its VMs, prints "ready", then unregisters what it is
// told to and waits to be killed, or exits with --exit. With
// --unregister-on-term, SIGTERM makes it unregister its VMs and itself and
// exit 0 (1 when a request failed). --cleanup first hands TEXT to the
// same client's HandleCleanupString, whatever becomes of it. --string runs
// a cleanup string through ProcessVSCleanupString and exits 0 on success.
// --flood registers COUNT more VMs (on host "flood") whose cleanup texts
// take BYTES bytes each, after "ready", as fast as it can, then prints
// "flooded".
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vscleanup/VSCleanupClient.h"
#include "vscleanup/VSCleanupLib.h"

int main(int argc, char** argv) {
  long long job = 0;
  unsigned int part1 = 0;
  unsigned int part2 = 0;
  std::vector<std::vector<std::string>> vms;
  bool unregisterVMs = false;
  bool unregisterProcess = false;
  bool exitAfter = false;
  bool unregisterOnTerm = false;
  const char* cleanupFirst = nullptr;
  long floodCount = 0;
  size_t floodBytes = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--string" && i + 1 < argc) return ProcessVSCleanupString(argv[i + 1]) ? 0 : 1;
    if (arg == "--job" && i + 1 < argc) {
      job = std::atoll(argv[++i]);
    } else if (arg == "--app" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%u:%u", &part1, &part2) != 2) return 2;
    } else if (arg == "--vm" && i + 4 < argc) {
      vms.push_back({argv[i + 1], argv[i + 2], argv[i + 3], argv[i + 4]});
      i += 4;
    } else if (arg == "--unregister-vms") {
      unregisterVMs = true;
    } else if (arg == "--unregister-process") {
      unregisterProcess = true;
    } else if (arg == "--exit") {
      exitAfter = true;
    } else if (arg == "--unregister-on-term") {
      unregisterOnTerm = true;
    } else if (arg == "--cleanup" && i + 1 < argc) {
      cleanupFirst = argv[++i];
    } else if (arg == "--flood" && i + 2 < argc) {
      floodCount = std::atol(argv[++i]);
      floodBytes = static_cast<size_t>(std::atol(argv[++i]));
    } else {
      std::fprintf(stderr, "vsc_testjob: bad argument %s\n", arg.c_str());
      return 2;
    }
  }
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (unregisterOnTerm) sigprocmask(SIG_BLOCK, &term, nullptr);
  VSCleanupClient client;
  if (cleanupFirst != nullptr) client.HandleCleanupString(cleanupFirst);
  if (!client.RegisterProcess(job, part1, part2)) return 3;
  for (const auto& vm : vms) {
    if (!client.RegisterVM(vm[0], vm[1], vm[2], vm[3])) return 4;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  if (floodCount > 0) {
    const std::string text(floodBytes, 'x');
    for (long i = 0; i < floodCount; ++i) {
      client.RegisterVM("flood", "vm", "g-flood-" + std::to_string(i), text);
    }
    std::printf("flooded\n");
    std::fflush(stdout);
  }
  if (unregisterVMs) {
    for (const auto& vm : vms) client.UnregisterVM(vm[0], vm[1], vm[2], vm[3]);
  }
  if (unregisterProcess && !client.UnregisterProcess(job, part1, part2)) return 5;
  if (exitAfter) return 0;
  if (unregisterOnTerm) {
    int received = 0;
    sigwait(&term, &received);
    bool all = true;
    for (const auto& vm : vms) all = client.UnregisterVM(vm[0], vm[1], vm[2], vm[3]) && all;
    all = client.UnregisterProcess(job, part1, part2) && all;
    return all ? 0 : 1;
  }
  for (;;) pause();
}
