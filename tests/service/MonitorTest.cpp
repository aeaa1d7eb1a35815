#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <new>
#include <set>
#include <string>

#include "HostTestSupport.h"
#include "ServiceTestSupport.h"
#include "platform/base/TqClock.h"

namespace {

using vsctest::kDeadPid;

class MonitorTest : public ::testing::Test, public vsctest::ServiceFixture {
 protected:
  // Counts the attempts a walk makes.
  size_t Attempts() const {
    // This line opens an attempt, so failed and successful ones both count. It matches only while
    // the record holds exactly one VM, which the tests using it keep to.
    return log.Count("Cleaning up process " + std::to_string(kDeadPid) + " with 1 VMs");
  }

  // Checks that the record is due exactly after |minutes| have strictly
  // passed: not at |minutes| * 60 seconds, nor half a second later, but one
  // whole second later.
  void ExpectPause(uint32_t minutes) {
    const size_t before = Attempts();
    clock_.Advance(minutes * 60.0);
    service().MonitorProcesses();
    EXPECT_EQ(Attempts(), before) << "too early after " << minutes << " minutes";
    clock_.Advance(0.5);
    service().MonitorProcesses();
    EXPECT_EQ(Attempts(), before) << "too early after " << minutes << " minutes and 0.5 s";
    clock_.Advance(0.5);
    service().MonitorProcesses();
    EXPECT_EQ(Attempts(), before + 1) << "not tried after " << minutes << " minutes";
  }

  // Moves on by Advance and by the pauses the service asks for, so hours of back-off take no real
  // time and stamps can be compared exactly.
  vsctest::FakeClock clock_;
};

TEST_F(MonitorTest, RunningProcessesAreNeverTouched) {
  RegisterProcess(static_cast<uint32_t>(getpid()), 1);
  RegisterVM(static_cast<uint32_t>(getpid()), 1, "n", "g");
  log.Clear();
  for (int walk = 0; walk < 3; ++walk) {
    // 100000 seconds is more than 27 hours, well past the default cap of 240 minutes, so no
    // back-off can be what holds the walk back.
    clock_.Advance(100000);
    service().MonitorProcesses();
  }
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(Records(), 1u);
}

TEST_F(MonitorTest, GoneProcessesAreCleanedAtTheFirstWalk) {
  RegisterProcess(kDeadPid, 5);
  RegisterVM(kDeadPid, 5, "n", "g");
  service().MonitorProcesses();
  // A new record has a lastCleanupAttempt of 0, which the line shows as not available.
  EXPECT_TRUE(
      log.Contains("Process [99999999] is not running, last cleanup attempted at [ not "
                   "available ]"));
  EXPECT_EQ(Records(), 0u);
  EXPECT_EQ(provider.Count("Cleanup(H,n,g,5,snapshot:s)"), 1u);
}

TEST_F(MonitorTest, BackOffDoublesUpToTheDefaultCap) {
  provider.script().failCleanup = {"g"};
  RegisterProcess(kDeadPid, 5);
  RegisterVM(kDeadPid, 5, "n", "g");
  service().MonitorProcesses();  // attempt 1, never failed before
  ASSERT_EQ(Attempts(), 1u);
  const time_t failedAt = Record(kDeadPid)->lastCleanupAttempt;
  EXPECT_EQ(failedAt, TqTime());
  // Each attempt fails and doubles the delay: the one made after 1 minute sets 2, and the one made
  // after 128 minutes is the ninth failure, whose 256 is cut to 240.
  for (uint32_t pause : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u}) {
    EXPECT_EQ(Record(kDeadPid)->backOffDelayMinutes, pause);
    ExpectPause(pause);
  }
  EXPECT_EQ(Record(kDeadPid)->backOffDelayMinutes, 240u);  // 256 capped
  const std::string reset =
      "Resetting exponential back-off delay for Process [job] PID[99999999] to [240] minutes "
      "[4.00] hours";
  EXPECT_EQ(log.Count(reset), 1u);  // at the ninth failure
  ExpectPause(240);
  ExpectPause(240);
  EXPECT_EQ(log.Count(reset), 3u);  // and at every later one
  EXPECT_EQ(Record(kDeadPid)->vmList.size(), 1u);

