// From SIGKILL of a registered job to the provider's cleanup call, over 50
// kills. The jobs run under `vscleanup watch` against the real host; they
// are killed one after another at random moments, so the kills fall
// anywhere in whatever rhythm the service keeps. The provider is a bash
// script that notes the moment it is called ($EPOCHREALTIME: no process of
// its own), on the same clock as the kill. Goals: median at most 50 ms,
// longest at most 250 ms.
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

void BM_DeathToCleanup(benchmark::State& state) {
  const std::vector<std::string> goals = {"death_to_cleanup_median", "death_to_cleanup_max"};
  constexpr int kKills = 50;
  for (auto _ : state) {
    vsctest::E2ERoot root;
    root.WriteSettings("[VirtualServer]\nnMaxExponentialBackOffDelayHrs = 0\n", "", 0);
    root.WriteFile("cleanup.sh",
                   "#!/bin/bash\necho \"$3 $EPOCHREALTIME\" >> \"$AGENT_ROOT/called\"\n", 0755);
    std::vector<pid_t> watches;
    for (int job = 0; job < kKills; ++job) {
      int out = -1;
      watches.push_back(
          vsctest::Spawn(vsctest::Tool(),
                         {"watch", "--job", std::to_string(job), "--app", "4:2", "--vm", "esx-07",
                          "vm", "g-" + std::to_string(job), "domain", "--", "/bin/sh", "-c",
                          "echo ready; exec sleep 600"},
                         &out));
      const std::string ready = vsctest::ReadLine(out, 30000);
      close(out);
      if (ready != "ready\n") return vscbench::Fail(state, goals, "a job did not start");
    }
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause(0, 600);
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
    while (called >> guid >> at) {
      if (killedAt.count(guid) != 0) latencies.push_back((at - killedAt[guid]) * 1000);
    }
    root.StopHost();
    if (latencies.size() != static_cast<size_t>(kKills)) {
      return vscbench::Fail(state, goals,
                            std::to_string(latencies.size()) + " of " + std::to_string(kKills) +
                                " jobs were cleaned up within 30 s of the last kill");
    }
    const double median = vscbench::Median(latencies);
    const double longest = *std::max_element(latencies.begin(), latencies.end());
    state.counters["median_ms"] = median;
    state.counters["max_ms"] = longest;
    state.counters["min_ms"] = *std::min_element(latencies.begin(), latencies.end());
    vscbench::Value("death_to_cleanup_median", median, "ms", vscbench::kAtMost, 50);
    vscbench::Value("death_to_cleanup_max", longest, "ms", vscbench::kAtMost, 250);
  }
}
BENCHMARK(BM_DeathToCleanup)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

VSC_BENCH_MAIN()
