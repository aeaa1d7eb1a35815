// From SIGKILL of a watched job to the provider's cleanup call. The jobs are
// killed at random moments, so the kills fall anywhere in the monitor's
// 5-second rhythm; the worst case is 5 s plus one walk.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "../tests/e2e/E2ESupport.h"
#include "BenchMain.h"

namespace {

double RealSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

void BM_DeathDetection(benchmark::State& state) {
  constexpr int kKills = 20;
  for (auto _ : state) {
    vsctest::E2ERoot root;
    // The provider notes the moment it is called for each VM.
    root.WriteFile("cleanup.sh",
                   "#!/bin/sh\necho \"$3 $(date +%s.%N)\" >> \"$AGENT_ROOT/called\"\n", 0755);
    std::vector<pid_t> watches;
    for (int job = 0; job < kKills; ++job) {
      int out = -1;
      watches.push_back(
          vsctest::Spawn(vsctest::Tool(),
                         {"watch", "--job", std::to_string(job), "--app", "4:2", "--vm", "esx-07",
                          "vm", "g-" + std::to_string(job), "domain", "--", "/bin/sh", "-c",
                          "echo ready; exec sleep 600"},
                         &out));
      if (vsctest::ReadLine(out, 30000) != "ready\n") state.SkipWithError("a job did not start");
      close(out);
    }
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause(0, 1000);
    std::map<std::string, double> killedAt;
    for (int job = 0; job < kKills; ++job) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
      killedAt["g-" + std::to_string(job)] = RealSeconds();
      kill(-watches[job], SIGKILL);
    }
    for (pid_t watch : watches) vsctest::WaitExit(watch);
    vsctest::WaitFor(
        [&] {
          const std::string called = root.ReadFile("called");
          return std::count(called.begin(), called.end(), '\n') >= kKills;
        },
        30000);
    std::vector<double> latencies;
    std::istringstream called(root.ReadFile("called"));
    std::string guid;
    double at = 0;
    while (called >> guid >> at) latencies.push_back(at - killedAt[guid]);
    if (latencies.size() != static_cast<size_t>(kKills)) {
      state.SkipWithError("not every job was cleaned up");
      continue;
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_s"] = latencies[latencies.size() / 2];
    state.counters["max_s"] = latencies.back();
    state.counters["min_s"] = latencies.front();
    root.StopHost();
  }
}
BENCHMARK(BM_DeathDetection)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// 5 s between walks, plus one walk (which runs the cleanups it finds due).
VSC_BENCH_MAIN({{"BM_DeathDetection/iterations:1:median_s", "", 5.5},
                {"BM_DeathDetection/iterations:1:max_s", "", 5.5}});
