// The command provider's cost per VM beside spawning the same command
// directly (posix_spawn and waitpid, nothing else). The command is
// /bin/true, so the comparison shows the provider's own overhead at its
// largest: pipes, the secrets written to the program, the wait on its
// pidfd, the kill of its group, the log lines.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>

#include "BenchMain.h"
#include "TestSupport.h"
#include "platform/appmgr/IVMInfo.h"

extern char** environ;

namespace {

constexpr char kCommand[] = "/bin/true";

void BM_SpawnDirectly(benchmark::State& state) {
  char* argv[] = {const_cast<char*>(kCommand), nullptr};
  for (auto _ : state) {
    pid_t child = 0;
    if (posix_spawn(&child, kCommand, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    waitpid(child, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_SpawnDirectly)->UseRealTime();

void BM_CommandProviderPerVM(benchmark::State& state) {
  vsctest::ScopedAgentRoot root;  // the log goes to a private folder
  VirtualServerInstanceType type{"command", {{"command", kCommand}}};
  std::unique_ptr<IVMInfo, void (*)(IVMInfo*)> provider(IVMInfo::CreateObject(type),
                                                        IVMInfo::DeleteObject);
  if (!provider || provider->Init(0) == 0 ||
      provider->Connect("esx-07", "root", "s3cret", {}) == 0) {
    state.SkipWithError("no command provider");
    return;
  }
  MountCtx context;
  context.vmHost = "esx-07";
  context.vmName = "vm";
  context.vmGuid = "6695eb01-f6a4-8304-79aa-97f2502e193f";
  context.jobId = 42;
  context.cleanupText = "domain";
  for (auto _ : state) {
    if (provider->CleanupMountedVM(context) == 0) {
      state.SkipWithError("the cleanup failed");
      break;
    }
  }
  provider->Uninit(1);
}
BENCHMARK(BM_CommandProviderPerVM)->UseRealTime();

}  // namespace

VSC_BENCH_MAIN({{"BM_CommandProviderPerVM/real_time", "BM_SpawnDirectly/real_time", 1.5}});
