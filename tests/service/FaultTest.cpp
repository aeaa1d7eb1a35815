// The service under faults: a walk that cannot look at processes for want
// of descriptors, and providers that hang while other jobs keep working.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "AllocationFaults.h"
#include "HostTestSupport.h"
#include "ServiceTestSupport.h"
#include "platform/base/TqProcess.h"

namespace {

using vsctest::kDeadPid;

// Lowers this process's descriptor limit to just above what it uses and
// fills the table, so that no descriptor can be had; gives both back when
// it goes.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 2;
    if (DIR* dir = opendir("/proc/self/fd")) {
      while (dirent* entry = readdir(dir)) highest = std::max(highest, std::atoi(entry->d_name));
      closedir(dir);
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(highest) + 32);
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    active_ = errno == EMFILE;
  }
  ~DescriptorShortage() {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool Active() const { return active_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool active_ = false;
};

// Opens once; waits until opened.
class Latch {
 public:
  void Open() {
    if (!opened_.exchange(true)) promise_.set_value();
  }
  void Wait() { future_.wait(); }
  bool WaitFor(int seconds) {
    return future_.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
  }
  bool IsOpen() const { return opened_; }

 private:
  std::atomic<bool> opened_{false};
  std::promise<void> promise_;
  std::shared_future<void> future_{promise_.get_future().share()};
};

class ServiceFaultTest : public ::testing::Test, public vsctest::ServiceFixture {
 protected:
  std::string CannotTell(uint32_t pid) const {
    return "Cannot tell whether process [" + std::to_string(pid) +
           "] runs (the lookup failed); its VMs are not cleaned until it can be told";
  }
  // The messages logged for |job|, in order.
  std::vector<std::string> JobLines(TQJobID job) const {
    std::vector<std::string> lines;
    for (const auto& line : log.Lines()) {
      if (line.hasJob && line.job == job) lines.push_back(line.message);
    }
    return lines;
  }
  // Makes the fake provider block in the cleanup of the VM |guid| until
  // release_ opens; entered_ opens when it got there.
  void HangIn(const std::string& guid) {
    provider.script().onCleanup = [this, guid](const MountCtx& context) {
      if (context.vmGuid != guid) return;
      entered_.Open();
      release_.Wait();
    };
  }
  // How many VMs the record of |pid| holds; -1: no record.
  long VMsOf(uint32_t pid) {
    auto lock = inspect().Lock();
    const VSCleanupProcessInfo* record = service().FindProcess(pid);
    return record != nullptr ? static_cast<long>(record->vmList.size()) : -1;
  }
  // Another job's whole round: register, a VM in and out, unregister. Each
  // request has returned when the next is sent.
  void AnotherJobComesAndGoes(TQJobID job) {
    const uint32_t self = static_cast<uint32_t>(getpid());
    RegisterProcess(self, job);
    ASSERT_EQ(VMsOf(self), 0);
    RegisterVM(self, job, "other", "g-other");
    ASSERT_EQ(VMsOf(self), 1);
    Deliver(vsctest::VMRequest(VSCleanupUnregisterVM::kTagId, self, job, "H", "other", "g-other",
                               "snapshot:s"));
    ASSERT_EQ(VMsOf(self), 0);
    Deliver(vsctest::ProcessRequest(VSCleanupUnregisterProcess::kTagId, self, job));
    ASSERT_EQ(VMsOf(self), -1);
  }

  // Runs |body| on a thread of its own; the thread is let go and joined
  // when the test ends, whatever it asserted.
  void InBackground(std::function<void()> body) { background_ = std::thread(std::move(body)); }
  void TearDown() override {
    release_.Open();
    if (background_.joinable()) background_.join();
  }

  Latch entered_;
  Latch release_;
  std::thread background_;
};

TEST_F(ServiceFaultTest, AWalkWithoutDescriptorsCleansNothingSaysSoOnceAndCleansOnceItCanTell) {
  if (vsctest::kAddressSanitizer) GTEST_SKIP() << vsctest::kSanitizerNeedsDescriptors;
  // A job that ends while nothing can be looked up: until it is reaped
  // only /proc tells that it is gone.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(go[1]);
    char byte;
    (void)!read(go[0], &byte, 1);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  close(go[0]);
  const uint32_t ended = static_cast<uint32_t>(child);
  const uint32_t live = static_cast<uint32_t>(getpid());
  const TqnHandle_t session = OpenSession(ended);  // its peer, start time and all
  close(go[1]);                                    // the job ends and stays a zombie
  ASSERT_TRUE(
      vsctest::WaitFor([&] { return TqLookupProcess(ended) == TqProcessState::kGone; }, 10000));
  log.Clear();
  {
    // Registered during the shortage, the jobs get no pidfd: only /proc
    // could tell, and it cannot.
    DescriptorShortage shortage;
    ASSERT_TRUE(shortage.Active());
    DeliverOn(session, vsctest::ProcessRequest(VSCleanupRegisterProcess::kTagId, ended, 5));
    DeliverOn(session, vsctest::VMRequest(VSCleanupRegisterVM::kTagId, ended, 5, "H", "n", "g",
                                          "snapshot:s"));
    RegisterProcess(live, 6);
    RegisterVM(live, 6, "live", "g-live");
    for (int walk = 0; walk < 3; ++walk) service().MonitorProcesses();
  }
  EXPECT_EQ(provider.Count("Cleanup("), 0u);
  EXPECT_EQ(Records(), 2u);
  EXPECT_EQ(log.Count(CannotTell(ended)), 1u);
  EXPECT_EQ(log.Count(CannotTell(live)), 1u);

  // Descriptors are back: the ended job is told gone and cleaned, the
  // living one is told running and left alone.
  service().MonitorProcesses();
  EXPECT_EQ(provider.Count("Cleanup(H,n,g,5,snapshot:s)"), 1u);
  EXPECT_EQ(provider.Count("Cleanup("), 1u);
  EXPECT_EQ(VMsOf(ended), -1);
  EXPECT_EQ(VMsOf(live), 1);
  EXPECT_EQ(log.Count(CannotTell(ended)), 1u);
  EXPECT_EQ(log.Count(CannotTell(live)), 1u);
  waitpid(child, nullptr, 0);
}

TEST_F(ServiceFaultTest, AHangingMonitorCleanupHoldsUpNoOtherJobAndIsNotPickedAgain) {
  HangIn("g-hang");
  RegisterProcess(kDeadPid, 5);
  RegisterVM(kDeadPid, 5, "hang", "g-hang");
  log.Clear();
  InBackground([this] { service().MonitorProcesses(); });
  ASSERT_TRUE(entered_.WaitFor(30));

  AnotherJobComesAndGoes(6);
  // A second walk meanwhile leaves the record being cleaned alone.
  service().MonitorProcesses();
  EXPECT_EQ(provider.Count("Cleanup("), 1u);
  EXPECT_FALSE(release_.IsOpen());  // all of the above ran while the provider hung

  release_.Open();
  background_.join();
  EXPECT_EQ(Records(), 0u);
  EXPECT_EQ(provider.Count("Cleanup(H,hang,g-hang,5,snapshot:s)"), 1u);
  EXPECT_EQ(JobLines(5), (std::vector<std::string>{
                             "Cleaning up process 99999999 with 1 VMs",
                             "Cleaning up VM [hang] [g-hang] [snapshot:s]",
                             "Successfully cleaned up VM [hang] [g-hang] [snapshot:s]",
                             "Successfully cleaned up all [1] VMs from process 99999999 ",
                         }));
  // The walk's own line about the record comes first.
  const auto messages = log.Messages();
  const auto notRunning =
      std::find(messages.begin(), messages.end(),
                "Process [99999999] is not running, last cleanup attempted at [ not available ]");
  const auto cleaning =
      std::find(messages.begin(), messages.end(), "Cleaning up process 99999999 with 1 VMs");
  EXPECT_LT(notRunning, cleaning);
}

TEST_F(ServiceFaultTest, AHangingUnregisterCleanupHoldsUpNoOtherJobAndIsNotPickedAgain) {
  HangIn("g-hang");
  // A process that unregisters with a VM left; its pid does not run, so a
  // walk would take its record if it were free.
  const uint32_t leaving = kDeadPid - 1;
  const TqnHandle_t session = OpenSession(leaving);
  DeliverOn(session, vsctest::ProcessRequest(VSCleanupRegisterProcess::kTagId, leaving, 7));
  DeliverOn(session, vsctest::VMRequest(VSCleanupRegisterVM::kTagId, leaving, 7, "H", "hang",
                                        "g-hang", "snapshot:s"));
  log.Clear();
  InBackground([this, session, leaving] {
    DeliverOn(session, vsctest::ProcessRequest(VSCleanupUnregisterProcess::kTagId, leaving, 7));
  });
  ASSERT_TRUE(entered_.WaitFor(30));

  AnotherJobComesAndGoes(8);
  service().MonitorProcesses();
  EXPECT_EQ(provider.Count("Cleanup("), 1u);
  EXPECT_FALSE(release_.IsOpen());

  release_.Open();
  background_.join();
  EXPECT_EQ(VMsOf(leaving), -1);
  EXPECT_EQ(provider.Count("Cleanup(H,hang,g-hang,7,snapshot:s)"), 1u);
  EXPECT_EQ(JobLines(7), (std::vector<std::string>{
                             "Unregister process [99999998]",
                             "Cleaning up process 99999998 with 1 VMs",
                             "Cleaning up VM [hang] [g-hang] [snapshot:s]",
                             "Successfully cleaned up VM [hang] [g-hang] [snapshot:s]",
                             "Successfully cleaned up all [1] VMs from process 99999998 ",
                         }));
}

TEST_F(ServiceFaultTest, ARegistrationWhileItsOldRecordIsUnregisteredIsKept) {
  // The process unregisters its job on one session and, connected again,
  // registers it once more on another while the cleanup of the first still
  // runs: the new registration must outlive the old record, not be taken
  // for it.
  HangIn("g-hang");
  const uint32_t self = static_cast<uint32_t>(getpid());
  const TqnHandle_t before = OpenSession(self);
  const TqnHandle_t after = OpenSession(self);
  DeliverOn(before, vsctest::ProcessRequest(VSCleanupRegisterProcess::kTagId, self, 7));
  DeliverOn(before, vsctest::VMRequest(VSCleanupRegisterVM::kTagId, self, 7, "H", "hang", "g-hang",
                                       "snapshot:s"));
  InBackground([this, before, self] {
    DeliverOn(before, vsctest::ProcessRequest(VSCleanupUnregisterProcess::kTagId, self, 7));
  });
  ASSERT_TRUE(entered_.WaitFor(30));
  auto registered = std::async(std::launch::async, [this, after, self] {
    DeliverOn(after, vsctest::ProcessRequest(VSCleanupRegisterProcess::kTagId, self, 7));
  });
  // The registration waits for the cleanup; give it the time to get there.
  registered.wait_for(std::chrono::milliseconds(500));
  release_.Open();
  background_.join();
  registered.get();
  EXPECT_EQ(VMsOf(self), 0);
  DeliverOn(after, vsctest::VMRequest(VSCleanupRegisterVM::kTagId, self, 7, "H", "next", "g-next",
                                      "snapshot:s"));
  EXPECT_EQ(VMsOf(self), 1);
}

}  // namespace

