// The pool of cleanup workers on its own: the worker bound, the limit per
// host, a failing host's single worker, jobs passing one held back, the
// unregister path's jobs first, and a stop with jobs still running (run
// under ThreadSanitizer by scripts/test).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "service/VSCleanupWorkers.h"

namespace {

// Jobs that block until released, counting how many run at once, in all
// and per host.
class Gate {
 public:
  VSCleanupWorkers::Job Job(uint64_t id, std::vector<std::string> hosts) {
    VSCleanupWorkers::Job job;
    job.recordId = id;
    job.hosts = hosts;
    job.run = [this, id, hosts](VSCleanupWorkers::Reporter& reporter) {
      reporter.Cleaning(hosts.empty() ? "" : hosts[0], "vm", "g" + std::to_string(id), "domain");
      std::unique_lock<std::mutex> lock(mutex_);
      ++running_;
      most_ = std::max(most_, running_);
      for (const std::string& host : hosts) {
        mostOn_[host] = std::max(mostOn_[host], ++on_[host]);
      }
      started_.push_back(id);
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_ || release_ > 0; });
      if (!open_) --release_;
      --running_;
      for (const std::string& host : hosts) --on_[host];
      ++ended_;
      changed_.notify_all();
    };
    job.dropped = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++dropped_;
    };
    return job;
  }
  // Lets |count| blocked jobs go (or all from now on).
  void Release(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    release_ += count;
    changed_.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitStarted(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return started_.size() >= count; });
  }
  bool WaitEnded(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_ >= count; });
  }
  std::vector<uint64_t> Started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  // The same, whatever order the threads took them in.
  std::vector<uint64_t> StartedSet() {
    std::vector<uint64_t> started = Started();
    std::sort(started.begin(), started.end());
    return started;
  }
  int Most() {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_;
  }
  int MostOn(const std::string& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    return mostOn_[host];
  }
  int Dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  int most_ = 0;
  int release_ = 0;
  int ended_ = 0;
  int dropped_ = 0;
  bool open_ = false;
  std::map<std::string, int> on_;
  std::map<std::string, int> mostOn_;
  std::vector<uint64_t> started_;
};

// Settles: what can start has started.
void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

TEST(WorkersTest, ABurstKeepsToTheWorkerBoundAndToTheLimitPerHost) {
  Gate gate;
  VSCleanupWorkers pool;
  pool.Configure({4, 2});
  // Twelve jobs on host A, then one on B and one on A and B.
  uint64_t id = 1;
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(pool.Submit(gate.Job(id++, {"A"})));
  ASSERT_TRUE(pool.Submit(gate.Job(id++, {"B"})));
  ASSERT_TRUE(pool.Submit(gate.Job(id++, {"A", "B"})));
  // Two on A, and the job on B passes the ten held back behind them.
  ASSERT_TRUE(gate.WaitStarted(3));
  Settle();
  EXPECT_EQ(gate.StartedSet(), (std::vector<uint64_t>{1, 2, 13}));
  EXPECT_EQ(pool.Running(), 3u);
  EXPECT_EQ(pool.Queued(), 11u);
  gate.Open();
  EXPECT_TRUE(pool.WaitIdle(10000));
  EXPECT_EQ(gate.Started().size(), 14u);
  EXPECT_LE(gate.Most(), 4);
  EXPECT_EQ(gate.MostOn("A"), 2);
  EXPECT_LE(gate.MostOn("B"), 2);
}

TEST(WorkersTest, AFailingHostGetsOneWorkerUntilItAnswersAgain) {
  Gate gate;
  VSCleanupWorkers pool;
  pool.Configure({8, 3});
  pool.NoteHost("dead", false);
  EXPECT_TRUE(pool.HostFailing("dead"));
  ASSERT_TRUE(pool.Submit(gate.Job(1, {"dead"})));
  ASSERT_TRUE(gate.WaitStarted(1));
  // One at a time, so that a thread that finds nothing it may start waits
  // before the next comes; the one job they may start then takes the last
  // of them: every thread is busy when the host recovers, and the jobs it
  // frees need threads of their own.
  for (uint64_t id = 2; id <= 5; ++id) {
    ASSERT_TRUE(pool.Submit(gate.Job(id, {"dead"})));
    Settle();
  }
  ASSERT_TRUE(pool.Submit(gate.Job(6, {"alive"})));
  ASSERT_TRUE(gate.WaitStarted(2));
  Settle();
  EXPECT_EQ(gate.StartedSet(), (std::vector<uint64_t>{1, 6}));
  // A call on it went through: the limit is the usual one again.
  pool.NoteHost("dead", true);
  ASSERT_TRUE(gate.WaitStarted(4));
  Settle();
  EXPECT_EQ(gate.Started().size(), 4u);
  gate.Open();
  EXPECT_TRUE(pool.WaitIdle(10000));
  EXPECT_EQ(gate.MostOn("dead"), 3);
}

