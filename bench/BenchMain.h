// A main() for benchmark programs that, after the runs, prints ratios
// between benchmarks against their goals:
//
//   VSC_BENCH_MAIN({{"BM_Parse/10000", "BM_Parse/1000", 12.0}});
//
// prints "ratio BM_Parse/10000 : BM_Parse/1000 = 9.8 (goal <= 12)". The
// ratio compares real time per iteration.
#ifndef VSCLEANUP_BENCH_BENCHMAIN_H
#define VSCLEANUP_BENCH_BENCHMAIN_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vscbench {

// A goal: numerator time / denominator time <= goal. With an empty
// denominator, |numerator| is "benchmark:counter" and the counter itself is
// the ratio (for benchmarks that measure both sides in one loop).
struct Ratio {
  std::string numerator;
  std::string denominator;
  double goal;  // at most
};

// The median of |samples| (which it reorders).
inline double Median(std::vector<double>& samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        for (const auto& counter : run.counters) {
          times_[run.benchmark_name() + ":" + counter.first] = counter.second.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

inline int RunWithRatios(int argc, char** argv, const std::vector<Ratio>& ratios) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Ratio& ratio : ratios) {
    if (ratio.denominator.empty()) {
      auto found = reporter.times().find(ratio.numerator);
      if (found == reporter.times().end()) continue;
      std::printf("goal %s = %.2f (at most %.2f) %s\n", ratio.numerator.c_str(), found->second,
                  ratio.goal, found->second <= ratio.goal ? "met" : "NOT MET");
      continue;
    }
    auto top = reporter.times().find(ratio.numerator);
    auto bottom = reporter.times().find(ratio.denominator);
    if (top == reporter.times().end() || bottom == reporter.times().end() || bottom->second <= 0) {
      continue;
    }
    const double value = top->second / bottom->second;
    std::printf("ratio %s : %s = %.2f (goal <= %.2f) %s\n", ratio.numerator.c_str(),
                ratio.denominator.c_str(), value, ratio.goal,
                value <= ratio.goal ? "met" : "NOT MET");
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace vscbench

#define VSC_BENCH_MAIN(...)                                                               \
  int main(int argc, char** argv) {                                                       \
    return vscbench::RunWithRatios(argc, argv, std::vector<vscbench::Ratio> __VA_ARGS__); \
  }

#endif  // VSCLEANUP_BENCH_BENCHMAIN_H
