// Jobs of several users in one service: each user changes and sees only its
// own records, an application's sAllowedUsers / sAllowedGroups decide who
// may register for it or run its cleanup strings, and per-user quotas keep
// one user from taking the registry from the others.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ServiceTestSupport.h"
#include "platform/messages/RKField.h"
#include "platform/settings/TqTrustedFile.h"
#include "service/VSCleanupJournal.h"

namespace {

using VirtualServer::VSCleanupRunCleanup;
using VirtualServer::VSCleanupRunDone;
using VirtualServer::VSCleanupStatusProcess;
using VirtualServer::VSCleanupStatusRequest;
using VirtualServer::VSCleanupStatusSummary;
using vsctest::ProcessRequest;
using vsctest::VMRequest;

constexpr uid_t kAlice = 51001;
constexpr uid_t kBob = 51002;
constexpr gid_t kLab = 52001;
constexpr gid_t kAdmins = 52002;

class MultiUserTest : public ::testing::Test, public vsctest::ServiceFixture {
 protected:
  // The pids of the status answer, and whether it said it holds only the
  // asker's own.
  std::vector<std::pair<uint32_t, uint32_t>> Status(bool* ownOnly = nullptr) {
    Deliver(VSCleanupStatusRequest());
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    for (;;) {
      auto reply = Reply();
      if (!reply) {
        ADD_FAILURE() << "no status summary";
        return seen;
      }
      if (reply->getTagID() == VSCleanupStatusSummary::kTagId) {
        if (ownOnly != nullptr) *ownOnly = RKGetInt64(*reply, VSCleanupStatusSummary::kOwnOnly);
        return seen;
      }
      const RKMessageBase& info = RKObject(*reply, VSCleanupStatusProcess::kProcessInfo, false);
      seen.emplace_back(VSCleanupProcessInfo::Pid(info),
                        static_cast<uint32_t>(RKGetInt64(*reply, VSCleanupStatusProcess::kUid)));
    }
  }
  size_t VMs(uint32_t pid) {
    auto lock = inspect().Lock();
    VSCleanupProcessInfo* record = service().FindProcess(pid);
    return record == nullptr ? 0 : record->vmList.size();
  }
  void Start(const std::string& settings) {
    root.WriteFile("etc/settings.ini", settings);
    std::string text;
    int number = 0;
    ASSERT_FALSE(service().Initialize(0, nullptr, text, number, nullptr).IsError());
  }
  // Sends a cleanup string of APP17 and returns the answer's status and reason.
  std::pair<long long, std::string> RunString(bool streamed) {
    const std::string text =
        vsctest::VisibleCleanupString(9, "APP17", "H", "vm", "g-run", "snapshot:s");
    {
      // Each run really cleans: none is skipped as started recently.
      TqCriticalSectionLock lock(vscleanup::c_recentCleanupMapLock);
      vscleanup::c_recentCleanupMap.clear();
    }
    if (streamed) {
      VSCleanupRunCleanup request;
      RKSetString(request, VSCleanupRunCleanup::kCleanupString, text);
      Deliver(request);
      for (;;) {
        auto reply = Reply();
        if (!reply) return {-1, "no answer"};
        if (reply->getTagID() == VSCleanupRunDone::kTagId) {
          return {RKGetInt64(*reply, VSCleanupRunDone::kStatus),
                  RKGetString(*reply, VSCleanupRunDone::kReason)};
        }
      }
    }
    VSCleanupHandleCleanup request;
    RKSetString(request, VSCleanupHandleCleanup::kCleanupString, text);
    Deliver(request);
    auto reply = Reply();
    if (!reply) return {-1, "no answer"};
    return {RKGetInt64(*reply, Bex::GenericResp::kStatus),
            RKGetString(*reply, Bex::GenericResp::kReason)};
  }
};

TEST_F(MultiUserTest, AUserChangesAndSeesOnlyItsOwnRecords) {
  ActAsUser(kAlice);
  RegisterProcess(100, 1);
  RegisterVM(100, 1, "alice-vm", "g-a");
  ActAsUser(kBob);
  RegisterProcess(200, 2);
  RegisterVM(200, 2, "bob-vm", "g-b");
  {
    auto lock = inspect().Lock();
    EXPECT_EQ(service().FindProcess(100)->uid, kAlice);
    EXPECT_EQ(service().FindProcess(200)->uid, kBob);
  }

  // Bob, even from Alice's pid (a process that changed its uid), takes
  // none of Alice's VMs back, adds none to her record and ends none of it.
  DeliverFrom(100, VMRequest(VSCleanupUnregisterVM::kTagId, 100, 1, "H", "alice-vm", "g-a", "c"));
  DeliverFrom(100, VMRequest(VSCleanupRegisterVM::kTagId, 100, 1, "H", "bob's", "g-x", "c"));
  DeliverFrom(100, ProcessRequest(VSCleanupUnregisterProcess::kTagId, 100, 1));
  EXPECT_EQ(VMs(100), 1u);
  EXPECT_EQ(provider.Count("Cleanup("), 0u);
  EXPECT_EQ(log.Count("Refusing the unregistration for process [100] (job 1): it was registered "
                      "by uid 51001, not by the sender's uid 51002"),
            1u);

  bool ownOnly = false;
  ActAs(200);
  EXPECT_EQ(Status(&ownOnly), (std::vector<std::pair<uint32_t, uint32_t>>{{200, kBob}}));
  EXPECT_TRUE(ownOnly);
  ActAsUser(getuid());
  EXPECT_EQ(Status(&ownOnly),
            (std::vector<std::pair<uint32_t, uint32_t>>{{100, kAlice}, {200, kBob}}));
  EXPECT_FALSE(ownOnly);

  // Alice takes her own back.
  ActAsUser(kAlice);
  Deliver(ProcessRequest(VSCleanupUnregisterProcess::kTagId, 100, 1));
  EXPECT_EQ(provider.Count("Cleanup("), 1u);
  EXPECT_EQ(Records(), 1u);
}

TEST_F(MultiUserTest, MembersOfTheAdminGroupSeeEveryone) {
  Start("[Host]\nsAdminGroup = " + std::to_string(kAdmins) + "\n");
  ActAsUser(kAlice);
  RegisterProcess(100, 1);
  ActAsUser(kBob, 100, {kAdmins});
  bool ownOnly = true;
  EXPECT_EQ(Status(&ownOnly).size(), 1u);
  EXPECT_FALSE(ownOnly);
}

TEST_F(MultiUserTest, AnApplicationRestrictedToAGroupRefusesEveryoneElse) {
  root.WriteFile("etc/applications.ini", vsctest::FakeApplication("APP17", 17, 1, "app17") +
                                             "sAllowedGroups = " + std::to_string(kLab) +
                                             "\nsAllowedUsers = " + std::to_string(kBob) + "\n" +
                                             vsctest::FakeApplication("OPEN", 18, 1));
  struct Case {
    const char* who;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    bool allowed;
  };
  const Case cases[] = {
      {"a member by a supplementary group", kAlice, 100, {7, kLab}, true},
      {"a member by its primary group", kAlice, kLab, {}, true},
      {"a user named", kBob, 100, {}, true},
      {"root", 0, 0, {}, true},
      {"anyone else", kAlice + 50, 100, {7}, false},
  };
  uint32_t pid = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    log.Clear();
    provider.Clear();
    ActAsUser(c.uid, c.gid, c.groups);
    RegisterProcess(++pid, 5, 17, 1);
    const bool registered = Record(pid) != nullptr;
    EXPECT_EQ(registered, c.allowed);
    // Another application of the same file stays open to everybody.
    RegisterProcess(++pid, 6, 18, 1);
    EXPECT_NE(Record(pid), nullptr);
    for (bool streamed : {false, true}) {
      const auto answer = RunString(streamed);
      EXPECT_EQ(answer.first, c.allowed ? 0 : 1) << answer.second;
      if (!c.allowed) {
        EXPECT_NE(answer.second.find("application [APP17] may not be used by uid"),
                  std::string::npos)
            << answer.second;
        EXPECT_NE(answer.second.find("to its sAllowedUsers, or one of its groups to its "
                                     "sAllowedGroups"),
                  std::string::npos)
            << answer.second;
      }
    }
    EXPECT_EQ(provider.Count("Cleanup("), c.allowed ? 2u : 0u);
    EXPECT_EQ(log.ContainsPart("Refusing the registration of job 5"), !c.allowed);
  }
}