TEST(WorkersTest, FailingHostsNobodyUsesAnyMoreDoNotPileUp) {
  // Host names come from what jobs register: a job that registers VMs on
  // ever new hosts that fail (a name the application's allowlist refuses
  // fails at once) and takes each back must not grow the pool for good.
  Gate gate;
  VSCleanupWorkers pool;
  pool.Configure({2, 2});
  pool.NoteHost("busy", false);
  ASSERT_TRUE(pool.Submit(gate.Job(1, {"busy"})));
  ASSERT_TRUE(gate.WaitStarted(1));
  const std::string padding(200, 'x');
  for (int i = 0; i < 5000; ++i) pool.NoteHost("h" + std::to_string(i) + padding, false);
  EXPECT_LE(pool.FailingHosts(), VSCleanupWorkers::kMostFailingHosts);
  // The hosts forgotten are the oldest; one a job still runs on stays.
  EXPECT_TRUE(pool.HostFailing("busy"));
  EXPECT_FALSE(pool.HostFailing("h0" + padding));
  EXPECT_TRUE(pool.HostFailing("h4999" + padding));
  gate.Open();
  EXPECT_TRUE(pool.WaitIdle(10000));
}

TEST(WorkersTest, ReportsWhatRunsAndWaitsAndPutsUrgentJobsFirst) {
  Gate gate;
  VSCleanupWorkers pool;
  pool.Configure({1, 1});
  ASSERT_TRUE(pool.Submit(gate.Job(1, {"H"})));
  ASSERT_TRUE(gate.WaitStarted(1));
  ASSERT_TRUE(pool.Submit(gate.Job(2, {"H"})));
  VSCleanupWorkers::Job urgent = gate.Job(3, {"H"});
  urgent.urgent = true;
  ASSERT_TRUE(pool.Submit(std::move(urgent)));
  const auto snapshot = pool.Snapshot();
  ASSERT_EQ(snapshot.size(), 3u);
  EXPECT_EQ(snapshot[0].recordId, 1u);
  EXPECT_TRUE(snapshot[0].running);
  EXPECT_EQ(snapshot[0].vmHost, "H");
  EXPECT_EQ(snapshot[0].vmGuid, "g1");
  EXPECT_NE(snapshot[0].since, 0);
  EXPECT_EQ(snapshot[1].recordId, 3u);  // the urgent one, ahead of 2
  EXPECT_FALSE(snapshot[1].running);
  EXPECT_EQ(snapshot[2].recordId, 2u);
  gate.Open();
  EXPECT_TRUE(pool.WaitIdle(10000));
  EXPECT_EQ(gate.Started(), (std::vector<uint64_t>{1, 3, 2}));
}

TEST(WorkersTest, StopDropsWhatWaitsAndLeavesWhatDoesNotEndInTime) {
  Gate gate;
  auto pool = std::make_unique<VSCleanupWorkers>();
  pool->Configure({2, 2});
  for (uint64_t id = 1; id <= 4; ++id) ASSERT_TRUE(pool->Submit(gate.Job(id, {"H"})));
  ASSERT_TRUE(gate.WaitStarted(2));
  // One of the two running ends during the stop's grace.
  std::thread releaser([&gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate.Release(1);
  });
  EXPECT_EQ(pool->Stop(1000), 1u);
  releaser.join();
  EXPECT_EQ(gate.Dropped(), 2);
  EXPECT_EQ(pool->Abandoned(), 1u);
  EXPECT_FALSE(pool->Submit(gate.Job(5, {"H"})));  // the caller keeps it
  // The one left ends on its own; the pool's end waits for it.
  gate.Open();
  pool.reset();
  EXPECT_TRUE(gate.WaitEnded(2));
}

}  // namespace
