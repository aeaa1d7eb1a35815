/*
 * Drives VSCleanupService through its server callbacks and checks what comes back: the returned
 * error, the replies on the session, the log lines, the provider calls and the number of registry
 * records. Requests mostly go in through Deliver and answers are taken with Reply one at a time,
 * so a test has to read them in the order the service sends them. The callback tests also pin down
 * who frees a message and who releases the session. The last two tests cover start and stop with
 * different settings, and the factory's single instance.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "ServiceTestSupport.h"
#include "platform/sessions/RKSessionMessages.h"
#include "vscleanup/VSCleanupServiceFactory.h"

namespace {

// GoogleTest builds a new object for each TEST_F, so no test sees another's service, log or
// records.
class DispatchTest : public ::testing::Test, public vsctest::ServiceFixture {};

TEST_F(DispatchTest, DispatchesByTagAndFreesEveryMessage) {
  // Unknown tag: logged, freed (LeakSanitizer watches), success.
  EXPECT_FALSE(Deliver(RKMessageBase(77, 5)).IsError());
  // The tag joins both numbers, with the namespace above the low 24 bits: 77 * 16777216 + 5 =
  // 1291845637.
  vsctest::CapturingLog::Line line{};
  ASSERT_TRUE(log.Find("Received Msg [Unknown(namespace=77, type=5, tag=1291845637)]", &line));
  EXPECT_EQ(line.level, 2);
  // This is the callback's full signature, so renaming it or changing a parameter type changes the
  // expected text.
  EXPECT_EQ(line.function,
            "virtual CUxError VSCleanupService::IncomingMsgXMLCallback(CTqNetworkServer::"
            "TqnCallback_e, CTqNetworkServer*, TqnHandle_t, RKMessageBase*)");

  // Disconnect: answered with 120 on the session.
  EXPECT_FALSE(Deliver(RKSession::DisconnectReq()).IsError());
  auto reply = Reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->getTagID(), RKSession::DisconnectResp::kTagId);
  EXPECT_EQ(RKGetInt64(*reply, RKSession::DisconnectResp::kCode), 120);
  EXPECT_TRUE(log.Contains("Received Msg [RKSession::DisconnectReq]"));
}

TEST_F(DispatchTest, OtherCallbackKindsTouchNothingButTheSession) {
  // Stays owned by the test, because only the message callback takes a message over; hence the
  // delete below.
  RKMessageBase* message =
      new RKMessageBase(vsctest::ProcessRequest(VSCleanupRegisterProcess::kTagId, 1, 1));
  EXPECT_FALSE(service()
                   .IncomingMsgXMLCallback(CTqNetworkServer::TQN_CALLBACK_DISCONNECTED, &server(),
                                           handle(), message)
                   .IsError());
  EXPECT_EQ(Records(), 0u);  // no handler ran
  delete message;            // and the message was not freed (no double free here)
  // The session was released: it can be acquired and released again.
  CTqNetwork* session = nullptr;
  // One acquire allows exactly one release. Had the callback kept its own hold on the session, the
  // second release would succeed too.
  ASSERT_FALSE(server().AcquireSession(handle(), &session).IsError());
  EXPECT_FALSE(server().ReleaseSession(handle()).IsError());
  EXPECT_TRUE(server().ReleaseSession(handle()).IsError());
}

TEST_F(DispatchTest, BadServersAndSessionsAreErrors) {
  // The message is handed over even when the call fails: the test keeps no pointer to it, so the
  // service has to free it on the error paths as well.
  const CUxError noServer =
      service().IncomingMsgXMLCallback(CTqNetworkServer::TQN_CALLBACK_MESSAGE, nullptr, handle(),
                                       new RKMessageBase(RKSession::DisconnectReq()));
  EXPECT_TRUE(noServer.IsError());
  EXPECT_EQ(noServer.ErrNo(), 22);
  EXPECT_EQ(noServer.Message(), "SessionServer argument is invalid");
  // The message is logged even though the call is refused for its missing server.
  EXPECT_TRUE(log.Contains("Received Msg [RKSession::DisconnectReq]"));

  // No session has this handle, so the registration must fail before it reaches the registry.
  const CUxError noSession = service().IncomingMsgXMLCallback(
      CTqNetworkServer::TQN_CALLBACK_MESSAGE, &server(), 424242,
      new RKMessageBase(vsctest::ProcessRequest(VSCleanupRegisterProcess::kTagId, 1, 1)));
  EXPECT_TRUE(noSession.IsError());
  EXPECT_EQ(noSession.ErrNo(), ENOENT);  // the session layer's error, unchanged
  EXPECT_EQ(Records(), 0u);

  const CUxError xdr = service().IncomingMsgXDRCallback(CTqNetworkServer::TQN_CALLBACK_MESSAGE,
                                                        &server(), handle(), 0, nullptr);
  // 95 is EOPNOTSUPP on Linux, as 22 above is EINVAL.
  EXPECT_EQ(xdr.ErrNo(), 95);
  EXPECT_EQ(xdr.Message(), "XDR messages are not supported");
}

TEST_F(DispatchTest, HandleCleanupAnswersWithTheEnginesResult) {
  struct Case {
    std::string text;
    long long status;
  } cases[] = {
      {vscleanup::GenerateVSCleanupString(1, "APP17", "H", "n", "g", "c"), 0},
      {"VSBEX -j 1 -a APP17", 1},                                               // not readable
      {vscleanup::GenerateVSCleanupString(1, "NOAPP", "H", "n", "g", "c"), 1},  // no settings
  };
  for (const Case& c : cases) {
    VSCleanupHandleCleanup request;
    RKSetString(request, VSCleanupHandleCleanup::kCleanupString, c.text);
    // A cleanup that fails is still a request handled: the callback returns success and the
    // failure travels only in the reply's status.
    EXPECT_FALSE(Deliver(request).IsError());
    auto reply = Reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getTagID(), Bex::GenericResp::kTagId);
    EXPECT_EQ(RKGetInt64(*reply, Bex::GenericResp::kStatus), c.status) << c.text;
  }
  // The NOAPP case names the same VM and job, so a count of 1 also shows that it never reached the
  // provider.
  EXPECT_EQ(provider.Count("Cleanup(H,n,g,1,c)"), 1u);
  EXPECT_TRUE(log.Contains("Handle Cleanup [VSBEX -j 1 -a APP17]"));
}

// A run answers each VM with what each action came to and whether
// nothing was found to clean; the status counts those apart, within the
// cleaned ones.
TEST_F(DispatchTest, RunTellsEachActionAndStatusCountsGoneAlreadyApart) {
  // For g1 the second action does real work; for g2 both find nothing. Only a VM whose every
  // action found nothing counts as gone already, so one finished action is enough to keep g1 out.
  provider.script().onCleanup = [](MountCtx& context) {
    const SCleanupStep::Result second =
        context.vmGuid == "g1" ? SCleanupStep::kDone : SCleanupStep::kNothingFound;
    context.steps = {{"snapshot:a", SCleanupStep::kNothingFound}, {"domain", second}};
  };
  VirtualServer::VSCleanupRunCleanup request;
  // Two cleanup strings joined in one request give one outcome per VM, in this order, and then a
  // single done message.
  RKSetString(request, VirtualServer::VSCleanupRunCleanup::kCleanupString,
              vsctest::VisibleCleanupString(1, "APP17", "H", "n1", "g1", "snapshot:a;domain") +
                  vsctest::VisibleCleanupString(1, "APP17", "H", "n2", "g2", "snapshot:a;domain"));
  ASSERT_FALSE(Deliver(request).IsError());
  using Outcome = VirtualServer::VSCleanupRunOutcome;
  using Action = VirtualServer::VSCleanupRunAction;
  for (const char* name : {"n1", "n2"}) {
    SCOPED_TRACE(name);
    auto reply = Reply();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->getTagID(), Outcome::kTagId);
    const bool first = std::string(name) == "n1";
    EXPECT_EQ(RKGetInt64(*reply, Outcome::kResult), 0);  // cleaned, either way
    EXPECT_EQ(RKGetInt64(*reply, Outcome::kGoneAlready), first ? 0 : 1);
    ASSERT_EQ(RKGetInt64(*reply, Outcome::kActionCount), 2);
    const RKMessageBase& one = RKObject(*reply, Outcome::ActionMember(0), false);
    const RKMessageBase& two = RKObject(*reply, Outcome::ActionMember(1), false);
    EXPECT_EQ(RKGetString(one, Action::kAction), "snapshot:a");
    // Per action, 1 means nothing was found and 0 means done, whereas the outcome's own result
    // stays 0 for both VMs.
    EXPECT_EQ(RKGetInt64(one, Action::kResult), 1);
    EXPECT_EQ(RKGetString(two, Action::kAction), "domain");
    EXPECT_EQ(RKGetInt64(two, Action::kResult), first ? 0 : 1);
  }
  auto done = Reply();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->getTagID(), VirtualServer::VSCleanupRunDone::kTagId);

  ASSERT_FALSE(Deliver(VirtualServer::VSCleanupStatusRequest()).IsError());
  auto summary = Reply();
  ASSERT_TRUE(summary);
  ASSERT_EQ(summary->getTagID(), VirtualServer::VSCleanupStatusSummary::kTagId);
  // The VM gone already is counted in both numbers: n1 and n2 make 2 cleaned, of which n2 is the 1
  // gone.
  EXPECT_EQ(RKGetInt64(*summary, VirtualServer::VSCleanupStatusSummary::kVmsCleaned), 2);
  EXPECT_EQ(RKGetInt64(*summary, VirtualServer::VSCleanupStatusSummary::kVmsGoneAlready), 1);
}

TEST_F(DispatchTest, SubmitJobAndKillAllJobs) {
  std::string text;
  RKSession::OnDemandServiceStatusType status = RKSession::kOnDemandServiceFailed;
  EXPECT_FALSE(service().SubmitJob(text, status, RKSession::kOnDemandServiceShared).IsError());
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(service().KillAllJobs().IsError());
  EXPECT_TRUE(log.Contains("KillAllJobs"));
}

TEST_F(DispatchTest, InitializeReadsTheBackOffCapOnce) {
  // Without the setting the cap is 4 hours and nothing is logged. An explicit 0 is kept as 0 and
  // logged, not taken for a missing setting.
  struct Case {
    const char* settings;
    uint64_t hours;
    const char* line;  // null: no setting line
  } cases[] = {
      {"", 4, nullptr},
      {"[VirtualServer]\nnMaxExponentialBackOffDelayHrs = 2\n", 2,
       "MaxExponentialBackOffDelay additional setting is set to [2] hours"},
      {"[VirtualServer]\nnMaxExponentialBackOffDelayHrs = 0\n", 0,
       "MaxExponentialBackOffDelay additional setting is set to [0] hours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // The file has to be in place before Initialize reads it, and the log is emptied so that a
    // line from the previous case cannot satisfy this one.
    root.WriteFile("etc/settings.ini", c.settings);
    log.Clear();
    VSCleanupService fresh;
    VSCleanupServiceInspector view(fresh);
    std::string text;
    int number = 0;
    ASSERT_FALSE(fresh.Initialize(0, nullptr, text, number, nullptr).IsError());
    EXPECT_TRUE(view.monitorRunning());
    EXPECT_EQ(view.maxBackOffDelayHours(), c.hours);
    // Compares presence with expectation, so the case without a setting also proves that no such
    // line appears.
    EXPECT_EQ(log.ContainsPart("MaxExponentialBackOffDelay"), c.line != nullptr);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line));
    }
    EXPECT_TRUE(log.Contains("Initialize"));
    fresh.CleanUp();  // empty registry: no wait, the monitor stops
    EXPECT_FALSE(view.monitorRunning());
    EXPECT_TRUE(log.Contains("Monitor thread exiting"));
  }
}

TEST(FactoryTest, OneInstancePerProcess) {
  // The caller gets a plain pointer to a shared instance and must not delete it, since later calls
  // return the same one.
  IOnDemandSvcInterface* first = GetOnDemandSvcLibInstance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetOnDemandSvcLibInstance(), first);
  EXPECT_NE(dynamic_cast<VSCleanupService*>(first), nullptr);
}

}  // namespace