TEST_F(MultiUserTest, AnApplicationRestrictedLaterRefusesTheNextVMOfARegisteredJob) {
  ActAsUser(kAlice);
  RegisterProcess(100, 1);
  RegisterVM(100, 1, "first", "g-1");
  // The administrator closes the application; the change holds once the
  // file is read again (it is looked at once a second).
  vsctest::FakeClock clock;
  root.WriteFile("etc/applications.ini",
                 vsctest::FakeApplication("APP17", 17, 1, "app17") + "sAllowedUsers = root\n");
  clock.Advance(2);
  RegisterVM(100, 1, "second", "g-2");
  EXPECT_EQ(VMs(100), 1u);
  EXPECT_TRUE(
      log.ContainsPart("Refusing a VM registration of job 1 sent by process [100]: "
                       "application [APP17] may not be used by uid 51001"));
}

TEST_F(MultiUserTest, QuotasBoundEachUserAndRootIsServedBeyondThem) {
  Start("[VSCLEANUP]\nnMaxProcessesPerUid = 2\nnMaxVMsPerUid = 3\n");
  ActAsUser(kAlice);
  RegisterProcess(101, 1);
  RegisterProcess(102, 2);
  RegisterProcess(103, 3);
  EXPECT_EQ(Record(103), nullptr);
  EXPECT_TRUE(
      log.ContainsPart("Refusing the registration of job 3: uid 51001 holds 2 processes "
                       "and 0 VMs, as many as its quota allows"));
  for (int i = 0; i < 4; ++i) RegisterVM(101, 1, "vm", "g-" + std::to_string(i));
  EXPECT_EQ(VMs(101), 3u);
  // Another user's and root's jobs are not held back by Alice's.
  ActAsUser(kBob);
  RegisterProcess(201, 4);
  EXPECT_NE(Record(201), nullptr);
  ActAsUser(0);
  for (uint32_t pid = 401; pid <= 404; ++pid) RegisterProcess(pid, 5);
  for (int i = 0; i < 5; ++i) RegisterVM(401, 5, "vm", "g-" + std::to_string(i));
  EXPECT_EQ(Records(), 7u);
  EXPECT_EQ(VMs(401), 5u);

  // What is taken back frees the quota again.
  ActAsUser(kAlice);
  Deliver(VMRequest(VSCleanupUnregisterVM::kTagId, 101, 1, "H", "vm", "g-0", "c"));
  RegisterVM(101, 1, "vm", "g-again");
  EXPECT_EQ(VMs(101), 3u);
  Deliver(ProcessRequest(VSCleanupUnregisterProcess::kTagId, 102, 2));
  RegisterProcess(103, 3);
  EXPECT_NE(Record(103), nullptr);

  ActAsUser(0);
  Deliver(VSCleanupStatusRequest());
  for (;;) {
    auto reply = Reply();
    ASSERT_NE(reply, nullptr);
    if (reply->getTagID() != VSCleanupStatusSummary::kTagId) continue;
    EXPECT_EQ(RKGetInt64(*reply, VSCleanupStatusSummary::kRefusedQuota), 2);
    break;
  }
}