namespace {

TEST_F(ServiceFaultTest, SessionsThatComeAndGoLeaveTheMonitorOneLookPerProcess) {
  // One process may hold many records (a job each), and open and close
  // sessions as fast as it likes: what the monitor is left to look at must
  // not grow with every record at every session's end, or a job outruns
  // the monitor and the host's memory with it.
  const uint32_t self = static_cast<uint32_t>(getpid());
  for (TQJobID job = 1; job <= 100; ++job) RegisterProcess(self, job);
  ASSERT_EQ(Records(), 100u);
  for (int i = 0; i < 1000; ++i) {
    service().IncomingMsgXMLCallback(CTqNetworkServer::TQN_CALLBACK_CONNECTED, &server(), handle(),
                                     nullptr);
    service().IncomingMsgXMLCallback(CTqNetworkServer::TQN_CALLBACK_DISCONNECTED, &server(),
                                     handle(), nullptr);
  }
  EXPECT_EQ(inspect().PendingSessionEnds(), 1u);
}

// Memory that runs out at any one allocation of a request or a walk leaves
// the registry whole: no record marked as being cleaned for ever (its
// process's next requests would wait for it, and its VMs never be
// cleaned), indexes and counts that agree with the records, and quotas
// that count exactly what the user holds.
class AllocationSweepTest : public ServiceFaultTest {
 protected:
  static constexpr uid_t kUser = 51001;  // one whose quota counts
  struct Step {
    const char* name;
    std::vector<std::function<void()>> before;
    std::function<void()> fails;  // run with one of its allocations failing
    uint32_t pid;                 // whose record the step leaves, if any
  };

