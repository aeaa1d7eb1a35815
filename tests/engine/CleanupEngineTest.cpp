/*
 * Drives the vscleanup engine against a fake provider, with temporary settings files and a movable
 * clock, and compares the provider calls, log lines and outcomes it produces. A cleanup string
 * passed to ProcessVSCleanupString carries job, application and VMs in one text, while
 * CleanupProcess first sets job and application for the CleanupVM or PerformCleanup calls that
 * follow. Both paths lead to the same provider sequence, from Create to Delete. The map of recent
 * cleanups is static, so engines and threads share it, and an entry left by one makes another skip
 * the same cleanup.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "TestSupport.h"
#include "platform/log/EvLogScope.h"
#include "vscleanup/vscleanup.h"

namespace {

using Calls = std::vector<std::string>;

class CleanupEngineTest : public ::testing::Test {
 protected:
  // The recent map outlives every engine, and many tests reuse job 42, guid g and text c, so an
  // entry left from an earlier test would turn a cleanup into a skip. BROKEN names a provider type
  // that cannot be created, for the failure test.
  void SetUp() override {
    vscleanup::c_recentCleanupMap.clear();
    root_.WriteFile("etc/applications.ini", vsctest::FakeApplication("APP17", 17, 1, "app17") +
                                                "\n[BROKEN]\nsInstanceType = nosuchprovider\n");
    SetCredentials("");
  }
  void TearDown() override { vscleanup::c_recentCleanupMap.clear(); }

  // Replaces the whole credentials file, so a test that calls this again drops the sections it
  // wrote before. Each section is named after a host.
  void SetCredentials(const std::string& text) {
    root_.WriteFile("etc/credentials/app17", text, 0600);
  }

  // Builds the text for one VM. The trailing space lets groups be joined with + into one cleanup
  // string, and an empty job leaves out -j altogether. Values are quoted but not escaped, so they
  // must not hold a double quote.
  static std::string Group(const std::string& host, const std::string& name,
                           const std::string& guid, const std::string& cleanup,
                           const std::string& job = "42", const std::string& app = "APP17") {
    std::string text = "VSBEX ";
    if (!job.empty()) text += "-j " + job + " ";
    return text + "-a " + app + " -vmHost \"" + host + "\" -vmName \"" + name + "\" -vmGuid \"" +
           guid + "\" -vmCleanup \"" + cleanup + "\" ";
  }

  // Members are built in this order and destroyed in reverse, so the agent root exists before the
  // clock, log and provider and goes after them.
  vsctest::ScopedAgentRoot root_;
  vsctest::FakeClock clock_;
  vsctest::CapturingLog log_;
  vsctest::FakeProvider provider_;
};

TEST_F(CleanupEngineTest, TwoVMsOnOneHostShareOneConnection) {
  std::vector<std::string> scopes;  // what the provider's own lines are filed under
  provider_.script().onCleanup = [&scopes](const MountCtx&) {
    scopes.push_back(EvLogScope::CurrentVm() != nullptr ? *EvLogScope::CurrentVm() : "none");
  };
  {
    // The inner block destroys the engine before the calls are compared, so Disconnect, Uninit and
    // Delete are in the list even when the destructor makes them.
    vscleanup engine;
    EXPECT_TRUE(
        engine.ProcessVSCleanupString(Group("A", "n1", "g1", "c1") + Group("A", "n2", "g2", "c2")));
  }
  EXPECT_EQ(provider_.Calls(),
            (Calls{"Create", "Init(0)", "Connect(A,,)", "Cleanup(A,n1,g1,42,c1)",
                   "Cleanup(A,n2,g2,42,c2)", "Disconnect", "Uninit(1)", "Delete"}));
  // While a VM is cleaned, the log scope of the thread carries its guid, not its name. It is gone
  // again afterwards, so later lines are not filed under the last VM.
  EXPECT_EQ(scopes, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(EvLogScope::CurrentVm(), nullptr);
  const auto messages = log_.Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "There are 2 VMs to cleanup"),
            messages.end());
  EXPECT_EQ(log_.Count("Cleaning up VM [n1] on Host [A]"), 1u);
  EXPECT_EQ(log_.Count("Completed Cleanup for VM [n2] on Host [A]"), 1u);
}

// An engine holds one connection at a time and takes the VMs in the order of the text, without
// grouping them by host. A, B, A therefore costs three full rounds from Create to Delete, the
// second A included.
TEST_F(CleanupEngineTest, AlternatingHostsReconnectEachTime) {
  {
    vscleanup engine;
    EXPECT_TRUE(engine.ProcessVSCleanupString(
        Group("A", "n1", "g1", "c") + Group("B", "n2", "g2", "c") + Group("A", "n3", "g3", "c")));
  }
  EXPECT_EQ(provider_.Calls(), (Calls{"Create",
                                      "Init(0)",
                                      "Connect(A,,)",
                                      "Cleanup(A,n1,g1,42,c)",
                                      "Disconnect",
                                      "Uninit(1)",
                                      "Delete",
                                      "Create",
                                      "Init(0)",
                                      "Connect(B,,)",
                                      "Cleanup(B,n2,g2,42,c)",
                                      "Disconnect",
                                      "Uninit(1)",
                                      "Delete",
                                      "Create",
                                      "Init(0)",
                                      "Connect(A,,)",
                                      "Cleanup(A,n3,g3,42,c)",
                                      "Disconnect",
                                      "Uninit(1)",
                                      "Delete"}));
}

// A credential named after the host wins. Failing that, a sole credential serves whatever host is
// asked for, so [X] is used for A. With both [X] and [Y] and none for A the choice is open, and
// Connect gets no user or password.
TEST_F(CleanupEngineTest, ChoosesCredentials) {
  struct Case {
    const char* name;
    std::string credentials;
    std::string host;
    std::string connect;
  } cases[] = {
      {"one credential for another host", "[X]\nsUser = ux\nsPassword = px\n", "A",
       "Connect(A,ux,px)"},
      {"two credentials, none for the host",
       "[X]\nsUser = ux\nsPassword = px\n[Y]\nsUser = uy\nsPassword = py\n", "A", "Connect(A,,)"},
      {"credential for the host",
       "[X]\nsUser = ux\nsPassword = px\n[A]\nsUser = ua\nsPassword = pa\n", "A",
       "Connect(A,ua,pa)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share job, guid and cleanup text, and the key of the map does not include the
    // host, so the second case would otherwise count as a repeat of the first.
    vscleanup::c_recentCleanupMap.clear();
    provider_.Clear();
    SetCredentials(c.credentials);
    vscleanup engine;
    EXPECT_TRUE(engine.ProcessVSCleanupString(Group(c.host, "n", "g", "c")));
    ASSERT_GE(provider_.Calls().size(), 3u);
    // Create and Init(0) come first, which puts Connect at index 2. The engine of the previous
    // round was destroyed before Clear ran, so its closing calls do not shift the index.
    EXPECT_EQ(provider_.Calls()[2], c.connect);
  }
}

TEST_F(CleanupEngineTest, CleanupProcessConnectsToTheFirstCredentialsHost) {
  SetCredentials("[H1]\nsUser = u1\nsPassword = p1\n[H2]\nsUser = u2\nsPassword = p2\n");
  {
    vscleanup engine;
    // CleanupProcess connects before any VM is named, taking the host from the first credentials
    // section. The VM on H1 then reuses that connection, and the one on H2 makes the engine close
    // it and start a new provider.
    ASSERT_TRUE(engine.CleanupProcess(9, 17, 1));
    EXPECT_TRUE(engine.CleanupVM("H1", "n1", "g1", "c"));
    EXPECT_TRUE(engine.CleanupVM("H2", "n2", "g2", "c"));
  }
  EXPECT_EQ(provider_.Calls(),
            (Calls{"Create", "Init(0)", "Connect(H1,u1,p1)", "Cleanup(H1,n1,g1,9,c)", "Disconnect",
                   "Uninit(1)", "Delete", "Create", "Init(0)", "Connect(H2,u2,p2)",
                   "Cleanup(H2,n2,g2,9,c)", "Disconnect", "Uninit(1)", "Delete"}));

  provider_.Clear();
  SetCredentials("");
  {
    vscleanup engine;
    EXPECT_TRUE(engine.CleanupProcess(9, 17, 1));
  }
  EXPECT_EQ(provider_.Calls(),
            (Calls{"Create", "Init(0)", "Connect(,,)", "Disconnect", "Uninit(1)", "Delete"}));
}

// The application is looked up by name on one path and by its two id numbers on the other. Both
// must fail before a provider is created, and both log the same line, hence the count of 2.
TEST_F(CleanupEngineTest, SettingsFailureTouchesNoProvider) {
  vscleanup engine;
  EXPECT_FALSE(engine.ProcessVSCleanupString(Group("A", "n", "g", "c", "42", "APP99")));
  EXPECT_FALSE(engine.CleanupProcess(1, 99, 99));
  EXPECT_TRUE(provider_.Calls().empty());
  EXPECT_EQ(log_.Count("App Manager initialization failed (-2)"), 2u);
  EXPECT_FALSE(engine.ProcessVSCleanupString("VSBEX -j 1 -a APP17"));  // unreadable
}

TEST_F(CleanupEngineTest, ProviderFailuresAreLoggedAndNothingIsKept) {
  vscleanup engine;
  // The result is true although no provider could be created: it tells that the text was read and
  // the settings loaded, not that the VMs were cleaned. CleanupProcess, in contrast, returns false
  // when Init fails.
  EXPECT_TRUE(engine.ProcessVSCleanupString(Group("A", "n", "g", "c", "42", "BROKEN")));
  EXPECT_EQ(log_.Count("IVMInfo::CreateObject failed"), 1u);

  provider_.script().failInit = true;
  vscleanup second;
  EXPECT_TRUE(second.CleanupProcess(1, 17, 1) == false);
  EXPECT_EQ(log_.Count("VMInfo Init failed!!"), 1u);
  // A provider whose Init failed is deleted without Uninit. The BROKEN application adds no calls
  // here, since the fake was never created for it.
  EXPECT_EQ(provider_.Calls(), (Calls{"Create", "Init(0)", "Delete"}));
}

TEST_F(CleanupEngineTest, RepeatedCleanupIsSkippedWithinTheWindow) {
  vscleanup engine;
  // The same VM twice in one text is cleaned once, and the skipped repeat still counts as success.
  EXPECT_TRUE(engine.ProcessVSCleanupString(Group("A", "n", "g", "c") + Group("A", "n", "g", "c")));
  EXPECT_EQ(provider_.Count("Cleanup("), 1u);
  EXPECT_EQ(log_.Count("Skipping cleanup of vm [n/g] [c] because it was performed recently"), 1u);

  // Another cleanup text or another job is another cleanup.
  EXPECT_TRUE(engine.CleanupVM("A", "n", "g", "other"));
  EXPECT_EQ(provider_.Count("Cleanup("), 2u);

  clock_.Advance(5000);
  EXPECT_TRUE(engine.CleanupVM("A", "n", "g", "c"));
  EXPECT_EQ(provider_.Count("Cleanup("), 2u);  // 5000 s: still recent
  // The window includes its last second: an entry 5000 s old still blocks, one 5001 s old does
  // not. The cleanup that now runs writes a new entry, so the window starts again.
  clock_.Advance(1);
  EXPECT_TRUE(engine.CleanupVM("A", "n", "g", "c"));
  EXPECT_EQ(provider_.Count("Cleanup("), 3u);

  // An entry a caller moved back in the public map no longer counts, though
  // the map kept its size and no pruning by time order saw it.
  {
    // The block releases the lock before the next CleanupVM, which consults the same map.
    TqCriticalSectionLock lock(vscleanup::c_recentCleanupMapLock);
    vscleanup::c_recentCleanupMap[vscleanup::GenerateRecentCleanupKey(42, "g", "c")] =
        TqTime() - 5001;
  }
  EXPECT_TRUE(engine.CleanupVM("A", "n", "g", "c"));
  EXPECT_EQ(provider_.Count("Cleanup("), 4u);
}

TEST_F(CleanupEngineTest, FailuresWithdrawTheRecentEntry) {
  SetCredentials("[A]\nsUser = admin\nsPassword = s3cret-pw\n");
  provider_.script().failCleanup = {"g2"};
  {
    vscleanup engine;
    EXPECT_TRUE(engine.ProcessVSCleanupString(
        Group("A", "n1", "g1", "c") + Group("A", "n2", "g2", "c") + Group("A", "n3", "g3", "c")));
    // The failure of g2 does not stop the text: n3 is still cleaned. The "Completed Cleanup" line
    // for n2 marks the end of the attempt, not its success.
    EXPECT_EQ(provider_.Count("Cleanup("), 3u);
    EXPECT_EQ(log_.Count("Completed Cleanup for VM [n2] on Host [A]"), 1u);
    EXPECT_EQ(log_.Count("Completed Cleanup for VM [n3] on Host [A]"), 1u);
    // The failed VM is tried again, the cleaned ones are skipped.
    EXPECT_FALSE(engine.CleanupVM("A", "n2", "g2", "c"));
    // Returns true without reaching the provider, because the entry for g1 stayed. Only the retry
    // of g2 adds a call, from 3 to 4.
    EXPECT_TRUE(engine.CleanupVM("A", "n1", "g1", "c"));
    EXPECT_EQ(provider_.Count("Cleanup("), 4u);
  }

  // A host that cannot be connected is not marked either.
  provider_.Clear();
  provider_.script().failConnect = {"B"};
  vscleanup engine;
  ASSERT_TRUE(engine.CleanupProcess(3, 17, 1));  // connected to A
  provider_.Clear();
  EXPECT_FALSE(engine.PerformCleanup("B", "n", "gb", "c"));
  // The second try must reach Connect again, which shows that the first left no entry. The engine
  // drops its connection to A first, and after a failed Connect it calls Uninit and Delete but no
  // Disconnect.
  EXPECT_FALSE(engine.PerformCleanup("B", "n", "gb", "c"));
  EXPECT_EQ(log_.Count("Connect Failed server=[B] User=[admin]"), 2u);
  EXPECT_EQ(provider_.Calls(),
            (Calls{"Disconnect", "Uninit(1)", "Delete", "Create", "Init(0)",
                   "Connect(B,admin,s3cret-pw)", "Uninit(1)", "Delete", "Create", "Init(0)",
                   "Connect(B,admin,s3cret-pw)", "Uninit(1)", "Delete"}));
  // The password does appear in the fake's record of Connect, so the engine had it in hand; no log
  // message may repeat it.
  for (const std::string& message : log_.Messages()) {
    EXPECT_EQ(message.find("s3cret-pw"), std::string::npos) << message;
  }
}

TEST_F(CleanupEngineTest, MissingJobIdGivesJobZero) {
  vscleanup engine;
  EXPECT_TRUE(engine.ProcessVSCleanupString(Group("A", "n", "g", "c", "")));
  EXPECT_EQ(provider_.Count("Cleanup(A,n,g,0,c)"), 1u);
  TqCriticalSectionLock lock(vscleanup::c_recentCleanupMapLock);
  // The key joins job, guid and cleanup text with underscores, so a text without -j is tracked
  // under job 0.
  EXPECT_TRUE(vscleanup::CheckRecentCleanup("0_g_c"));
}

// What the provider says of each step decides between "cleaned" and "gone
// already"; a provider that says nothing has cleaned something. All of them
// count as cleaned.
TEST_F(CleanupEngineTest, OutcomesTellCleanedFromGoneAlready) {
  using Step = SCleanupStep;
  // The script fills in the steps as a provider would, and the guid picks the case. "silent"
  // matches no branch, so its steps stay empty.
  provider_.script().onCleanup = [](MountCtx& context) {
    if (context.vmGuid == "mixed") {
      context.steps = {{"snapshot:a", Step::kDone}, {"domain", Step::kNothingFound}};
    } else if (context.vmGuid == "gone") {
      context.steps = {{"snapshot:a", Step::kNothingFound}, {"domain", Step::kNothingFound}};
    } else if (context.vmGuid == "failing") {
      context.steps = {{"revert:x", Step::kFailed}, {"domain", Step::kNotRun}};
    }
  };
  provider_.script().failCleanup = {"failing"};
  vscleanup engine;
  ASSERT_TRUE(engine.ProcessVSCleanupString(Group("A", "n1", "mixed", "snapshot:a;domain") +
                                            Group("A", "n2", "gone", "snapshot:a;domain") +
                                            Group("A", "n3", "silent", "domain") +
                                            Group("A", "n4", "failing", "revert:x;domain")));
  // There is one outcome for each VM, in the order of the text, failed ones included. This is a
  // reference into the engine, so it must not be used after the engine is gone.
  const std::vector<VSCleanupVMOutcome>& outcomes = engine.Outcomes();
  ASSERT_EQ(outcomes.size(), 4u);
  using R = VSCleanupActionResult;
  EXPECT_EQ(outcomes[0].result, VSCleanupResult::kCleaned);
  // One step that did something is enough to make the VM cleaned rather than gone already. Gone
  // already needs steps that all found nothing, so the empty list of "silent" does not qualify.
  EXPECT_FALSE(outcomes[0].goneAlready);
  ASSERT_EQ(outcomes[0].actions.size(), 2u);
  EXPECT_EQ(outcomes[0].actions[0].action, "snapshot:a");
  EXPECT_EQ(outcomes[0].actions[0].result, R::kCleaned);
  EXPECT_EQ(outcomes[0].actions[1].result, R::kGoneAlready);
  EXPECT_EQ(outcomes[1].result, VSCleanupResult::kCleaned);
  EXPECT_TRUE(outcomes[1].goneAlready);
  EXPECT_STREQ(VSCleanupOutcomeName(outcomes[1]), "gone already");
  EXPECT_EQ(outcomes[2].result, VSCleanupResult::kCleaned);
  EXPECT_FALSE(outcomes[2].goneAlready);
  EXPECT_TRUE(outcomes[2].actions.empty());
  EXPECT_EQ(outcomes[3].result, VSCleanupResult::kFailed);
  EXPECT_FALSE(outcomes[3].goneAlready);
  ASSERT_EQ(outcomes[3].actions.size(), 2u);
  EXPECT_EQ(outcomes[3].actions[1].result, R::kNotRun);
  EXPECT_EQ(log_.Count("VM [n1] [mixed] [snapshot:a;domain] cleaned (snapshot:a cleaned; domain "
                       "gone already)"),
            1u);
  EXPECT_EQ(log_.Count("VM [n2] [gone] [snapshot:a;domain] was gone already: nothing found to "
                       "clean (snapshot:a gone already; domain gone already)"),
            1u);
  EXPECT_EQ(log_.Count("VM [n3] [silent] [domain] cleaned"), 1u);
}

TEST_F(CleanupEngineTest, UnusedEngineCallsNoProvider) {
  { vscleanup engine; }
  EXPECT_TRUE(provider_.Calls().empty());
}

TEST_F(CleanupEngineTest, ConcurrentSameCleanupRunsOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool release = false;
  // Holds the first cleanup inside the provider until the main thread sets release, so the second
  // engine surely meets a cleanup still under way.
  provider_.script().onCleanup = [&](const MountCtx&) {
    std::unique_lock<std::mutex> lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  bool firstResult = false;
  std::thread first([&] {
    vscleanup engine;
    engine.CleanupProcess(7, 17, 1);
    firstResult = engine.CleanupVM("A", "n", "g", "c");
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return inside; });
  }
  vscleanup second;
  second.CleanupProcess(7, 17, 1);
  // The entry is made before the provider runs, so this returns at once. Were it not skipped, this
  // thread would wait in the callback for a release that only it can give, and the test would
  // hang.
  EXPECT_TRUE(second.CleanupVM("A", "n", "g", "c"));  // skipped: started by the other
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  first.join();
  // firstResult needs no lock, because it is read only after join.
  EXPECT_TRUE(firstResult);
  EXPECT_EQ(provider_.Count("Cleanup("), 1u);
  EXPECT_EQ(log_.Count("Skipping cleanup of vm [n/g] [c] because it was performed recently"), 1u);
}

}  // namespace

namespace {

// A cleanup that runs longer than the tracking window, or while the wall
// clock is set forward past it, still keeps another thread from starting
// the same cleanup beside it: its entry is not pruned until it ends. The
// engine also names the host it could not reach.
TEST_F(CleanupEngineTest, ARunningCleanupKeepsItsEntryWhateverTheClock) {
  SetCredentials("[H]\nsUser = u\nsPassword = p\n");
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool release = false;
  provider_.script().onCleanup = [&](const MountCtx& context) {
    // Only the first engine's host blocks. If the second cleanup on h2 were wrongly started, it
    // would return and show up in the count instead of hanging the test.
    if (context.vmHost != "h1") return;
    std::unique_lock<std::mutex> lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  std::thread first([&] {
    vscleanup engine;
    ASSERT_TRUE(engine.CleanupProcess(7, 17, 1));
    EXPECT_TRUE(engine.CleanupVM("h1", "vm", "g", "snapshot:s"));
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return inside; });
  }
  // The shift takes the running entry past the window, so judged by age alone the pruning below
  // would drop it.
  clock_.ShiftWall(vscleanup::kRecentCleanupWindowSeconds + 600);
  vscleanup::PruneRecentCleanupMap();
  {
    vscleanup second;
    ASSERT_TRUE(second.CleanupProcess(7, 17, 1));
    // The host differs but job, guid and cleanup text match, so this is the same cleanup. It
    // returns true, and only the outcome tells a skip from a cleanup.
    EXPECT_TRUE(second.CleanupVM("h2", "vm", "g", "snapshot:s"));
    EXPECT_EQ(second.LastOutcome().result, VSCleanupResult::kSkipped);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
  }
  first.join();
  EXPECT_EQ(provider_.Count("Cleanup("), 1u);
  // Ended, the entry is as old as the clock says: the next pruning drops it.
  vscleanup::PruneRecentCleanupMap();
  EXPECT_TRUE(vscleanup::c_recentCleanupMap.empty());
  // The callback refers to locals of this test, while provider_ lives on until the fixture is
  // destroyed.
  provider_.script().onCleanup = nullptr;

  provider_.script().failConnect = {"down"};
  vscleanup third;
  ASSERT_TRUE(third.CleanupProcess(7, 17, 1));
  EXPECT_FALSE(third.CleanupVM("down", "vm", "g3", "snapshot:s"));
  EXPECT_EQ(third.UnreachableHost(), "down");
  EXPECT_TRUE(third.CleanupVM("up", "vm", "g4", "snapshot:s"));
  // The name is that of the last attempt only: a VM whose host could be reached clears it.
  EXPECT_EQ(third.UnreachableHost(), "");
}

}  // namespace
