// The registry kept in the journal: a second service of the same platform
// root gets back what the first one tracked, retry state and identity
// included.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <thread>

#include "HostTestSupport.h"
#include "ServiceTestSupport.h"
#include "platform/base/TqProcess.h"
#include "platform/journal/TqJournal.h"
#include "platform/settings/TqPaths.h"
#include "service/VSCleanupJournal.h"

namespace {

using vsctest::kDeadPid;

using vsctest::SecondService;

class RestoreTest : public ::testing::Test, public vsctest::ServiceFixture {
 protected:
  void Start(VSCleanupService& service) {
    std::string text;
    int number = 0;
    ASSERT_FALSE(service.Initialize(0, nullptr, text, number, nullptr).IsError());
  }

  vsctest::FakeClock clock_;
};

TEST_F(RestoreTest, ALivingJobComesBackWithItsIdentityAndFindsItsRecordAgain) {
  const uint32_t self = static_cast<uint32_t>(getpid());
  Start(service());
  RegisterProcess(self, 1);
  RegisterVM(self, 1, "mine", "g-mine");
  RegisterVM(self, 1, "taken", "g-taken");
  Deliver(vsctest::VMRequest(VSCleanupUnregisterVM::kTagId, self, 1, "H", "taken", "g-taken",
                             "snapshot:s"));
  service().CleanUp();  // the live job holds the wait; the fake clock makes it short

  SecondService second;
  Start(second.service());
  {
    auto lock = second.inspect().Lock();
    const auto list = second.inspect().records();
    ASSERT_EQ(list.size(), 1u);
    const VSCleanupProcessInfo& mine = *list.front();
    EXPECT_EQ(VSCleanupProcessInfo::Pid(mine), self);
    EXPECT_EQ(VSCleanupProcessInfo::JobId(mine), 1);
    uint64_t started = 0;
    TqLookupProcess(self, nullptr, &started);
    EXPECT_EQ(mine.startTime, started);
    ASSERT_EQ(mine.vmList.size(), 1u);  // the VM taken back stays taken back
    EXPECT_EQ(VSCleanupVMInfo::VmGuid(mine.vmList.front()), "g-mine");
  }
  // The job registering again (its client reconnected) finds its record.
  second.Deliver(vsctest::ProcessRequest(VSCleanupRegisterProcess::kTagId, self, 1));
  {
    auto lock = second.inspect().Lock();
    ASSERT_EQ(second.inspect().records().size(), 1u);
  }
  second.Deliver(vsctest::VMRequest(VSCleanupUnregisterVM::kTagId, self, 1, "H", "mine", "g-mine",
                                    "snapshot:s"));
  second.Deliver(vsctest::ProcessRequest(VSCleanupUnregisterProcess::kTagId, self, 1));
  {
    auto lock = second.inspect().Lock();
    EXPECT_TRUE(second.inspect().records().empty());
  }
  EXPECT_EQ(provider.Count("Cleanup("), 0u);
  second.service().CleanUp();
}

TEST_F(RestoreTest, AGoneJobsBackOffGoesOnInTheNextService) {
  Start(service());
  provider.script().failCleanup = {"g-gone"};
  RegisterProcess(kDeadPid, 2);
  RegisterVM(kDeadPid, 2, "gone", "g-gone");
  service().MonitorProcesses();  // it fails: a minute's back-off
  ASSERT_TRUE(inspect().WaitForCleanups());
  ASSERT_EQ(provider.Count("Cleanup(H,gone,"), 1u);
  ASSERT_EQ(Record(kDeadPid)->backOffDelayMinutes, 1u);
  const time_t failedAt = Record(kDeadPid)->lastCleanupAttempt;
  // Nothing that runs holds the stop: the gone job is left to the journal.
  service().CleanUp();
  EXPECT_TRUE(log.Contains("1 processes stay in the journal; the next host goes on tracking them"));
  provider.script().failCleanup.clear();

  SecondService second;
  Start(second.service());
  {
    auto lock = second.inspect().Lock();
    const auto list = second.inspect().records();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front()->backOffDelayMinutes, 1u);
    EXPECT_EQ(list.front()->lastCleanupAttempt, failedAt);
    EXPECT_EQ(list.front()->failedAttempts, 1u);
  }
  second.service().MonitorProcesses();  // its minute has not passed
  ASSERT_TRUE(second.inspect().WaitForCleanups());
  EXPECT_EQ(provider.Count("Cleanup(H,gone,"), 1u);
  clock_.Advance(61);
  // The service's own first walk (records came back) may run meanwhile and
  // take the record first: either walk cleans it, once.
  second.service().MonitorProcesses();
  EXPECT_TRUE(vsctest::WaitFor(
      [&] {
        auto lock = second.inspect().Lock();
        return second.inspect().records().empty();
      },
      5000));
  EXPECT_EQ(provider.Count("Cleanup(H,gone,"), 2u);
  second.service().CleanUp();
}

