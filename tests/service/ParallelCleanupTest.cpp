// Cleanups on the service's workers: a hanging host does not hold up a
// healthy one (and the status shows it in progress), the same cleanup never
// runs twice at once, an unregistration's cleanup runs on a worker and is
// done when its handler returns, and a stop with cleanups still running
// (run under ThreadSanitizer by scripts/test).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "HostTestSupport.h"
#include "ServiceTestSupport.h"
#include "platform/base/TqCancel.h"
#include "platform/messages/RKField.h"

namespace {

using VirtualServer::VSCleanupStatusProcess;
using VirtualServer::VSCleanupStatusRequest;
using VirtualServer::VSCleanupStatusSummary;
using vsctest::kDeadPid;

// Holds the provider's cleanups of the hosts it is told of until released.
class HeldHosts {
 public:
  explicit HeldHosts(std::set<std::string> hosts) : hosts_(std::move(hosts)) {}
  ~HeldHosts() { Release(); }
  std::function<void(const MountCtx&)> Hook() {
    return [this](const MountCtx& context) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (hosts_.count(context.vmHost) == 0) return;
      ++held_;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
    };
  }
  bool WaitHeld(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ >= count; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> hosts_;
  int held_ = 0;
  bool released_ = false;
};

class ParallelCleanupTest : public ::testing::Test, public vsctest::ServiceFixture {
 protected:
  void Start() {
    std::string text;
    int number = 0;
    ASSERT_FALSE(service().Initialize(0, nullptr, text, number, nullptr).IsError());
  }
  void Stop() {
    stopped_ = true;
    service().CleanUp();
  }
  void TearDown() override {
    if (!stopped_) Stop();
    provider.script().onCleanup = nullptr;
  }
  bool stopped_ = false;
  // A dead process with one VM.
  void Dead(uint32_t pid, TQJobID job, const std::string& host, const std::string& guid) {
    RegisterProcess(pid, job);
    RegisterVM(pid, job, "vm-" + guid, guid, "snapshot:s", host);
  }
};

TEST_F(ParallelCleanupTest, AHangingHostDoesNotHoldUpAHealthyOne) {
  Start();
  HeldHosts held({"hang"});
  provider.script().onCleanup = held.Hook();
  Dead(kDeadPid, 1, "hang", "g-hang");
  Dead(kDeadPid - 1, 2, "ok", "g-ok");
  const auto start = std::chrono::steady_clock::now();
  service().MonitorProcesses();
  ASSERT_TRUE(held.WaitHeld(1));
  EXPECT_TRUE(vsctest::WaitFor([this] { return Record(kDeadPid - 1) == nullptr; }, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(provider.Count("Cleanup(ok,vm-g-ok,g-ok,2,"), 1u);

  // The status shows the one in progress: its VM and since when.
  Deliver(VSCleanupStatusRequest());
  bool sawRunning = false;
  for (;;) {
    std::unique_ptr<RKMessageBase> reply = Reply();
    ASSERT_NE(reply, nullptr);
    if (reply->getTagID() == VSCleanupStatusSummary::kTagId) {
      EXPECT_EQ(RKGetInt64(*reply, VSCleanupStatusSummary::kCleanupsRunning), 1);
      EXPECT_EQ(RKGetInt64(*reply, VSCleanupStatusSummary::kCleanupWorkers), 8);
      break;
    }
    ASSERT_EQ(reply->getTagID(), VSCleanupStatusProcess::kTagId);
    EXPECT_EQ(RKGetInt64(*reply, VSCleanupStatusProcess::kCleaning), 2);
    EXPECT_GE(RKGetInt64(*reply, VSCleanupStatusProcess::kCleaningSince),
              static_cast<long long>(TqTime() - 60));
    const RKMessageBase& vm = RKObject(*reply, VSCleanupStatusProcess::kCleaningVm, false);
    EXPECT_EQ(VSCleanupVMInfo::VmHost(vm), "hang");
    EXPECT_EQ(VSCleanupVMInfo::VmGuid(vm), "g-hang");
    sawRunning = true;
  }
  EXPECT_TRUE(sawRunning);
  held.Release();
  ASSERT_TRUE(inspect().WaitForCleanups());
  EXPECT_EQ(Records(), 0u);
}

// Two records of one job with the same VM (say a job's two processes): the
// cleanup starts once; the other worker finds it started and skips it.
TEST_F(ParallelCleanupTest, TwoWorkersNeverRunTheSameCleanup) {
  Start();
  HeldHosts held({"h1", "h2"});
  provider.script().onCleanup = held.Hook();
  RegisterProcess(kDeadPid, 7);
  RegisterVM(kDeadPid, 7, "vm", "g-same", "snapshot:s", "h1");
  RegisterProcess(kDeadPid - 1, 7);
  RegisterVM(kDeadPid - 1, 7, "vm", "g-same", "snapshot:s", "h2");
  service().MonitorProcesses();
  ASSERT_TRUE(held.WaitHeld(1));
  EXPECT_TRUE(vsctest::WaitFor(
      [this] { return log.ContainsPart("Skipping cleanup of vm [vm/g-same] [snapshot:s]"); },
      5000));
  EXPECT_EQ(provider.Count("Cleanup("), 1u);
  held.Release();
  ASSERT_TRUE(inspect().WaitForCleanups());
  EXPECT_EQ(provider.Count("Cleanup("), 1u);
  EXPECT_EQ(Records(), 0u);
}

TEST_F(ParallelCleanupTest, AnUnregistrationIsCleanedOnAWorkerBeforeItsHandlerReturns) {
  Start();
  std::mutex mutex;
  std::set<std::thread::id> threads;
  provider.script().onCleanup = [&](const MountCtx&) {
    std::lock_guard<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
  };
  const uint32_t self = static_cast<uint32_t>(getpid());
  RegisterProcess(self, 3);
  RegisterVM(self, 3, "a", "g-a");
  RegisterVM(self, 3, "b", "g-b");
  Deliver(vsctest::ProcessRequest(VSCleanupUnregisterProcess::kTagId, self, 3));
  EXPECT_EQ(Records(), 0u);
  EXPECT_EQ(provider.Count("Cleanup("), 2u);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(threads.size(), 1u);  // one engine, its VMs in order
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

// A stop waits for the last cleanups for a while, then has them give up:
// a command that can is killed and its record stays for the next host; one
// that cannot is left running, and the host is told so.
TEST_F(ParallelCleanupTest, AStopWithCleanupsRunningGivesUpWithinItsLimits) {
  Start();
  inspect().StopWaits(200, 300);
  HeldHosts stubborn({"stubborn"});
  provider.script().failCleanup = {"g-polite"};
  provider.script().onCleanup = [&stubborn](const MountCtx& context) {
    if (context.vmHost == "polite") {
      // As the command provider does: it gives up once told to.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!TqCancel::Raised() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return;
    }
    stubborn.Hook()(context);
  };
  Dead(kDeadPid, 1, "polite", "g-polite");
  Dead(kDeadPid - 1, 2, "stubborn", "g-stubborn");
  service().MonitorProcesses();
  ASSERT_TRUE(stubborn.WaitHeld(1));
  ASSERT_TRUE(vsctest::WaitFor([this] { return inspect().workers().Running() == 2; }, 5000));
  const auto start = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(TqCancel::Raised());
  EXPECT_EQ(service().WorkStillRunning(), 1u);
  EXPECT_TRUE(log.ContainsPart("1 cleanups did not end when told to give up"));
  {
    // The one that gave up failed: it waits for the next host, unmarked.
    auto lock = inspect().Lock();
    const VSCleanupProcessInfo* polite = service().FindProcess(kDeadPid);
    ASSERT_NE(polite, nullptr);
    EXPECT_FALSE(polite->cleaning);
    EXPECT_EQ(polite->failedAttempts, 1u);
  }
  stubborn.Release();
  EXPECT_TRUE(vsctest::WaitFor([this] { return service().WorkStillRunning() == 0; }, 5000));
  TqCancel::Lower();
}

}  // namespace
