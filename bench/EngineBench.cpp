// Reading cleanup strings and the recent-cleanup tracker path.
#include <benchmark/benchmark.h>

#include "BenchMain.h"
#include "platform/base/TqClock.h"
#include "platform/log/EvLogFile.h"
#include "vscleanup/vscleanup.h"

namespace {

std::string ManyGroups(int groups) {
  std::string text;
  for (int i = 0; i < groups; ++i) {
    std::string group = vscleanup::GenerateVSCleanupString(
        4711, "APP17", "esx-host-" + std::to_string(i % 16) + ".lab.example.com",
        "build agent vm " + std::to_string(i), "6695eb01-f6a4-8304-79aa-" + std::to_string(i),
        "snapshot:job-4711-before");
    group.pop_back();  // joined without their NULs
    text += group;
  }
  return text;
}

void BM_ParseCleanupString(benchmark::State& state) {
  const std::string text = ManyGroups(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    vscleanup engine;
    bool ok = engine.ParseVSCleanupString(text);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.counters["groups"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ParseCleanupString)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Reading is linear in the groups: 10,000 cost at most 12 times what 1,000
// do. The two are read alternately in one loop and their medians compared,
// so that the machine's moods weigh on both alike.
void BM_ParseTenThousandVsThousandGroups(benchmark::State& state) {
  const std::string small = ManyGroups(1000);
  const std::string large = ManyGroups(10000);
  auto parse = [](const std::string& text) {
    vscleanup engine;
    const bool ok = engine.ParseVSCleanupString(text);
    benchmark::DoNotOptimize(ok);
    return ok;
  };
  vscbench::Interleaved times;
  for (auto _ : state) {
    times = vscbench::Interleave(
        25, [&] { return parse(large); }, [&] { return parse(small); });
  }
  if (!times.complete) {
    return vscbench::Fail(state, {"cleanup_string_10000_vs_1000_groups"}, "a string did not parse");
  }
  const double large_ms = vscbench::Median(times.a) / 1000;
  const double small_ms = vscbench::Median(times.b) / 1000;
  state.counters["ms_10000"] = large_ms;
  state.counters["ms_1000"] = small_ms;
  vscbench::Ratio("cleanup_string_10000_vs_1000_groups", large_ms, small_ms, "ms",
                  vscbench::kAtMost, 12);
}
BENCHMARK(BM_ParseTenThousandVsThousandGroups)->Iterations(1)->Unit(benchmark::kMillisecond);

// Fills the tracker with 10,000 fresh entries; a key that is not among them.
std::string FillTracker() {
  vscleanup::c_recentCleanupMap.clear();
  TqCriticalSectionLock lock(vscleanup::c_recentCleanupMapLock);
  for (int i = 0; i < 10000; ++i) {
    vscleanup::AddRecentCleanup(vscleanup::GenerateRecentCleanupKey(
        4711, "6695eb01-f6a4-8304-79aa-" + std::to_string(i), "snapshot:job-4711-before"));
  }
  return vscleanup::GenerateRecentCleanupKey(4711, "6695eb01-f6a4-8304-79aa-new",
                                             "snapshot:job-4711-before");
}

// Prune, check and add under the tracker lock, as PerformCleanup does, with
// 10,000 fresh entries in the map.
void BM_TrackerPath(benchmark::State& state) {
  const std::string key = FillTracker();
  for (auto _ : state) {
    TqCriticalSectionLock lock(vscleanup::c_recentCleanupMapLock);
    vscleanup::PruneRecentCleanupMap();
    if (!vscleanup::CheckRecentCleanup(key)) vscleanup::AddRecentCleanup(key);
    vscleanup::RemoveRecentCleanup(key);
  }
  state.counters["entries"] = static_cast<double>(vscleanup::c_recentCleanupMap.size());
  vscleanup::c_recentCleanupMap.clear();
}
BENCHMARK(BM_TrackerPath)->Unit(benchmark::kMicrosecond);

// The uncommon path: an entry written straight into the map makes pruning
// walk all 10,000 entries and build its index anew.
void BM_PruneAfterDirectWrite(benchmark::State& state) {
  const std::string key = FillTracker();
  TqCriticalSectionLock lock(vscleanup::c_recentCleanupMapLock);
  for (auto _ : state) {
    vscleanup::c_recentCleanupMap[key] = TqTime();
    vscleanup::PruneRecentCleanupMap();
    vscleanup::RemoveRecentCleanup(key);
  }
  state.counters["entries"] = static_cast<double>(vscleanup::c_recentCleanupMap.size());
  vscleanup::c_recentCleanupMap.clear();
  vscleanup::PruneRecentCleanupMap();
}
BENCHMARK(BM_PruneAfterDirectWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

VSC_BENCH_MAIN()