TEST_F(RestoreTest, APidHeldByAnotherProcessCountsAsGone) {
  // The record's pid runs, but the process that registered started at
  // another time: its VMs are cleaned.
  const uint32_t self = static_cast<uint32_t>(getpid());
  const TqnHandle_t session = OpenSession(self);
  DeliverOn(session, vsctest::ProcessRequest(VSCleanupRegisterProcess::kTagId, self, 4));
  DeliverOn(session, vsctest::VMRequest(VSCleanupRegisterVM::kTagId, self, 4, "H", "reused",
                                        "g-reused", "snapshot:s"));
  service().MonitorProcesses();
  EXPECT_EQ(provider.Count("Cleanup("), 0u);
  {
    auto lock = inspect().Lock();
    inspect().records().front()->startTime += 1;  // as if the pid had been reused
  }
  service().MonitorProcesses();
  EXPECT_EQ(provider.Count("Cleanup(H,reused,g-reused,4,snapshot:s)"), 1u);
  EXPECT_EQ(Records(), 0u);
}

TEST_F(RestoreTest, AReplayedRecordOfAnEarlierHolderOfThePidIsCleanedAndNotTakenOver) {
  // The previous host tracked a job whose pid this process holds now: the
  // start times differ, so the job is gone. Its VM is cleaned at the first
  // walk, and this process registering gets a record of its own.
  const uint32_t self = static_cast<uint32_t>(getpid());
  uint64_t started = 0;
  ASSERT_EQ(TqLookupProcess(self, nullptr, &started), TqProcessState::kRunning);
  {
    VSCleanupProcessInfo earlier;
    RKSetInt64(earlier, VSCleanupProcessInfo::kPid, self);
    RKSetString(earlier, VSCleanupProcessInfo::kProcessName, "job");
    RKSetInt64(earlier, VSCleanupProcessInfo::kJobId, 4);
    RKSetInt64(earlier, VSCleanupProcessInfo::kAppIdPart1, 17);
    RKSetInt64(earlier, VSCleanupProcessInfo::kAppIdPart2, 1);
    earlier.recordId = 1;
    earlier.startTime = started + 1;
    VSCleanupVMInfo vm;
    RKSetString(vm, VSCleanupVMInfo::kVmHost, "H");
    RKSetString(vm, VSCleanupVMInfo::kVmName, "old");
    RKSetString(vm, VSCleanupVMInfo::kVmGuid, "g-old");
    RKSetString(vm, VSCleanupVMInfo::kVmCleanup, "snapshot:s");
    vm.vmId = 1;
    earlier.vmList.push_back(vm);
    TqJournal previous;
    TqJournalOptions options;
    options.folder = CUxPath::Append(TqPaths::StateDir(), "vscleanup");
    ASSERT_FALSE(previous.Open(options, nullptr).IsError());
    ASSERT_FALSE(previous.Compact(VSCleanupJournal::EncodeSnapshot({earlier})).IsError());
    ASSERT_FALSE(previous.Flush(10000).IsError());
    previous.Close();
  }
  Start(service());
  RegisterProcess(self, 5);
  RegisterVM(self, 5, "new", "g-new");
  EXPECT_TRUE(vsctest::WaitFor(
      [&] { return provider.Count("Cleanup(H,old,g-old,4,snapshot:s)") == 1; }, 10000));
  EXPECT_TRUE(vsctest::WaitFor([&] { return Records() == 1; }, 10000));
  {
    auto lock = inspect().Lock();
    const VSCleanupProcessInfo& mine = *inspect().records().front();
    EXPECT_EQ(VSCleanupProcessInfo::JobId(mine), 5);
    EXPECT_EQ(mine.startTime, started);
    ASSERT_EQ(mine.vmList.size(), 1u);
    EXPECT_EQ(VSCleanupVMInfo::VmGuid(mine.vmList.front()), "g-new");
  }
  EXPECT_EQ(provider.Count("Cleanup("), 1u);
  Deliver(vsctest::ProcessRequest(VSCleanupUnregisterProcess::kTagId, self, 5));
  service().CleanUp();
}