TEST_F(MultiUserTest, TextsOverFourKiBAreRefusedToUsersOtherThanRoot) {
  const std::string longName(VSCleanupQuotas::kMaxTextBytes + 1, 'n');
  ActAsUser(kAlice);
  Deliver(ProcessRequest(VSCleanupRegisterProcess::kTagId, 100, 1, 17, 1, longName));
  EXPECT_EQ(Record(100), nullptr);
  RegisterProcess(100, 1);
  RegisterVM(100, 1, longName, "g-1");
  RegisterVM(100, 1, "n", "g-2", std::string(VSCleanupQuotas::kMaxTextBytes, 'c'));
  EXPECT_EQ(VMs(100), 1u);
  EXPECT_TRUE(
      log.ContainsPart("a text of it takes 4097 bytes, more than the 4096 a user other "
                       "than root may register"));
  ActAsUser(0);
  RegisterProcess(200, 2);
  RegisterVM(200, 2, longName, "g-3");
  EXPECT_EQ(VMs(200), 1u);
}

TEST_F(MultiUserTest, WhatARequestCarriesBesidesTheRecordsFieldsIsNotKept) {
  // Each text of a registration is bounded, but a message may carry more:
  // fields the class does not have, objects inside objects. Kept, they
  // would let one user's VMs hold memory past every quota, and root's
  // status of them outgrow a message.
  const std::string junk(1u << 20, 'j');
  auto carrying = [&junk](RKMessageBase request, const RKObjectField& member) {
    RKMessageBase& object = RKObject(request, member, true);
    RKSetInt64(object, RKField{9, 30, object.getTagID(), 4242u}, 7);
    RKMessageBase& inner =
        RKObject(object, RKObjectField{RKField{10, 31, object.getTagID(), 4243u}, 26, 142}, true);
    RKSetString(inner, VSCleanupVMInfo::kVmName, junk);
    return request;
  };
  ActAsUser(kAlice);
  const RKObjectField process = VirtualServer::ProcessInfoMember(VSCleanupRegisterProcess::kTagId);
  Deliver(carrying(ProcessRequest(VSCleanupRegisterProcess::kTagId, 100, 1), process));
  const RKObjectField vmInfo = VirtualServer::VMInfoMember(VSCleanupRegisterVM::kTagId);
  for (int i = 0; i < 5; ++i) {
    Deliver(carrying(VMRequest(VSCleanupRegisterVM::kTagId, 100, 1, "H", "vm",
                               "g-" + std::to_string(i), "snapshot:s"),
                     vmInfo));
  }
  {
    auto lock = inspect().Lock();
    const VSCleanupProcessInfo* record = service().FindProcess(100);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->FieldCount(), 5u);  // pid, name, job, the application's two numbers
    ASSERT_EQ(record->vmList.size(), 5u);
    for (const VSCleanupVMInfo& vm : record->vmList) {
      EXPECT_EQ(vm.FieldCount(), 4u);  // host, name, GUID, cleanup
      EXPECT_EQ(VSCleanupVMInfo::VmName(vm), "vm");
    }
  }
  ActAsUser(0);
  EXPECT_EQ(Status().size(), 1u);
}