  void SetUp() override { ActAsUser(kUser); }

  std::function<void()> Register(uint32_t pid) {
    return [this, pid] {
      DeliverFrom(pid, vsctest::ProcessRequest(VSCleanupRegisterProcess::kTagId, pid, 8));
    };
  }
  std::function<void()> RegisterVm(uint32_t pid) {
    return [this, pid] {
      DeliverFrom(pid, vsctest::VMRequest(VSCleanupRegisterVM::kTagId, pid, 8, "H", "vm", "g-vm",
                                          "snapshot:s"));
    };
  }
  std::function<void()> UnregisterVm(uint32_t pid) {
    return [this, pid] {
      DeliverFrom(pid, vsctest::VMRequest(VSCleanupUnregisterVM::kTagId, pid, 8, "H", "vm", "g-vm",
                                          "snapshot:s"));
    };
  }
  std::function<void()> Unregister(uint32_t pid) {
    return [this, pid] {
      DeliverFrom(pid, vsctest::ProcessRequest(VSCleanupUnregisterProcess::kTagId, pid, 8));
    };
  }
  std::vector<Step> RequestSteps() {
    const uint32_t self = static_cast<uint32_t>(getpid());
    return {
        {"registering the process", {}, Register(self), self},
        {"registering a VM", {Register(self)}, RegisterVm(self), self},
        {"taking a VM back", {Register(self), RegisterVm(self)}, UnregisterVm(self), self},
        {"unregistering the process with a VM left",
         {Register(self), RegisterVm(self)},
         Unregister(self),
         self},
    };
  }

