// What the journal keeps across hosts, and what it must not: one host owns a
// state folder at a time, everything a service handled is in the journal
// when it stops (however slow the disk), nobody else may have chosen the
// folders it lies in, a journal of another boot names no running process,
// and its ids never run out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "AllocationFaults.h"
#include "HostTestSupport.h"
#include "ServiceTestSupport.h"
#include "SyncHookEnv.h"
#include "TestUsers.h"
#include "platform/base/TqProcess.h"
#include "platform/journal/TqJournal.h"
#include "platform/settings/TqPaths.h"
#include "service/VSCleanupJournal.h"

namespace {

using vsctest::g_refuseFrom;
using vsctest::SecondService;

// The real file system, with every fdatasync taking |syncMs| longer.
class SlowSyncEnv {
 public:
  explicit SlowSyncEnv(int syncMs)
      : env_([syncMs] { usleep(static_cast<useconds_t>(syncMs) * 1000); }) {}
  ITqJournalEnv* env() { return &env_; }

 private:
  vsctest::SyncHookEnv env_;
};

class JournalOwnershipTest : public ::testing::Test, public vsctest::ServiceFixture {
 protected:
  CUxError Start(VSCleanupService& service) {
    std::string text;
    int number = 0;
    return service.Initialize(0, nullptr, text, number, nullptr);
  }
  static std::vector<std::string> Registry(VSCleanupServiceInspector& inspect) {
    auto lock = inspect.Lock();
    std::list<VSCleanupProcessInfo> copy;
    for (const VSCleanupProcessInfo* record : inspect.records()) copy.push_back(*record);
    return VSCleanupJournal::EncodeSnapshot(copy);
  }
  static std::string Folder() { return CUxPath::Append(TqPaths::StateDir(), "vscleanup"); }
  // Writes a journal as an earlier host left it: |records| as its snapshot.
  static void WriteJournal(const std::vector<std::string>& records) {
    TqJournal previous;
    TqJournalOptions options;
    options.folder = Folder();
    ASSERT_FALSE(previous.Open(options, nullptr).IsError());
    ASSERT_FALSE(previous.Compact(records).IsError());
    ASSERT_FALSE(previous.Flush(10000).IsError());
    previous.Close();
  }
  static VSCleanupProcessInfo Job(uint32_t pid, uint64_t startTime, uint64_t recordId,
                                  uint64_t vmId, const std::string& guid) {
    VSCleanupProcessInfo job;
    RKSetInt64(job, VSCleanupProcessInfo::kPid, pid);
    RKSetString(job, VSCleanupProcessInfo::kProcessName, "job");
    RKSetInt64(job, VSCleanupProcessInfo::kJobId, 4);
    RKSetInt64(job, VSCleanupProcessInfo::kAppIdPart1, 17);
    RKSetInt64(job, VSCleanupProcessInfo::kAppIdPart2, 1);
    job.recordId = recordId;
    job.startTime = startTime;
    VSCleanupVMInfo vm;
    RKSetString(vm, VSCleanupVMInfo::kVmHost, "H");
    RKSetString(vm, VSCleanupVMInfo::kVmName, "vm");
    RKSetString(vm, VSCleanupVMInfo::kVmGuid, guid);
    RKSetString(vm, VSCleanupVMInfo::kVmCleanup, "snapshot:s");
    vm.vmId = vmId;
    job.vmList.push_back(vm);
    return job;
  }