// The journal compacts right after the append that makes it outgrow its
// snapshot. When that append takes something out of the registry (a VM
// taken back, a process unregistered), the snapshot must not hold it: a
// restart would bring it back, and a VM the job took back would be cleaned
// from under it.
class CompactionTest : public RestoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  // What one record costs in the journal.
  static uint64_t Stored(const std::string& record) {
    return record.size() + TqJournalFormat::kRecordHeaderBytes;
  }

  uint64_t StoredRecord(uint32_t pid) {
    auto lock = inspect().Lock();
    return Stored(VSCleanupJournal::EncodeProcess(*service().FindProcess(pid)));
  }
  uint64_t StoredLastVM(uint32_t pid) {
    auto lock = inspect().Lock();
    const VSCleanupProcessInfo& record = *service().FindProcess(pid);
    return Stored(VSCleanupJournal::EncodeVM(record.recordId, record.vmList.back()));
  }

  // Registers VMs of |pid| (on |session|) until the journal holds exactly
  // |target| bytes since its snapshot; |used| says how many it holds now.
  void FillTo(uint64_t target, uint64_t& used, TqnHandle_t session, uint32_t pid) {
    constexpr size_t kChunk = 60000;
    for (int n = 0; used < target; ++n) {
      const std::string guid = "g-pad-" + std::to_string(n);
      VSCleanupVMInfo probe;
      RKSetString(probe, VSCleanupVMInfo::kVmHost, "H");
      RKSetString(probe, VSCleanupVMInfo::kVmName, "pad");
      RKSetString(probe, VSCleanupVMInfo::kVmGuid, guid);
      const uint64_t overhead = Stored(VSCleanupJournal::EncodeVM(1, probe));
      const uint64_t left = target - used;
      ASSERT_GT(left, overhead);
      size_t length = left - overhead;
      if (length > kChunk) length = left - overhead - kChunk < 2 * overhead ? kChunk / 2 : kChunk;
      DeliverOn(session, vsctest::VMRequest(VSCleanupRegisterVM::kTagId, pid, 9, "H", "pad", guid,
                                            std::string(length, 'x')));
      used += StoredLastVM(pid);
    }
    ASSERT_EQ(used, target);
  }
};