  // The line names when the last attempt failed, in asctime's form.
  struct tm local {};
  char text[32];
  // Read before the walk below, because that walk fails as well and stamps a new time.
  const time_t last = Record(kDeadPid)->lastCleanupAttempt;
  localtime_r(&last, &local);
  // asctime_r ends its text with a newline, so the expected message has a line break before its
  // closing bracket.
  asctime_r(&local, text);
  clock_.Advance(240 * 60 + 1);
  service().MonitorProcesses();
  EXPECT_TRUE(log.Contains("Process [99999999] is not running, last cleanup attempted at [ " +
                           std::string(text) + " ]"));
}

TEST_F(MonitorTest, OneHourCapAndZeroCap) {
  provider.script().failCleanup = {"g"};
  inspect().maxBackOffDelayHours() = 1;
  RegisterProcess(kDeadPid, 5);
  RegisterVM(kDeadPid, 5, "n", "g");
  service().MonitorProcesses();
  // Seven failures in all: the first walk's and one for each pause. The last would double 32 to
  // 64, which the cap of one hour cuts to 60.
  for (uint32_t pause : {1u, 2u, 4u, 8u, 16u, 32u}) ExpectPause(pause);
  EXPECT_EQ(Record(kDeadPid)->backOffDelayMinutes, 60u);
  EXPECT_EQ(log.Count("Resetting exponential back-off delay for Process [job] PID[99999999] to "
                      "[60] minutes [1.00] hours"),
            1u);
  ExpectPause(60);

  // The new cap counts from the next failure on. Until then the record keeps its 60 minutes, so
  // 3601 seconds must pass before a walk tries again.
  inspect().maxBackOffDelayHours() = 0;
  clock_.Advance(3601);
  service().MonitorProcesses();
  EXPECT_EQ(Record(kDeadPid)->backOffDelayMinutes, 0u);
  EXPECT_TRUE(
      log.Contains("Resetting exponential back-off delay for Process [job] PID[99999999] "
                   "to [0] minutes [0.00] hours"));
  ExpectPause(0);  // tried again at every walk a second or more later
  ExpectPause(0);
}

// The pause after a failure is measured on the monotonic clock: the wall
// clock set back a day must not hold a retry back for a day, nor set
// forward bring every waiting retry at once.
TEST_F(MonitorTest, WallClockJumpsDoNotMoveTheBackOff) {
  provider.script().failCleanup = {"g"};
  RegisterProcess(kDeadPid, 5);
  RegisterVM(kDeadPid, 5, "n", "g");
  service().MonitorProcesses();
  ASSERT_EQ(Attempts(), 1u);
  clock_.ShiftWall(-86400);
  ExpectPause(1);
  clock_.ShiftWall(2 * 86400);
  service().MonitorProcesses();
  EXPECT_EQ(Attempts(), 2u);
  ExpectPause(2);
  // The failure is still told in wall-clock time.
  EXPECT_EQ(Record(kDeadPid)->lastCleanupAttempt, TqTime());
}

