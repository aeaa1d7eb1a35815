// What every benchmark program shares: the goals its benchmarks report,
// printed after the runs in one form that scripts/bench reads, and the
// helpers that make the figures honest (medians, percentiles, alternating
// two measurements in one loop).
//
// A benchmark reports each of its goals once, at its end:
//
//   vscbench::Ratio("host_round_trip", hostUs, rawUs, "us", vscbench::kAtMost, 1.3);
//   vscbench::Value("codec_register_vm", us, "us", vscbench::kAtMost, 2.0);
//   vscbench::NoFigure("death_to_cleanup_max", "not every job was cleaned up");
//
// and after all runs VSC_BENCH_MAIN prints one line per goal:
//
//   GOAL host_round_trip: 52.1 us vs baseline 41.3 us = 1.26 (goal <= 1.3): met
//   GOAL codec_register_vm: 1.41 us (goal <= 2): met
//   GOAL death_to_cleanup_max: no figure (not every job was cleaned up): NOT MET
//
// A ratio is figure / baseline. The program exits 1 when a goal it
// reported is not met; which goals must appear at all is bench/goals.txt's
// business (scripts/bench checks it).
#ifndef VSCLEANUP_BENCH_BENCHMAIN_H
#define VSCLEANUP_BENCH_BENCHMAIN_H

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vscbench {

enum Op { kAtMost, kAtLeast };

struct GoalLine {
  double figure = 0;
  double baseline = 0;
  bool hasFigure = false;
  bool hasBaseline = false;
  std::string unit;
  Op op = kAtMost;
  double limit = 0;
  std::string why;  // when there is no figure

  double Judged() const { return hasBaseline ? (baseline > 0 ? figure / baseline : 0) : figure; }
  bool Met() const {
    if (!hasFigure || (hasBaseline && baseline <= 0)) return false;
    return op == kAtMost ? Judged() <= limit : Judged() >= limit;
  }
};

// Goals by name; a later report of the same goal replaces the earlier one
// (Google Benchmark may run a benchmark function more than once).
inline std::map<std::string, GoalLine>& Goals() {
  static std::map<std::string, GoalLine> goals;
  return goals;
}

inline void Value(const std::string& name, double figure, const std::string& unit, Op op,
                  double limit) {
  GoalLine& goal = Goals()[name];
  goal = GoalLine();
  goal.figure = figure;
  goal.hasFigure = std::isfinite(figure);
  goal.unit = unit;
  goal.op = op;
  goal.limit = limit;
  if (!goal.hasFigure) goal.why = "the measurement gave no finite number";
}

inline void Ratio(const std::string& name, double figure, double baseline, const std::string& unit,
                  Op op, double limit) {
  Value(name, figure, unit, op, limit);
  GoalLine& goal = Goals()[name];
  goal.baseline = baseline;
  goal.hasBaseline = true;
  if (goal.hasFigure && !(baseline > 0)) {
    goal.hasFigure = false;
    goal.why = "the baseline measured nothing";
  }
}

inline void NoFigure(const std::string& name, const std::string& why) {
  GoalLine& goal = Goals()[name];
  goal = GoalLine();
  goal.why = why;
}

// Marks |names| as without a figure and stops the benchmark with |why|.
inline void Fail(benchmark::State& state, const std::vector<std::string>& names,
                 const std::string& why) {
  for (const std::string& name : names) NoFigure(name, why);
  state.SkipWithError(why.c_str());
}

inline double Median(std::vector<double> samples) {
  if (samples.empty()) return NAN;
  std::sort(samples.begin(), samples.end());
  const size_t middle = samples.size() / 2;
  return samples.size() % 2 == 1 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
}

// The |fraction| quantile (0.99 for p99), nearest rank.
inline double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return NAN;
  std::sort(samples.begin(), samples.end());
  size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  rank = std::min(std::max<size_t>(rank, 1), samples.size());
  return samples[rank - 1];
}

using Clock = std::chrono::steady_clock;

inline double MicrosecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Times |a| and |b| alternately, |rounds| times each, in microseconds, so
// that whatever else the machine does weighs on both alike. After each
// measurement |settle| runs untimed (settle(true) after |a|, settle(false)
// after |b|): to take back what it did, or wait for what it left behind, so
// that every measurement starts alike. Each returns false to stop early.
struct Interleaved {
  std::vector<double> a;
  std::vector<double> b;
  bool complete = false;
};
template <typename A, typename B, typename Settle>
Interleaved Interleave(int rounds, A a, B b, Settle settle) {
  Interleaved out;
  out.a.reserve(static_cast<size_t>(rounds));
  out.b.reserve(static_cast<size_t>(rounds));
  for (int round = 0; round < rounds; ++round) {
    Clock::time_point start = Clock::now();
    if (!a()) return out;
    out.a.push_back(MicrosecondsSince(start));
    if (!settle(true)) return out;
    start = Clock::now();
    if (!b()) return out;
    out.b.push_back(MicrosecondsSince(start));
    if (!settle(false)) return out;
  }
  out.complete = true;
  return out;
}
template <typename A, typename B>
Interleaved Interleave(int rounds, A a, B b) {
  return Interleave(rounds, a, b, [](bool) { return true; });
}

// Raises the soft descriptor limit to the hard one (benchmarks that hold
// thousands of connections or process handles).
inline void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

inline std::string Number(double value) {
  char text[64];
  const double magnitude = std::fabs(value);
  std::snprintf(text, sizeof text,
                magnitude >= 100 || magnitude == 0 ? "%.0f"
                : magnitude >= 10                  ? "%.1f"
                : magnitude >= 1                   ? "%.2f"
                                                   : "%.3g",
                value);
  return text;
}

inline std::string Limit(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Prints every reported goal; true when all were met.
inline bool PrintGoals() {
  bool allMet = true;
  for (const auto& entry : Goals()) {
    const GoalLine& goal = entry.second;
    const char* op = goal.op == kAtMost ? "<=" : ">=";
    std::string line = "GOAL " + entry.first + ": ";
    if (!goal.hasFigure) {
      line += "no figure (" + goal.why + ")";
    } else if (goal.hasBaseline) {
      line += Number(goal.figure) + " " + goal.unit + " vs baseline " + Number(goal.baseline) +
              " " + goal.unit + " = " + Number(goal.Judged()) + " (goal " + op + " " +
              Limit(goal.limit) + ")";
    } else {
      line += Number(goal.figure) + " " + goal.unit + " (goal " + op + " " + Limit(goal.limit) +
              " " + goal.unit + ")";
    }
    line += goal.Met() ? ": met" : ": NOT MET";
    std::printf("%s\n", line.c_str());
    allMet = allMet && goal.Met();
  }
  std::fflush(stdout);
  return allMet;
}

inline int Main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  return PrintGoals() ? 0 : 1;
}

}  // namespace vscbench

#define VSC_BENCH_MAIN() \
  int main(int argc, char** argv) { return vscbench::Main(argc, argv); }

#endif  // VSCLEANUP_BENCH_BENCHMAIN_H