  vsctest::FakeClock clock_;
  const uint32_t self_ = static_cast<uint32_t>(getpid());
};

TEST_F(JournalOwnershipTest, ASecondHostOfTheStateFolderLeavesTheJournalAlone) {
  ASSERT_FALSE(Start(service()).IsError());
  RegisterProcess(self_, 1);
  RegisterVM(self_, 1, "first", "g-1");
  ASSERT_FALSE(inspect().FlushJournal(10000).IsError());
  const std::vector<std::string> before = Registry(inspect());

  SecondService second;
  const CUxError refused = Start(second.service());
  ASSERT_TRUE(refused.IsError());
  EXPECT_EQ(refused.ErrNo(), EBUSY);
  EXPECT_NE(refused.Message().find("belongs to another host (pid " + std::to_string(getpid())),
            std::string::npos)
      << refused.Message();
  EXPECT_EQ(Records(), 1u);
  // The first host goes on journaling: what it adds is there after it.
  RegisterVM(self_, 1, "second", "g-2");
  service().CleanUp();
  SecondService third;
  ASSERT_FALSE(Start(third.service()).IsError());
  EXPECT_EQ(Registry(third.inspect()), Registry(inspect()));
  EXPECT_EQ(Registry(third.inspect()).size(), before.size() + 1);
  third.service().CleanUp();
}

TEST_F(JournalOwnershipTest, EverythingHandledUntilTheStopIsJournaledHoweverSlowTheDisk) {
  SlowSyncEnv slow(50);
  inspect().SetJournalEnv(slow.env());
  ASSERT_FALSE(Start(service()).IsError());
  RegisterProcess(self_, 1);
  // Registrations and take-backs keep coming while the service stops.
  std::atomic<bool> stopped{false};
  std::thread stopping([&] {
    service().CleanUp();  // the live job holds the wait; the fake clock makes it short
    stopped = true;
  });
  const TqnHandle_t session = OpenSession(self_);
  for (int i = 0; !stopped; ++i) {
    const std::string guid = "g-" + std::to_string(i);
    DeliverOn(session, vsctest::VMRequest(VSCleanupRegisterVM::kTagId, self_, 1, "H", "vm", guid,
                                          "snapshot:s"));
    if (i % 3 == 0) {
      DeliverOn(session, vsctest::VMRequest(VSCleanupUnregisterVM::kTagId, self_, 1, "H", "vm",
                                            guid, "snapshot:s"));
    }
  }
  stopping.join();
  // Once stopped, nothing more is taken in.
  DeliverOn(session, vsctest::VMRequest(VSCleanupRegisterVM::kTagId, self_, 1, "H", "vm", "after",
                                        "snapshot:s"));
  const std::vector<std::string> kept = Registry(inspect());
  SecondService second;
  ASSERT_FALSE(Start(second.service()).IsError());
  const std::vector<std::string> replayed = Registry(second.inspect());
  EXPECT_EQ(replayed.size(), kept.size());
  for (size_t i = 0; i < std::min(replayed.size(), kept.size()); ++i) {
    if (replayed[i] != kept[i]) {
      ADD_FAILURE() << "first difference at " << i << " of " << kept.size();
      break;
    }
  }
  second.service().CleanUp();
}

TEST_F(JournalOwnershipTest, AStateFolderOthersCouldHaveChosenIsNotUsed) {
  const vsctest::TestUser other = vsctest::TestAccount("vsctest-other");
  ASSERT_TRUE(other.found);
  struct Case {
    const char* name;
    std::function<void(const std::string& lib)> plant;
  };
  const Case cases[] = {
      {"a folder above it of another user",
       [&](const std::string& lib) {
         ASSERT_EQ(mkdir((lib + "/tqagent").c_str(), 0755), 0);
         ASSERT_EQ(chown((lib + "/tqagent").c_str(), other.uid, other.gid), 0);
       }},
      {"a folder above it others may write",
       [&](const std::string& lib) { ASSERT_EQ(chmod(lib.c_str(), 0777), 0); }},
      {"a link above it of another user",
       [&](const std::string& lib) {
         ASSERT_EQ(mkdir((root.Path() + "/elsewhere").c_str(), 0755), 0);
         ASSERT_EQ(symlink((root.Path() + "/elsewhere").c_str(), (lib + "/tqagent").c_str()), 0);
         ASSERT_EQ(lchown((lib + "/tqagent").c_str(), other.uid, other.gid), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vsctest::RemoveTree(root.Path() + "/var");
    vsctest::RemoveTree(root.Path() + "/elsewhere");
    ASSERT_EQ(mkdir((root.Path() + "/var").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root.Path() + "/var/lib").c_str(), 0755), 0);
    c.plant(root.Path() + "/var/lib");
    log.Clear();
    SecondService service;
    ASSERT_FALSE(Start(service.service()).IsError());
    EXPECT_TRUE(log.ContainsPart("processes are tracked in memory only"));
    EXPECT_TRUE(log.ContainsPart("refusing folder"));
    service.service().CleanUp();
  }
}

TEST_F(JournalOwnershipTest, RecordsOfAnotherBootAreGoneWhoeverHoldsTheirPidNow) {
  uint64_t started = 0;
  ASSERT_EQ(TqLookupProcess(self_, nullptr, &started), TqProcessState::kRunning);
  ASSERT_FALSE(TqBootId().empty());
  // This very process, as a journal of another boot names it.
  std::vector<std::string> records{VSCleanupJournal::EncodeBoot("not-this-boot")};
  for (std::string& record : VSCleanupJournal::EncodeSnapshot({Job(self_, started, 1, 1, "g-old")}))
    records.push_back(std::move(record));
  WriteJournal(records);
  ASSERT_FALSE(Start(service()).IsError());
  EXPECT_TRUE(vsctest::WaitFor(
      [&] { return provider.Count("Cleanup(H,vm,g-old,4,snapshot:s)") == 1; }, 10000));
  EXPECT_TRUE(log.ContainsPart("The journal was written before the machine started again"));
  EXPECT_TRUE(vsctest::WaitFor([&] { return Records() == 0; }, 10000));
  service().CleanUp();

  // A journal of this boot keeps naming the running process.
  records[0] = VSCleanupJournal::EncodeBoot(TqBootId());
  WriteJournal(records);
  provider.Clear();
  SecondService second;
  ASSERT_FALSE(Start(second.service()).IsError());
  {
    auto lock = second.inspect().Lock();
    EXPECT_EQ(second.inspect().records().size(), 1u);
  }
  EXPECT_EQ(provider.Count("Cleanup("), 0u);
  second.service().CleanUp();
}

TEST_F(JournalOwnershipTest, RecordIdsAtTheEndOfTheirRangeAreGivenAnew) {
  // A damaged or crafted journal whose ids are at the very end: the next
  // ids would wrap to 0 and a new record would replace a replayed one.
  WriteJournal(VSCleanupJournal::EncodeSnapshot(
      {Job(vsctest::kDeadPid - 1, 1, ~uint64_t{0}, ~uint64_t{0}, "g-end")}));
  provider.script().failCleanup = {"g-end"};  // the dead job's VM stays
  ASSERT_FALSE(Start(service()).IsError());
  EXPECT_TRUE(log.ContainsPart("numbered anew"));
  RegisterProcess(self_, 7);
  RegisterVM(self_, 7, "new", "g-new");
  {
    auto lock = inspect().Lock();
    const auto records = inspect().records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0]->recordId, records[1]->recordId);
    EXPECT_LT(records[1]->recordId, uint64_t{1} << 62);
  }
  service().CleanUp();
  SecondService second;
  ASSERT_FALSE(Start(second.service()).IsError());
  EXPECT_EQ(Registry(second.inspect()), Registry(inspect()));
  second.service().CleanUp();
}

TEST_F(JournalOwnershipTest, AJournalThatFitsMemoryStartsWhenItsCompactionDoesNot) {
  // A registry whose snapshot needs one block more than memory gives: the
  // service starts from the journal as it is, and keeps journaling. The
  // records are this running process's, so the monitor leaves them alone.
  uint64_t started = 0;
  ASSERT_EQ(TqLookupProcess(self_, nullptr, &started), TqProcessState::kRunning);
  constexpr uint32_t kJobs = 80000;
  std::list<VSCleanupProcessInfo> jobs;
  for (uint32_t i = 0; i < kJobs; ++i) {
    jobs.push_back(Job(self_, started, i + 1, i + 1, "g-" + std::to_string(i)));
  }
  std::vector<std::string> records{VSCleanupJournal::EncodeBoot(TqBootId())};
  for (std::string& record : VSCleanupJournal::EncodeSnapshot(jobs)) {
    records.push_back(std::move(record));
  }
  jobs.clear();
  WriteJournal(records);
  records.clear();
  // Above what reading the journal takes (a window of 1 MiB and what is left
  // of the one before), below the snapshot's list of records.
  g_refuseFrom = (9u << 20) / 4;
  const CUxError started_ = Start(service());
  g_refuseFrom = 0;
  ASSERT_FALSE(started_.IsError()) << started_.AsString();
  EXPECT_TRUE(log.ContainsPart("is not compacted at start: memory ran short"));
  EXPECT_EQ(Records(), kJobs);
  // The job comes back to its first record and registers one more VM.
  RegisterProcess(self_, 4);
  RegisterVM(self_, 4, "added", "g-added");
  service().CleanUp();  // the live job holds the wait; the fake clock makes it short
  SecondService second;
  ASSERT_FALSE(Start(second.service()).IsError());
  {
    auto lock = second.inspect().Lock();
    const auto records = second.inspect().records();
    ASSERT_EQ(records.size(), kJobs);
    ASSERT_EQ(records.front()->vmList.size(), 2u);
    EXPECT_EQ(VSCleanupVMInfo::VmGuid(records.front()->vmList.back()), "g-added");
  }
  second.service().CleanUp();
}

}  // namespace