// A walk that memory fails at any step, whether its cleanups succeed or
// fail, leaves no record marked as being cleaned: a mark left behind would
// keep the record from ever being cleaned, and hold its process's requests
// for ever.
TEST_F(MonitorTest, AWalkThatFailsAtAnyStepLeavesEveryRecordToTheNext) {
  constexpr uint32_t kOtherDeadPid = kDeadPid - 1;
  int round = 0;
  // Two dead processes with a VM each, of GUIDs not cleaned before (a VM
  // cleaned a moment ago is not cleaned again); |fail|: their cleanups fail.
  auto registerBoth = [&](bool fail) {
    ++round;
    const std::string first = "a" + std::to_string(round);
    const std::string second = "b" + std::to_string(round);
    provider.script().failCleanup.clear();
    if (fail) provider.script().failCleanup = {first, second};
    RegisterProcess(kDeadPid, 5);
    RegisterVM(kDeadPid, 5, "n", first);
    RegisterProcess(kOtherDeadPid, 6);
    RegisterVM(kOtherDeadPid, 6, "n", second);
  };
  // Cleans what is left, whatever its back-off.
  auto cleanAll = [&] {
    provider.script().failCleanup.clear();
    clock_.Advance(24 * 3600);
    service().MonitorProcesses();
    EXPECT_EQ(Records(), 0u);
  };
  for (const bool cleanupsFail : {false, true}) {
    SCOPED_TRACE(cleanupsFail ? "cleanups fail" : "cleanups succeed");
    registerBoth(cleanupsFail);
    const uint64_t start = clock_.TickReads();
    service().MonitorProcesses();
    const uint64_t reads = clock_.TickReads() - start;
    EXPECT_EQ(Records(), cleanupsFail ? 2u : 0u);
    cleanAll();
    size_t failed = 0;
    for (uint64_t step = 1; step <= reads; ++step) {
      SCOPED_TRACE("clock read " + std::to_string(step) + " of " + std::to_string(reads) +
                   " fails");
      registerBoth(cleanupsFail);
      clock_.FailTickRead(step);
      try {
        service().MonitorProcesses();
      } catch (const std::bad_alloc&) {
        ++failed;
      }
      clock_.FailTickRead(0);
      for (const uint32_t pid : {kDeadPid, kOtherDeadPid}) {
        const VSCleanupProcessInfo* record = Record(pid);
        // Checked before anything else: a request would wait for the mark.
        ASSERT_TRUE(record == nullptr || !record->cleaning) << pid;
      }
      cleanAll();
    }
    // At least the look at each record, and when they fail, the note of
    // each failure.
    EXPECT_GE(failed, cleanupsFail ? 4u : 2u);
  }
}

TEST_F(MonitorTest, RecordLeftByUnregisterIsTriedOnceItsProcessIsGone) {
  provider.script().failCleanup = {"g"};
  RegisterProcess(kDeadPid, 5);
  RegisterVM(kDeadPid, 5, "n", "g");
  // The unregister request makes the first attempt itself. It fails, so the record stays, with its
  // VM and the time of the attempt.
  Deliver(vsctest::ProcessRequest(VSCleanupUnregisterProcess::kTagId, kDeadPid, 5));
  ASSERT_EQ(Attempts(), 1u);
  ExpectPause(0);  // backOffDelayMinutes stayed 0: due a second later
  // The failed walk raises the delay from 0 to 1, which the failed unregister did not.
  EXPECT_EQ(Record(kDeadPid)->backOffDelayMinutes, 1u);
}