TEST_P(CompactionTest, WhatTheAppendThatStartsACompactionTakesOutStaysOut) {
  const bool wholeProcess = GetParam();
  const uint32_t self = static_cast<uint32_t>(getpid());
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  const uint32_t holder = static_cast<uint32_t>(child);
  const TqnHandle_t session = OpenSession(holder);
  Start(service());
  // The snapshot made after the replay is on disk: until it is, the
  // journal compacts nothing.
  ASSERT_FALSE(inspect().FlushJournal(10000).IsError());

  uint64_t used = 0;
  RegisterProcess(self, 1);
  used += StoredRecord(self);
  uint64_t lastAppend = Stored(VSCleanupJournal::EncodeProcessErased(1));
  if (!wholeProcess) {
    RegisterVM(self, 1, "taken", "g-taken");
    used += StoredLastVM(self);
    lastAppend = Stored(VSCleanupJournal::EncodeVMErased(1, 1));
  }
  DeliverOn(session, vsctest::ProcessRequest(VSCleanupRegisterProcess::kTagId, holder, 9));
  used += StoredRecord(holder);
  // One byte short of compacting: the next append starts it.
  const uint64_t threshold = TqJournalOptions().compactMinBytes;
  FillTo(threshold - 1, used, session, holder);
  ASSERT_GE(used + lastAppend, threshold);
  if (wholeProcess) {
    Deliver(vsctest::ProcessRequest(VSCleanupUnregisterProcess::kTagId, self, 1));
  } else {
    Deliver(vsctest::VMRequest(VSCleanupUnregisterVM::kTagId, self, 1, "H", "taken", "g-taken",
                               "snapshot:s"));
  }
  service().CleanUp();  // the living jobs hold the wait; the fake clock makes it short
  // It did compact: past the first snapshot and the one made after the
  // replay, a third generation holds the registry.
  const std::string third =
      CUxPath::Append(CUxPath::Append(TqPaths::StateDir(), "vscleanup"),
                      TqJournalFormat::FileName(TqJournalFormat::Kind::kSnapshot, 3));
  EXPECT_EQ(access(third.c_str(), F_OK), 0) << third;

  SecondService second;
  Start(second.service());
  {
    auto lock = second.inspect().Lock();
    VSCleanupProcessInfo* mine = second.service().FindProcess(self);
    if (wholeProcess) {
      EXPECT_EQ(mine, nullptr);
    } else {
      ASSERT_NE(mine, nullptr);
      EXPECT_TRUE(mine->vmList.empty());
    }
    ASSERT_NE(second.service().FindProcess(holder), nullptr);
  }
  second.service().CleanUp();
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(TakenOut, CompactionTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AProcessUnregistered" : "AVMTakenBack";
                         });

// Every shard at once: jobs of many pids on many threads register and take
// back VMs while a walker cleans the gone ones and the journal compacts
// again and again (long cleanup strings fill it). What the next service
// rebuilds from the journal is then exactly the registry in memory.
TEST_F(RestoreTest, ManyJobsAtOnceWhileTheMonitorWalksAndTheJournalCompactsComeBackExactly) {
  EvLogFile::SetLevel(kEvLevelError);  // keep the capture small
  constexpr int kThreads = 8;
  constexpr int kRounds = 120;
  const uint32_t self = static_cast<uint32_t>(getpid());
  const std::string padding(8000, 'x');
  provider.script().failCleanup = {"g-fails-1", "g-fails-3"};  // with retry state
  Start(service());
  std::atomic<bool> done{false};
  std::thread walker([&] {
    while (!done) {
      service().MonitorProcesses();
      service().StatusLine();
    }
  });
  std::vector<std::thread> jobs;
  for (int t = 0; t < kThreads; ++t) {
    jobs.emplace_back([&, t] {
      // Two threads speak for this (live) process, the others for gone
      // pids of shards of their own, whose records the walker cleans.
      const uint32_t pid = t % 4 == 0 ? self : kDeadPid - static_cast<uint32_t>(t);
      const TqnHandle_t session = OpenSession(pid);
      auto vm = [&](unsigned long tag, const std::string& guid, const std::string& cleanup) {
        DeliverOn(session, vsctest::VMRequest(tag, pid, t, "H", "vm", guid, cleanup));
      };
      for (int round = 0; round < kRounds; ++round) {
        DeliverOn(session, vsctest::ProcessRequest(VSCleanupRegisterProcess::kTagId, pid, t));
        const std::string guid = "g-" + std::to_string(t) + "-" + std::to_string(round);
        vm(VSCleanupRegisterVM::kTagId, guid, padding);
        if (round == 0) vm(VSCleanupRegisterVM::kTagId, "g-fails-" + std::to_string(t), "c");
        const bool last = round + 1 == kRounds;
        if (round % 5 != 0 && !last) vm(VSCleanupUnregisterVM::kTagId, guid, padding);
        if (round % 3 == 0 && !last) {
          DeliverOn(session, vsctest::ProcessRequest(VSCleanupUnregisterProcess::kTagId, pid, t));
        }
      }
    });
  }
  for (auto& job : jobs) job.join();
  done = true;
  walker.join();
  service().CleanUp();  // the live job holds the wait; the fake clock makes it short

  // It compacted while the jobs ran: past the generation made after the
  // replay.
  uint64_t generation = 0;
  const std::string folder = CUxPath::Append(TqPaths::StateDir(), "vscleanup");
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      TqJournalFormat::Kind kind;
      uint64_t found = 0;
      bool temporary = false;
      if (TqJournalFormat::ParseFileName(entry->d_name, kind, found, temporary) &&
          kind == TqJournalFormat::Kind::kSnapshot && !temporary) {
        generation = std::max(generation, found);
      }
    }
    closedir(dir);
  }
  EXPECT_GT(generation, 2u);

  auto registry = [](VSCleanupServiceInspector& inspect) {
    auto lock = inspect.Lock();
    std::list<VSCleanupProcessInfo> copy;
    for (const VSCleanupProcessInfo* record : inspect.records()) copy.push_back(*record);
    return VSCleanupJournal::EncodeSnapshot(copy);
  };
  const std::vector<std::string> before = registry(inspect());
  // The live process's last registration and its VM at least: its two jobs
  // take the process's first record back in turn, VMs and all.
  EXPECT_GE(before.size(), 2u);
  SecondService second;
  Start(second.service());
  EXPECT_EQ(registry(second.inspect()), before);
  EXPECT_EQ(second.service().StatusLine(), service().StatusLine());
  second.service().CleanUp();
}

