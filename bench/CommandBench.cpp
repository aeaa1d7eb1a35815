// The cost per VM of a cleanup string through the command provider, beside
// spawning the same command directly.
//
// The provider's side: a cleanup string of kVMs VMs of an application whose
// provider is "command", run by a fresh engine as the service runs one
// (settings, credentials, the provider connected, each VM cleaned). The
// direct side: the same program spawned kVMs times with the same arguments,
// the credentials written to its standard input and its output read until
// it ends, as the provider must do at the least. The program is /bin/true,
// the cheapest there is, so that what the provider adds shows. The two take
// turns; the medians per VM are compared. Goal: the provider costs at most
// 1.5 times the direct spawn.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BenchMain.h"
#include "TestSupport.h"
#include "vscleanup/vscleanup.h"

extern char** environ;

namespace {

constexpr int kVMs = 20;
constexpr char kProgram[] = "/bin/true";

std::string Guid(int round, int vm) {
  char text[40];
  std::snprintf(text, sizeof text, "6695eb01-f6a4-%04x-79aa-%012x", vm, round);
  return text;
}

// What the provider runs for one VM, done by hand.
bool SpawnDirectly(const std::vector<std::string>& arguments) {
  int input[2];
  int output[2];
  if (pipe2(input, O_CLOEXEC) != 0) return false;
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return false;
  }
  std::vector<std::string> copy = arguments;
  std::vector<char*> argv;
  for (std::string& argument : copy) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, kProgram, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  close(output[1]);
  if (spawned == 0) {
    const std::string secrets = "ops\npw\n";
    (void)!write(input[1], secrets.data(), secrets.size());
  }
  close(input[1]);
  char buffer[4096];
  while (read(output[0], buffer, sizeof buffer) > 0) {
  }
  close(output[0]);
  int status = -1;
  return spawned == 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

void BM_CommandProviderVsSpawn(benchmark::State& state) {
  const char* kGoal = "command_provider_per_vm_vs_spawn";
  constexpr int kRounds = 15;
  vsctest::ScopedAgentRoot root;
  root.WriteFile("etc/applications.ini",
                 "[CMD]\nnAppIdPart1 = 18\nnAppIdPart2 = 1\nsInstanceType = command\n"
                 "sCredentialsFile = cmd\nopt.command = " +
                     std::string(kProgram) + "\n");
  root.WriteFile("etc/credentials/cmd", "[esx-07]\nsUser = ops\nsPassword = pw\n", 0600);
  EvLogFile::SetLevel(kEvLevelError);
  int round = 0;
  vscbench::Interleaved times;
  for (auto _ : state) {
    times = vscbench::Interleave(
        kRounds,
        [&] {
          std::string text;  // fresh GUIDs: a repeat would be skipped as recent
          for (int vm = 0; vm < kVMs; ++vm) {
            text += vsctest::VisibleCleanupString(4711, "CMD", "esx-07", "vm " + std::to_string(vm),
                                                  Guid(round, vm), "snapshot:before-job");
          }
          ++round;
          vscleanup engine;
          return engine.ProcessVSCleanupString(text);
        },
        [&] {
          for (int vm = 0; vm < kVMs; ++vm) {
            if (!SpawnDirectly({kProgram, "esx-07", "vm " + std::to_string(vm), Guid(round, vm),
                                "4711", "snapshot:before-job"})) {
              return false;
            }
          }
          return true;
        });
  }
  if (!times.complete) return vscbench::Fail(state, {kGoal}, "a cleanup or a spawn failed");
  const double provider = vscbench::Median(times.a) / kVMs;
  const double direct = vscbench::Median(times.b) / kVMs;
  state.counters["provider_us_per_vm"] = provider;
  state.counters["spawn_us_per_vm"] = direct;
  vscbench::Ratio(kGoal, provider, direct, "us", vscbench::kAtMost, 1.5);
}
BENCHMARK(BM_CommandProviderVsSpawn)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // /bin/true ends before it reads the credentials
  return vscbench::Main(argc, argv);
}
