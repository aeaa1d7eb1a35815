// From SIGKILL of a registered job to the provider's cleanup call, over 50
// kills. The jobs run under `vscleanup watch` against the real host; they
// are killed one after another at random moments, so the kills fall
// anywhere in whatever rhythm the service keeps. The provider is a bash
// script that notes the moment it is called ($EPOCHREALTIME: no process of
// its own), on the same clock as the kill. Goals: median at most 50 ms,
// longest at most 250 ms. Then the head-of-line delay a hanging host adds
// to another host's cleanup.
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

// Head-of-line delay: job A's VM is on a host whose cleanup command hangs
// until its time-out (8 s), job B's on a healthy host; A is killed, B 20 ms
// later. The figure is B's time from its kill to its cleanup, the median of
// a few rounds while A's commands hang (cleaned one after the other, B
// waited for A's time-out). Goal: at most 50 ms.
void BM_HeadOfLineDelay(benchmark::State& state) {
  const std::vector<std::string> goals = {"head_of_line_delay"};
  constexpr int kRounds = 5;
  for (auto _ : state) {
    vsctest::E2ERoot root;
    root.WriteSettings("[VirtualServer]\nnMaxExponentialBackOffDelayHrs = 0\n", "", 0);
    root.WriteFile("cleanup.sh",
                   "#!/bin/bash\n"
                   "if [ \"$1\" = hang ]; then exec sleep 60; fi\n"
                   "echo \"$3 $EPOCHREALTIME\" >> \"$AGENT_ROOT/called\"\n",
                   0755);
    root.WriteFile("etc/applications.ini",
                   "[E2E]\nnAppIdPart1 = 4\nnAppIdPart2 = 2\nsInstanceType = command\n"
                   "sCredentialsFile = e2e\nopt.timeoutSeconds = 8\nopt.command = " +
                       root.Path() + "/cleanup.sh\n");
    auto job = [&](const std::string& host, const std::string& guid, int id) {
      int out = -1;
      const pid_t watch =
          vsctest::Spawn(vsctest::Tool(),
                         {"watch", "--job", std::to_string(id), "--app", "4:2", "--vm", host, "vm",
                          guid, "domain", "--", "/bin/sh", "-c", "echo ready; exec sleep 600"},
                         &out);
      const std::string ready = vsctest::ReadLine(out, 30000);
      close(out);
      return ready == "ready\n" ? watch : -1;
    };
    std::vector<double> delays;
    for (int round = 0; round < kRounds; ++round) {
      const std::string healthy = "b-" + std::to_string(round);
      const pid_t a = job("hang", "a-" + std::to_string(round), 2 * round);
      const pid_t b = job("esx-07", healthy, 2 * round + 1);
      if (a < 0 || b < 0) return vscbench::Fail(state, goals, "a job did not start");
      kill(-a, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const double killedAt = RealSeconds();
      kill(-b, SIGKILL);
      vsctest::WaitExit(a);
      vsctest::WaitExit(b);
      double cleanedAt = 0;
      vsctest::WaitFor(
          [&] {
            std::istringstream called(root.ReadFile("called"));
            std::string guid;
            double at = 0;
            while (called >> guid >> at) {
              if (guid == healthy) cleanedAt = at;
            }
            return cleanedAt != 0;
          },
          20000);
      if (cleanedAt == 0) {
        root.StopHost();
        return vscbench::Fail(state, goals, "the healthy host's VM was not cleaned within 20 s");
      }
      delays.push_back((cleanedAt - killedAt) * 1000);
    }
    root.StopHost();
    const double median = vscbench::Median(delays);
    state.counters["median_ms"] = median;
    state.counters["max_ms"] = *std::max_element(delays.begin(), delays.end());
    vscbench::Value("head_of_line_delay", median, "ms", vscbench::kAtMost, 50);
  }
}
BENCHMARK(BM_HeadOfLineDelay)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

VSC_BENCH_MAIN()