namespace {

TEST_F(JournalOwnershipTest, ARegistrationTheJournalCannotTakeIsRefusedAloneAndNothingDiffers) {
  // The writer syncs slowly, so records wait in their lanes; memory then
  // runs short for a lane that has to grow: that registration alone is
  // refused, in memory as in the journal.
  SlowSyncEnv slow(300);
  inspect().SetJournalEnv(slow.env());
  ASSERT_FALSE(Start(service()).IsError());
  RegisterProcess(self_, 1);
  const std::string text(400, 't');
  g_refuseFrom = 32u << 10;
  bool refused = false;
  for (int i = 0; i < 4000 && !refused; ++i) {
    RegisterVM(self_, 1, text, "g-" + std::to_string(i));
    refused = log.ContainsPart("memory ran short for its journal record");
  }
  g_refuseFrom = 0;
  ASSERT_TRUE(refused);
  // The service goes on: more registrations are taken, and a stop keeps
  // exactly what memory holds.
  RegisterVM(self_, 1, "after", "g-after");
  const std::vector<std::string> kept = Registry(inspect());
  service().CleanUp();  // the live job holds the wait; the fake clock makes it short
  SecondService second;
  ASSERT_FALSE(Start(second.service()).IsError());
  EXPECT_EQ(Registry(second.inspect()).size(), kept.size());
  EXPECT_TRUE(Registry(second.inspect()) == kept);
  second.service().CleanUp();
}

}  // namespace