TEST_F(MonitorTest, ShutdownWaitWithAnEmptyRegistryReturnsAtOnce) {
  EXPECT_TRUE(service().WaitForProcessesToUnregister());
  EXPECT_TRUE(clock_.Sleeps().empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(MonitorTest, ShutdownWaitGivesUpAfterTwoMinutes) {
  RegisterProcess(static_cast<uint32_t>(getpid()), 1);
  log.Clear();
  EXPECT_FALSE(service().WaitForProcessesToUnregister());
  std::vector<std::string> expected;
  // The count is logged before each pause and once more before giving up. At 120 seconds the limit
  // is reached but not exceeded, so a ninth pause follows and the wait ends at 135: ten lines,
  // nine pauses of 15000 milliseconds.
  for (int seconds = 0; seconds <= 135; seconds += 15) {
    expected.push_back("There are still [1] processes registered after [" +
                       std::to_string(seconds) + "] seconds");
  }
  expected.push_back("timeout exceeded waiting for processes to unregister");
  EXPECT_EQ(log.Messages(), expected);
  EXPECT_EQ(clock_.Sleeps(), std::vector<unsigned int>(9, 15000));
  EXPECT_EQ(Records(), 1u);
}

TEST_F(MonitorTest, ShutdownWaitEndsWhenTheRegistryEmpties) {
  RegisterProcess(static_cast<uint32_t>(getpid()), 1);
  // The hook runs inside the service's pause, after the clock has recorded it. The registry thus
  // empties during the second pause, and the wait must end without a third.
  clock_.OnSleep([this] {
    if (clock_.Sleeps().size() == 2) {
      Deliver(vsctest::ProcessRequest(VSCleanupUnregisterProcess::kTagId, getpid(), 1));
    }
  });
  EXPECT_TRUE(service().WaitForProcessesToUnregister());
  EXPECT_EQ(clock_.Sleeps().size(), 2u);
  clock_.OnSleep(nullptr);
}

TEST_F(MonitorTest, CleanUpStopsTheMonitorAfterOneLastWalk) {
  std::string text;
  int number = 0;
  ASSERT_FALSE(service().Initialize(0, nullptr, text, number, nullptr).IsError());
  ASSERT_TRUE(vsctest::WaitFor([this] { return log.Contains("Monitor thread running"); }, 5000));
  RegisterProcess(static_cast<uint32_t>(getpid()), 1);  // never unregisters
  // A gone process whose cleanup failed once: due again a minute later.
  provider.script().failCleanup = {"g"};
  RegisterProcess(kDeadPid, 2);
  RegisterVM(kDeadPid, 2, "n", "g");
  service().MonitorProcesses();
  // The monitor thread is running too, so the failing attempt may be its own and not that of the
  // call above. The provider has to go on failing until the line is there.
  ASSERT_TRUE(vsctest::WaitFor(
      [this] { return log.Contains("Failed to cleanup VM [n] [g] [snapshot:s]"); }, 5000));
  provider.script().failCleanup.clear();
  // The shutdown wait moves the clock on by its pauses (2 minutes and
  // more): the record is due at the walk that follows the stop.
  service().CleanUp();
  EXPECT_FALSE(inspect().monitorRunning());
  EXPECT_EQ(Records(), 1u);  // the live one stays
  const auto messages = log.Messages();
  // Yields the size of the list when the line is missing. The checks below form a rising chain
  // that ends under that size, so they also prove that all three lines were logged.
  auto at = [&](const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) - messages.begin();
  };
  EXPECT_LT(at("timeout exceeded waiting for processes to unregister"),
            at("Successfully cleaned up all [1] VMs from process 99999999 "));
  EXPECT_LT(at("Successfully cleaned up all [1] VMs from process 99999999 "),
            at("Monitor thread exiting"));
  EXPECT_LT(at("Monitor thread exiting"), static_cast<long>(messages.size()));
}

TEST_F(MonitorTest, AGoneProcessIsCleanedOnceItsSessionEnds) {
  std::string text;
  int number = 0;
  ASSERT_FALSE(service().Initialize(0, nullptr, text, number, nullptr).IsError());
  // What a job sent before it died is handled before its death: its VM
  // taken back in its last messages is left alone, the other one cleaned.
  const pid_t child = fork();
  // The service's threads are already running at the fork, so the child calls nothing but pause
  // and _exit, which are allowed in that state.
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  const uint32_t pid = static_cast<uint32_t>(child);
  const TqnHandle_t session = OpenSession(pid);
  service().IncomingMsgXMLCallback(CTqNetworkServer::TQN_CALLBACK_CONNECTED, &server(), session,
                                   nullptr);
  DeliverOn(session, vsctest::ProcessRequest(VSCleanupRegisterProcess::kTagId, pid, 3));
  DeliverOn(session, vsctest::VMRequest(VSCleanupRegisterVM::kTagId, pid, 3, "H", "kept", "g-kept",
                                        "snapshot:s"));
  DeliverOn(session, vsctest::VMRequest(VSCleanupRegisterVM::kTagId, pid, 3, "H", "back", "g-back",
                                        "snapshot:s"));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  usleep(100 * 1000);  // the monitor knows of the death now, and waits for the session
  // The process is dead but its session is still open. Cleaning now would also take the VM that
  // the request below is about to give back.
  EXPECT_EQ(provider.Count("Cleanup("), 0u);
  DeliverOn(session, vsctest::VMRequest(VSCleanupUnregisterVM::kTagId, pid, 3, "H", "back",
                                        "g-back", "snapshot:s"));
  service().IncomingMsgXMLCallback(CTqNetworkServer::TQN_CALLBACK_DISCONNECTED, &server(), session,
                                   nullptr);
  EXPECT_TRUE(vsctest::WaitFor([this] { return provider.Count("Cleanup(") == 1; }, 5000));
  EXPECT_EQ(provider.Count("Cleanup(H,kept,g-kept,3,snapshot:s)"), 1u);
  EXPECT_EQ(provider.Count("Cleanup(H,back,"), 0u);
  // The record goes only after the provider's call, on another thread, so the count above does not
  // yet prove that it is gone.
  EXPECT_TRUE(vsctest::WaitFor([this] { return Records() == 0; }, 5000));
  service().CleanUp();
}

}  // namespace
