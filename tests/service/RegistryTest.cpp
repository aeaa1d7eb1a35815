/*
 * Drives the service's registry of processes and VMs mostly through messages: a test delivers
 * register and unregister requests, the service's handlers change the records, and the test then
 * reads back the records, the captured log and the calls a scripted provider received.
 * Unregistering a process with VMs left also cleans them, so provider calls show whether a cleanup
 * ran. Some tests skip the messages and call CleanupProcess on a record while holding the
 * registry's lock. The last tests send requests that name a process other than their sender and
 * check that nothing changes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "ServiceTestSupport.h"
#include "platform/base/TqClock.h"
#include "platform/messages/RKMessageCatalog.h"

namespace {

using vsctest::ProcessRequest;
using vsctest::VMRequest;

class RegistryTest : public ::testing::Test, public vsctest::ServiceFixture {
 protected:
  // If the record still has VMs, this request cleans them first; the record goes only when none is
  // left.
  void UnregisterProcess(uint64_t pid, TQJobID job) {
    Deliver(ProcessRequest(VSCleanupUnregisterProcess::kTagId, pid, job));
  }
  // The cleanup text "c" differs from the "snapshot:s" the tests register by default, so a VM
  // removed through this helper was found without comparing that text.
  void UnregisterVM(uint64_t pid, TQJobID job, const std::string& name, const std::string& guid) {
    Deliver(VMRequest(VSCleanupUnregisterVM::kTagId, pid, job, "H", name, guid, "c"));
  }
  // What the handlers logged, without the dispatcher's lines.
  std::vector<std::string> HandlerMessages() const {
    std::vector<std::string> messages;
    for (const auto& line : log.Lines()) {
      // The prefix is 13 characters long, its closing space included. A shorter message compares
      // as unequal and is kept.
      if (line.message.compare(0, 13, "Received Msg ") != 0) messages.push_back(line.message);
    }
    return messages;
  }
  std::vector<std::string> Guids(uint32_t pid) {
    std::vector<std::string> guids;
    VSCleanupProcessInfo* record = Record(pid);
    // An unknown pid and a record without VMs both give an empty list, so a test that must tell
    // them apart has to look at Record as well.
    if (record == nullptr) return guids;
    for (const VSCleanupVMInfo& vm : record->vmList) guids.push_back(VSCleanupVMInfo::VmGuid(vm));
    return guids;
  }

  // Lets a test move time on with Advance, so that the stamp of a cleanup attempt differs from the
  // time of the registration.
  vsctest::FakeClock clock_;
};

TEST_F(RegistryTest, RegistersProcessesAndVMsAsSent) {
  // The job number is negative and the application number is above the signed 32-bit range: read
  // back as a signed int, 0xFFFFFFF0 would turn into -16.
  RegisterProcess(100, -7, 0xFFFFFFF0u, 2);
  RegisterVM(100, -7, "web 01", "a1-f0", "snapshot:s1", "esx-07");
  ASSERT_EQ(Records(), 1u);
  VSCleanupProcessInfo* record = Record(100);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(VSCleanupProcessInfo::JobId(*record), -7);
  EXPECT_EQ(VSCleanupProcessInfo::AppIdPart1(*record), 0xFFFFFFF0u);
  EXPECT_EQ(VSCleanupProcessInfo::ProcessName(*record), "job");
  // No cleanup has been tried yet, so a new record has neither an attempt time nor a delay.
  EXPECT_EQ(record->lastCleanupAttempt, 0);
  EXPECT_EQ(record->backOffDelayMinutes, 0u);
  ASSERT_EQ(record->vmList.size(), 1u);
  EXPECT_EQ(VSCleanupVMInfo::VmHost(record->vmList.front()), "esx-07");
  EXPECT_EQ(VSCleanupVMInfo::VmCleanup(record->vmList.front()), "snapshot:s1");

  vsctest::CapturingLog::Line line{};
  ASSERT_TRUE(log.Find("Register process [100]", &line));
  EXPECT_TRUE(line.hasJob);
  EXPECT_EQ(line.job, -7);
  // The log carries the handler's full signature, so renaming RegisterProcess or changing its
  // parameters makes this check fail.
  EXPECT_EQ(line.function, "void VSCleanupService::RegisterProcess(CTqNetwork*, RKMessageBase*)");
  ASSERT_TRUE(log.Find("Register VM [web 01/a1-f0] [snapshot:s1]", &line));
  EXPECT_EQ(line.function, "void VSCleanupService::RegisterVM(CTqNetwork*, RKMessageBase*)");
}

TEST_F(RegistryTest, DuplicatePidsAlwaysReachTheOlderRecord) {
  RegisterProcess(5, 1);
  RegisterProcess(5, 2);
  RegisterProcess(0x100000005ull, 3);  // only the low 32 bits count
  EXPECT_EQ(Records(), 3u);
  // Three records now share pid 5, for the jobs 1, 2 and 3; the VM must land in the first of them.
  RegisterVM(5, 1, "n", "g1");
  {
    auto lock = inspect().Lock();
    const auto list = inspect().records();
    EXPECT_EQ(list.front()->vmList.size(), 1u);
    EXPECT_TRUE(list[1]->vmList.empty());
  }
  UnregisterProcess(5, 1);  // cleans and removes the older one only
  EXPECT_EQ(Records(), 2u);
  // With job 1 gone, a lookup of pid 5 reaches the next oldest record, that of job 2.
  EXPECT_EQ(VSCleanupProcessInfo::JobId(*Record(5)), 2);
  EXPECT_EQ(provider.Count("Cleanup("), 1u);
}

TEST_F(RegistryTest, TheSameJobRegisteringAgainFromTheSameProcessKeepsOneRecord) {
  // A client that connected again registers its process once more.
  const uint32_t self = static_cast<uint32_t>(getpid());
  RegisterProcess(self, 4);
  RegisterVM(self, 4, "n", "g1");
  RegisterProcess(self, 4);
  RegisterProcess(self, 4);
  EXPECT_EQ(Records(), 1u);
  // Registering again neither adds a record nor empties the existing one: g1 was registered before
  // the two repeats and is still there.
  EXPECT_EQ(Guids(self), std::vector<std::string>{"g1"});
  RegisterProcess(self, 5);  // another job of the same process is another record
  EXPECT_EQ(Records(), 2u);
  RegisterProcess(self, 5);  // and it too is found again, though it is not the first
  RegisterProcess(self, 4);
  EXPECT_EQ(Records(), 2u);
  // The VM is taken back first, which leaves both records empty, so the two unregistrations below
  // have nothing to clean.
  UnregisterVM(self, 4, "n", "g1");
  UnregisterProcess(self, 4);
  UnregisterProcess(self, 5);
  EXPECT_EQ(Records(), 0u);
}

TEST_F(RegistryTest, VMsAreUnregisteredByGuidIgnoringCase) {
  RegisterVM(7, 1, "early", "g0");  // before its process: kept nowhere
  vsctest::CapturingLog::Line line{};
  ASSERT_TRUE(log.Find("Process [7] could not be found to register VM [early]", &line));
  EXPECT_EQ(line.level, kEvLevelNotice);
  RegisterProcess(7, 1);
  // The early VM was not put aside for later either: registering its process does not bring it in.
  EXPECT_TRUE(Guids(7).empty());

  RegisterVM(7, 1, "a", "AbC-1");
  RegisterVM(7, 1, "a again", "abc-1");
  RegisterVM(7, 1, "b", "other");
  // The two GUIDs registered above differ only in case. One request with a third spelling leaves
  // neither of them, although its name matches no VM.
  UnregisterVM(7, 1, "whatever", "ABC-1");
  EXPECT_EQ(Guids(7), std::vector<std::string>{"other"});
  UnregisterVM(7, 1, "b", "no-such-guid");  // name and host do not count
  EXPECT_TRUE(log.Contains("VM [b] could not be found to unregister"));
  EXPECT_EQ(Guids(7), std::vector<std::string>{"other"});
  UnregisterVM(8, 1, "x", "other");
  EXPECT_TRUE(log.Contains("Process [8] could not be found to unregister VM [x]"));

  UnregisterVM(7, 1, "b", "other");  // the last VM: the process stays
  ASSERT_NE(Record(7), nullptr);
  EXPECT_TRUE(Record(7)->vmList.empty());
  log.Clear();
  UnregisterProcess(7, 1);  // erased at once, without a cleanup
  EXPECT_EQ(Record(7), nullptr);
  EXPECT_EQ(HandlerMessages(), std::vector<std::string>{"Unregister process [7]"});
  // This counts over the whole test: none of the unregistrations above, of VMs or of the process,
  // led to a Create call.
  EXPECT_EQ(provider.Count("Create"), 0u);
}

TEST_F(RegistryTest, UnregisteringCleansWhatIsLeft) {
  RegisterProcess(9, 4);
  RegisterVM(9, 4, "n1", "g1");
  RegisterVM(9, 4, "n2", "g2");
  UnregisterProcess(9, 4);
  EXPECT_EQ(Record(9), nullptr);
  EXPECT_EQ(provider.Count("Cleanup("), 2u);

  // A VM that cannot be cleaned keeps the record, stamped now.
  provider.script().failCleanup = {"bad"};
  RegisterProcess(10, 4);
  RegisterVM(10, 4, "n", "bad");
  // Moves time on between registration and cleanup, so a stamp taken at registration would not
  // equal TqTime() below.
  clock_.Advance(100);
  UnregisterProcess(10, 4);
  VSCleanupProcessInfo* record = Record(10);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->vmList.size(), 1u);
  EXPECT_EQ(record->lastCleanupAttempt, TqTime());
  // A cleanup that fails during an unregistration sets the attempt time but leaves the back-off
  // delay at zero.
  EXPECT_EQ(record->backOffDelayMinutes, 0u);
  EXPECT_TRUE(
      log.Contains("Leaving process [10] registered because there are [1] vms still registered"));

  log.Clear();
  UnregisterProcess(11, 4);  // not registered: one line, nothing else
  EXPECT_EQ(HandlerMessages(), std::vector<std::string>{"Unregister process [11]"});
}

TEST_F(RegistryTest, CleanupProcessTriesEveryVMAndKeepsTheFailedOnes) {
  provider.script().failCleanup = {"g2"};
  RegisterProcess(20, 3);
  RegisterVM(20, 3, "n1", "g1");
  RegisterVM(20, 3, "n2", "g2");
  RegisterVM(20, 3, "n3", "g3");
  {
    // The lock is taken before the lookup and held through the call, because CleanupProcess works
    // on the record itself. The block releases it before Guids looks the record up again.
    auto lock = inspect().Lock();
    EXPECT_FALSE(service().CleanupProcess(*service().FindProcess(20)));
  }
  EXPECT_EQ(Guids(20), std::vector<std::string>{"g2"});
  // The order matters: g2 fails in the middle and g3 is still tried. That gives one opening line,
  // two lines for each of three VMs and one summary, eight in all. The space that ends the summary
  // is part of the message.
  const std::vector<std::string> expected = {
      "Cleaning up process 20 with 3 VMs",
      "Cleaning up VM [n1] [g1] [snapshot:s]",
      "Successfully cleaned up VM [n1] [g1] [snapshot:s]",
      "Cleaning up VM [n2] [g2] [snapshot:s]",
      "Failed to cleanup VM [n2] [g2] [snapshot:s]",
      "Cleaning up VM [n3] [g3] [snapshot:s]",
      "Successfully cleaned up VM [n3] [g3] [snapshot:s]",
      "Cleaned up [2] of [3] VMs from process 20 ",
  };
  std::vector<std::string> lines;
  std::vector<std::string> vms;  // the VM each line was logged under
  for (const auto& line : log.Lines()) {
    // Keeps only what CleanupProcess logged itself; lines from other functions would upset the
    // exact comparison.
    if (line.function == "bool VSCleanupService::CleanupProcess(VSCleanupProcessInfo&)") {
      lines.push_back(line.message);
      vms.push_back(line.vmGuid);
      EXPECT_EQ(line.job, 3);
    }
  }
  EXPECT_EQ(lines, expected);
  // The first and last lines concern the whole process, so they carry no GUID: the VM is set for
  // its own two lines and gone again by the summary.
  EXPECT_EQ(vms, (std::vector<std::string>{"", "g1", "g1", "g2", "g2", "g3", "g3", ""}));

  // The next attempt tries only what is left.
  provider.Clear();
  // With g2 allowed to succeed and the earlier calls forgotten, the single Cleanup call counted
  // below is the retry of g2. The summary likewise counts the one VM left, not the three
  // registered.
  provider.script().failCleanup.clear();
  {
    auto lock = inspect().Lock();
    EXPECT_TRUE(service().CleanupProcess(*service().FindProcess(20)));
  }
  EXPECT_EQ(provider.Count("Cleanup("), 1u);
  EXPECT_TRUE(log.Contains("Successfully cleaned up all [1] VMs from process 20 "));
}

// A VM the provider found nothing of counts as cleaned (it is forgotten,
// and the process with it), but the log says it was gone already.
TEST_F(RegistryTest, CleanupProcessSaysWhichVMsWereGoneAlready) {
  provider.script().onCleanup = [](MountCtx& context) {
    // Reports one step for each VM: done for g1, nothing found for g2. Both make the cleanup
    // succeed, and only the wording of the log differs.
    context.steps = {
        {"snapshot:s", context.vmGuid == "g1" ? SCleanupStep::kDone : SCleanupStep::kNothingFound}};
  };
  RegisterProcess(21, 4);
  RegisterVM(21, 4, "n1", "g1");
  RegisterVM(21, 4, "n2", "g2");
  {
    auto lock = inspect().Lock();
    EXPECT_TRUE(service().CleanupProcess(*service().FindProcess(21)));
  }
  EXPECT_TRUE(Guids(21).empty());
  EXPECT_TRUE(log.Contains("Successfully cleaned up VM [n1] [g1] [snapshot:s]"));
  EXPECT_TRUE(log.Contains("VM [n2] [g2] [snapshot:s] was gone already: nothing to clean"));
  EXPECT_FALSE(log.Contains("Successfully cleaned up VM [n2] [g2] [snapshot:s]"));
  EXPECT_TRUE(log.Contains("Successfully cleaned up all [2] VMs from process 21 "));
}

TEST_F(RegistryTest, CleanupProcessNeedsThePreparedEngine) {
  RegisterProcess(30, 3);  // no VMs: still goes through the preparation
  {
    auto lock = inspect().Lock();
    EXPECT_TRUE(service().CleanupProcess(*service().FindProcess(30)));
  }
  EXPECT_TRUE(log.Contains("Successfully cleaned up all [0] VMs from process 30 "));
  // The connection is made even though there is no VM to clean.
  EXPECT_EQ(provider.Count("Connect(H,u,p)"), 1u);

  RegisterProcess(31, 3, 99, 99);  // no such application
  RegisterVM(31, 3, "n", "g");
  log.Clear();
  {
    auto lock = inspect().Lock();
    // Without its application the preparation fails, so the call returns false before any VM is
    // tried and g stays in the record.
    EXPECT_FALSE(service().CleanupProcess(*service().FindProcess(31)));
  }
  EXPECT_TRUE(log.Contains("Failed to cleanup process 31"));
  for (const std::string& message : log.Messages()) {
    EXPECT_EQ(message.find("Cleaning up VM"), std::string::npos);
  }
  EXPECT_EQ(Guids(31), std::vector<std::string>{"g"});
}

TEST_F(RegistryTest, RequestsWithoutMembersAreHarmless) {
  // A request with no processInfo names pid 0, which no sender is.
  for (const unsigned long tag :
       {VSCleanupRegisterProcess::kTagId, VSCleanupRegisterVM::kTagId,
        VSCleanupUnregisterVM::kTagId, VSCleanupUnregisterProcess::kTagId}) {
    // The catalog supplies the namespace and type for the tag, which is enough to build a request
    // of that kind with no fields set.
    const RKMessageClass* known = RKMessageCatalog::ByTag(tag);
    DeliverFrom(static_cast<uint32_t>(getpid()), RKMessageBase(known->nameSpace, known->type));
  }
  EXPECT_EQ(Records(), 0u);
  // Four requests are sent, but this wording belongs to the process registration alone, so it must
  // appear exactly once.
  EXPECT_EQ(log.Count("Refusing the registration for process [0] (job 0) sent by process [" +
                      std::to_string(getpid()) +
                      "]: a process may only register and unregister itself and its own VMs"),
            1u);
}

TEST_F(RegistryTest, AProcessSpeaksOnlyForItself) {
  const uint32_t self = static_cast<uint32_t>(getpid());
  const uint32_t other = vsctest::kDeadPid;
  RegisterProcess(other, 7);  // as the other process itself
  RegisterVM(other, 7, "theirs", "g-theirs");
  struct Case {
    const char* name;
    RKMessageBase request;
  } cases[] = {
      {"unregister another's VM", vsctest::VMRequest(VSCleanupUnregisterVM::kTagId, other, 7, "H",
                                                     "theirs", "g-theirs", "snapshot:s")},
      {"register a VM for another", vsctest::VMRequest(VSCleanupRegisterVM::kTagId, other, 7, "H",
                                                       "mine", "g-mine", "snapshot:s")},
      {"unregister another (its VMs would be cleaned)",
       vsctest::ProcessRequest(VSCleanupUnregisterProcess::kTagId, other, 7)},
      {"register pid 1", vsctest::ProcessRequest(VSCleanupRegisterProcess::kTagId, 1, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log makes each case produce its own line naming the sender; one left from an
    // earlier case cannot satisfy the check.
    log.Clear();
    DeliverFrom(self, c.request);
    EXPECT_TRUE(log.ContainsPart("sent by process [" + std::to_string(self) + "]"));
  }
  // Checked after all four requests: the record and its VM are still there, g-mine was not added,
  // nothing was cleaned and pid 1 has no record.
  EXPECT_EQ(Records(), 1u);
  EXPECT_EQ(Guids(other), std::vector<std::string>{"g-theirs"});
  EXPECT_EQ(provider.Count("Cleanup("), 0u);
  EXPECT_EQ(Record(1), nullptr);
}

}  // namespace
