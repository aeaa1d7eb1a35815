// The journal on the real file system: append throughput with its syncs
// (1 and 64 appending threads), the latency of one durable record, and the
// replay of 100,000 records at Open.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "SyncHookEnv.h"
#include "TestSupport.h"
#include "platform/journal/TqJournal.h"
#include "platform/log/EvLogFile.h"
#include "platform/settings/TqPaths.h"

namespace {

using Clock = std::chrono::steady_clock;

// The registrations of the cleanup service run at 100,000-150,000 a second
// through the host; the journal must keep at least half of that pace.
constexpr double kAppendGoalPerSecond = 75000;
constexpr double kReplayGoalMs = 1000;
constexpr int kReplayRecords = 100000;

// Counts the journal's syncs on the way to the real file system.
class CountingEnv {
 public:
  ITqJournalEnv* env() { return &env_; }
  uint64_t Syncs() const { return syncs_.load(); }

 private:
  std::atomic<uint64_t> syncs_{0};
  vsctest::SyncHookEnv env_{[this] { ++syncs_; }};
};

// A record the size of a registration: about 200 bytes.
std::string Registration(int thread, int index) {
  char text[256];
  std::snprintf(text, sizeof text,
                "vm|pid=%d|start=%d|job=%d|host=esx-host-%02d.lab.example.com|name=build agent vm "
                "%d|guid=6695eb01-f6a4-%04x-79aa-%012x|cleanup=snapshot:job-%d-before",
                100000 + thread, 4711 + index, 4711000 + thread, thread % 40, index, index & 0xffff,
                thread, 4711000 + thread);
  return text;
}

std::string FreshFolder(const vsctest::ScopedAgentRoot& root, const char* name) {
  const std::string folder = root.Path() + "/var/lib/tqagent/" + name;
  vsctest::RemoveTree(folder);
  return folder;
}

// Times |threads| threads, each running |appender(journal, t)| on a fresh
// journal, until the last record is durable; false (the benchmark skipped)
// when the journal cannot be opened.
struct AppendRun {
  double seconds = 0;
  uint64_t syncs = 0;
};

template <typename Appender>
bool TimeAppenders(benchmark::State& state, const char* folder, int threads, Appender appender,
                   AppendRun& run) {
  vsctest::ScopedAgentRoot root;
  for (auto _ : state) {
    CountingEnv env;
    TqJournalOptions options;
    options.folder = FreshFolder(root, folder);
    options.env = env.env();
    TqJournal journal;
    if (journal.Open(options, nullptr).IsError()) {
      state.SkipWithError("cannot open the journal");
      return false;
    }
    const uint64_t syncsBefore = env.Syncs();
    const auto start = Clock::now();
    std::vector<std::thread> appenders;
    for (int t = 0; t < threads; ++t)
      appenders.emplace_back([&journal, &appender, t] { appender(journal, t); });
    for (std::thread& thread : appenders) thread.join();
    journal.Flush(-1);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    run.seconds += elapsed;
    run.syncs += env.Syncs() - syncsBefore;
  }
  return true;
}

// |threads| threads append 200,000 records in all without waiting; the
// time runs until the last of them is durable.
void BM_Append(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kRecords = 200000;
  AppendRun run;
  const bool ran = TimeAppenders(
      state, "append", threads,
      [threads](TqJournal& journal, int t) {
        for (int i = t; i < kRecords; i += threads) journal.Append(Registration(t, i));
      },
      run);
  if (!ran) return;
  const double records = static_cast<double>(kRecords) * static_cast<double>(state.iterations());
  state.counters["records_per_s"] = records / run.seconds;
  state.counters["records_per_sync"] = run.syncs > 0 ? records / static_cast<double>(run.syncs) : 0;
}
BENCHMARK(BM_Append)->Arg(1)->Arg(64)->Iterations(3)->UseManualTime()->Unit(
    benchmark::kMillisecond);

// |threads| threads each append a record and wait until it is durable, over
// and over: the latency of one durable record, and how syncs are shared.
void BM_AppendAndWait(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kPerThread = 200;
  AppendRun run;
  const bool ran = TimeAppenders(
      state, "wait", threads,
      [](TqJournal& journal, int t) {
        for (int i = 0; i < kPerThread; ++i) {
          journal.Append(Registration(t, i));
          journal.Flush(-1);
        }
      },
      run);
  if (!ran) return;
  const double records =
      static_cast<double>(threads) * kPerThread * static_cast<double>(state.iterations());
  state.counters["records_per_s"] = records / run.seconds;
  state.counters["ms_per_durable_record"] = run.seconds * 1000 * threads / records;
  state.counters["records_per_sync"] = run.syncs > 0 ? records / static_cast<double>(run.syncs) : 0;
}
BENCHMARK(BM_AppendAndWait)
    ->Arg(1)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Open of a folder holding 100,000 records: half in the snapshot, half in
// the journal after it. The files are checked whole, then handed over.
void BM_Replay100k(benchmark::State& state) {
  vsctest::ScopedAgentRoot root;
  TqJournalOptions options;
  options.folder = FreshFolder(root, "replay");
  {
    TqJournal journal;
    journal.Open(options, nullptr);
    std::vector<std::string> snapshot;
    for (int i = 0; i < kReplayRecords / 2; ++i) snapshot.push_back(Registration(i % 64, i));
    journal.Compact(std::move(snapshot));
    for (int i = kReplayRecords / 2; i < kReplayRecords; ++i) {
      journal.Append(Registration(i % 64, i));
    }
    if (journal.Flush(60000).IsError()) {
      state.SkipWithError("cannot write the records");
      return;
    }
  }
  double seconds = 0;
  for (auto _ : state) {
    size_t records = 0;
    size_t bytes = 0;
    TqJournal journal;
    const auto start = Clock::now();
    journal.Open(options, [&](std::string_view record) {
      ++records;
      bytes += record.size();
    });
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    if (records != kReplayRecords) {
      state.SkipWithError("records missing");
      return;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["ms"] = seconds * 1000 / static_cast<double>(state.iterations());
  vscbench::Value("journal_replay_100000_records",
                  seconds * 1000 / static_cast<double>(state.iterations()), "ms", vscbench::kAtMost,
                  kReplayGoalMs);
}
BENCHMARK(BM_Replay100k)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

VSC_BENCH_MAIN()