TEST_F(MultiUserTest, ATextWithANulByteIsRefusedToEveryone) {
  // A provider gets its texts as C strings: "nul\0byte" would reach it as
  // "nul", naming another VM or action than the job registered.
  const std::string nul("nul\0byte", 8);
  for (uid_t uid : {uid_t{0}, kAlice}) {
    SCOPED_TRACE(uid);
    log.Clear();
    ActAsUser(uid);
    const uint32_t pid = 600 + uid % 100;
    Deliver(ProcessRequest(VSCleanupRegisterProcess::kTagId, pid, 1, 17, 1, nul));
    EXPECT_EQ(Record(pid), nullptr);
    RegisterProcess(pid, 1);
    RegisterVM(pid, 1, "n", "g-1", nul);
    RegisterVM(pid, 1, nul, "g-2");
    RegisterVM(pid, 1, "n", "g-3");
    ASSERT_NE(Record(pid), nullptr);
    EXPECT_EQ(VMs(pid), 1u);
    EXPECT_EQ(
        log.Count("Refusing a VM registration of job 1 by " + TqTrustedFile::DescribeUser(uid) +
                  ": a text of it holds a NUL byte, which no provider can be given"),
        2u);
  }
}

TEST_F(MultiUserTest, ACleanupStringMayNameOnlyItsSendersJobs) {
  // Bob's job 42 has its VM registered. Were Alice's string naming job 42
  // and that VM run, the cleanup of Bob's VM would count as started
  // recently, and be skipped when his job ends.
  ActAsUser(kBob);
  RegisterProcess(200, 42);
  RegisterVM(200, 42, "vm", "g-run");
  ActAsUser(kAlice);
  RegisterProcess(100, 43);
  auto run = [&](TQJobID job) {
    {
      TqCriticalSectionLock lock(vscleanup::c_recentCleanupMapLock);
      vscleanup::c_recentCleanupMap.clear();
    }
    VSCleanupHandleCleanup request;
    RKSetString(request, VSCleanupHandleCleanup::kCleanupString,
                vsctest::VisibleCleanupString(job, "APP17", "H", "vm", "g-run", "snapshot:s"));
    Deliver(request);
    auto reply = Reply();
    return reply ? RKGetInt64(*reply, Bex::GenericResp::kStatus) : -1;
  };
  EXPECT_EQ(run(42), 1);
  EXPECT_TRUE(
      log.ContainsPart("job 42 is a job of uid 51002, not of the sender's uid 51001: a "
                       "cleanup string may name only its sender's jobs"));
  EXPECT_EQ(provider.Count("Cleanup("), 0u);
  EXPECT_EQ(run(43), 0);  // her own
  EXPECT_EQ(run(77), 0);  // nobody's
  ActAsUser(0);
  EXPECT_EQ(run(42), 0);  // root may
  EXPECT_EQ(provider.Count("Cleanup("), 3u);
}

TEST(MultiUserJournalTest, TheRegisteringUserSurvivesAReplayAndOldRecordsAreRoots) {
  VSCleanupProcessInfo record;
  record.recordId = 7;
  record.uid = kAlice;
  RKSetInt64(record, VSCleanupProcessInfo::kPid, 42);
  std::string encoded = VSCleanupJournal::EncodeProcess(record);
  VSCleanupJournal::Replay replay;
  ASSERT_TRUE(replay.Apply(encoded));
  // A record of an older journal ends before the uid.
  record.recordId = 8;
  std::string old = VSCleanupJournal::EncodeProcess(record);
  old.resize(old.size() - 4);
  ASSERT_TRUE(replay.Apply(old));
  ASSERT_FALSE(replay.Apply(old + "xy"));  // neither a uid nor the end
  const auto registry = replay.TakeRegistry();
  ASSERT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry.front().uid, kAlice);
  EXPECT_EQ(registry.back().uid, 0u);
}

}  // namespace