  // Runs each step with its first allocation failing, then its second, and
  // so on until one runs through; after each, the registry must be whole,
  // and the step's process is unregistered again.
  void Sweep(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      bool failed = true;
      for (size_t n = 1; failed; ++n) {
        SCOPED_TRACE(std::string(step.name) + ", allocation " + std::to_string(n) + " failing");
        for (const auto& before : step.before) before();
        vsctest::FailNthAllocationHere(n);
        try {
          step.fails();
        } catch (const std::exception&) {
          // The host closes the session of a request that throws.
        }
        failed = vsctest::AllocationFailedHere();
        vsctest::FailNthAllocationHere(0);
        ASSERT_TRUE(inspect().WaitForCleanups());
        {
          auto lock = inspect().Lock();
          const std::vector<std::string> problems = inspect().RegistryProblems({kUser});
          // A record left marked would hold the unregistration below for ever.
          ASSERT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
        }
        Unregister(step.pid)();
        ASSERT_EQ(Records(), 0u);
      }
    }
  }
};

TEST_F(AllocationSweepTest, RequestsWhoseCleanupsRunOnTheWorkers) {
  std::string text;
  int number = 0;
  ASSERT_FALSE(service().Initialize(0, nullptr, text, number, nullptr).IsError());
  Sweep(RequestSteps());
  if (HasFatalFailure()) return;  // a record left would hold the stop's wait
  service().CleanUp();
}

TEST_F(AllocationSweepTest, RequestsAndAWalkThatCleanOnTheirOwnThread) {
  std::vector<Step> steps = RequestSteps();
  steps.push_back({"a walk cleaning a process that is gone",
                   {Register(kDeadPid), RegisterVm(kDeadPid)},
                   [this] { service().MonitorProcesses(); },
                   kDeadPid});
  Sweep(steps);
}

}  // namespace