TEST_F(RestoreTest, WhatTheJournalCannotKeepIsRefusedRatherThanLostAtTheNextRestart) {
  // A record longer than the journal takes cannot be kept: tracked in
  // memory alone, it would be gone after a restart without a word.
  const uint32_t self = static_cast<uint32_t>(getpid());
  const std::string huge(TqJournal::kMaxRecordBytes, 'x');
  Start(service());
  Deliver(vsctest::ProcessRequest(VSCleanupRegisterProcess::kTagId, self, 1, 17, 1, huge));
  EXPECT_EQ(Records(), 0u);
  EXPECT_TRUE(log.ContainsPart("more than a registry record can hold"));
  RegisterProcess(self, 1);
  log.Clear();
  RegisterVM(self, 1, "huge", "g-huge", huge);
  RegisterVM(self, 1, "fits", "g-fits");
  EXPECT_TRUE(log.ContainsPart("more than a registry record can hold"));
  ASSERT_NE(Record(self), nullptr);
  ASSERT_EQ(Record(self)->vmList.size(), 1u);
  service().CleanUp();

  SecondService second;
  Start(second.service());
  {
    auto lock = second.inspect().Lock();
    const VSCleanupProcessInfo* mine = second.service().FindProcess(self);
    ASSERT_NE(mine, nullptr);
    ASSERT_EQ(mine->vmList.size(), 1u);
    EXPECT_EQ(VSCleanupVMInfo::VmGuid(mine->vmList.front()), "g-fits");
  }
  second.service().CleanUp();
}

TEST_F(RestoreTest, WithoutAUsableStateFolderItTracksInMemoryAndSaysSo) {
  ASSERT_EQ(mkdir((root.Path() + "/var").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root.Path() + "/var/lib").c_str(), 0700), 0);
  root.WriteFile("var/lib/tqagent", "not a folder");
  Start(service());
  EXPECT_TRUE(log.ContainsPart("processes are tracked in memory only and a restart forgets them"));
  const uint32_t self = static_cast<uint32_t>(getpid());
  RegisterProcess(self, 1);
  RegisterVM(self, 1, "mine", "g-mine");
  EXPECT_EQ(Records(), 1u);
  Deliver(vsctest::ProcessRequest(VSCleanupUnregisterProcess::kTagId, self, 1));
  EXPECT_EQ(Records(), 0u);
  service().CleanUp();
}

}  // namespace
