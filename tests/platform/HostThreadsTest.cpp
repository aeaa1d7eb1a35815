// The host when a thread cannot be made, run in this process with a thread
// creation the test makes fail.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "HostTestSupport.h"
#include "TestServiceMessages.h"
#include "platform/host/OdsHost.h"
#include "platform/messages/RKField.h"
#include "platform/sessions/RKSessionMessages.h"
#include "platform/sessions/TqSocket.h"

namespace {

// Makes detached threads while |allowed| holds; counts the attempts.
struct FailingSpawner {
  std::atomic<bool> allowed{false};
  std::atomic<int> attempts{0};

  OdsHost::Spawner Get() {
    return [this](std::function<void()> body) {
      ++attempts;
      if (!allowed) return false;
      std::thread(std::move(body)).detach();
      return true;
    };
  }
};

class HostThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.WriteFile("etc/settings.ini",
                    "[Library]\nsLNTESTSVC = " + vsctest::TestServiceLibrary() + "\n", 0600);
    OdsHost::Limits limits;
    spawner_.allowed = true;  // the one thread that always waits
    host_ = std::make_unique<OdsHost>(1, argv_, limits, spawner_.Get());
    ASSERT_EQ(host_->Start(), OdsHost::kExitOk);
    spawner_.allowed = false;
  }
  void TearDown() override {
    if (host_) host_->Stop();
  }

  char name_[9] = "ods-host";
  char* argv_[2] = {name_, nullptr};
  vsctest::ScopedAgentRoot root_;
  vsctest::CapturingLog log_;
  FailingSpawner spawner_;
  std::unique_ptr<OdsHost> host_;
};

TEST_F(HostThreadsTest, AConnectionNoThreadCanServeIsRefusedAndTheHostGoesOn) {
  // A launch request on a connection of its own: the one thread takes it,
  // and no other can be made to wait meanwhile, so the host refuses that
  // connection with one line. The host may close it before the request is
  // even sent; either way no answer comes.
  TqFd raw;
  ASSERT_FALSE(TqSocket::Connect(TQOnDemandSvcClient::HostSocketPath(), raw).IsError());
  CTqNetwork refused;
  refused.Adopt(std::move(raw));
  RKSession::LaunchOnDemandServiceReq request;
  RKSetString(request, RKSession::LaunchOnDemandServiceReq::kServiceName, "TESTSVC");
  bool lost = false;
  std::string payload;
  EXPECT_TRUE(refused.SendXMLMessage(request, 0, 5, lost).IsError() ||
              refused.ReceiveFrame(payload, 10).IsError());
  EXPECT_TRUE(vsctest::WaitFor(
      [&] { return log_.ContainsPart("no thread could be made to serve it"); }, 5000));
  EXPECT_GE(spawner_.attempts.load(), 1);

  // Threads can be made again: the same host serves at once.
  spawner_.allowed = true;
  TQOnDemandSvcClient client;
  CTqNetwork session;
  ASSERT_FALSE(vsctest::ConnectService("TESTSVC", client, session).IsError());
  RKMessageBase echo = vsctest::EchoMessage(7);
  ASSERT_FALSE(session.SendXMLMessage(echo, 0, 5, lost).IsError());
  RKMessageBase* reply = nullptr;
  ASSERT_FALSE(session.ReceiveXMLMessage(nullptr, reply, nullptr, 0, 10, lost).IsError());
  std::unique_ptr<RKMessageBase> owned(reply);
  EXPECT_EQ(RKGetInt64(*owned, vsctest::kEchoSeq), 7);
}

// A root of its own whose settings name the test service, and a host run in
// this process on it; the host's lines stay out of the output.
class LocalHost {
 public:
  explicit LocalHost(const OdsHost::Limits& limits) {
    root_.WriteFile("etc/settings.ini",
                    "[Library]\nsLNTESTSVC = " + vsctest::TestServiceLibrary() + "\n", 0600);
    host_ = std::make_unique<OdsHost>(1, argv_, limits, nullptr);
  }
  OdsHost& host() { return *host_; }
  vsctest::CapturingLog& log() { return log_; }

 private:
  char name_[9] = "ods-host";
  char* argv_[2] = {name_, nullptr};
  vsctest::ScopedAgentRoot root_;
  vsctest::CapturingLog log_;
  std::unique_ptr<OdsHost> host_;
};

TEST(HostLimitsTest, ConnectionsPastTheUidLimitAreRefusedAndClosedOnesCountNoMore) {
  OdsHost::Limits limits;
  limits.maxConnectionsPerUid = 3;
  LocalHost local(limits);
  OdsHost& host = local.host();
  ASSERT_EQ(host.Start(), OdsHost::kExitOk);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Sessions and bare connections count alike.
    std::vector<std::unique_ptr<TQOnDemandSvcClient>> clients;
    std::vector<std::unique_ptr<CTqNetwork>> sessions;
    for (int i = 0; i < 2; ++i) {
      clients.push_back(std::make_unique<TQOnDemandSvcClient>());
      sessions.push_back(std::make_unique<CTqNetwork>());
      ASSERT_FALSE(vsctest::ConnectService("TESTSVC", *clients.back(), *sessions.back()).IsError());
    }
    TqFd bare;
    ASSERT_FALSE(TqSocket::Connect(TQOnDemandSvcClient::HostSocketPath(), bare).IsError());
    TqFd past;
    ASSERT_FALSE(TqSocket::Connect(TQOnDemandSvcClient::HostSocketPath(), past).IsError());
    EXPECT_TRUE(vsctest::ClosedByPeer(past.get(), 5000));
    EXPECT_FALSE(vsctest::ClosedByPeer(bare.get(), 200));
    // Every way of ending gives its place back.
    sessions[0]->Disconnect(5);
    sessions[1].reset();
    bare.reset();
    EXPECT_TRUE(vsctest::WaitFor(
        [&] { return host.StatusLine().compare(0, 13, "0 connections") == 0; }, 5000))
        << host.StatusLine();
  }
  host.Stop();
}

// A host with several event loops: connections take turns among them, each
// session's messages are answered in order whatever loop serves it, the
// deadline check covers every loop, and stopping ends every loop's threads.
TEST(HostLoopsTest, ConnectionsOfEveryLoopAreServedInOrderAndWatched) {
  OdsHost::Limits limits;
  limits.loops = 4;
  limits.controlSeconds = 1;
  LocalHost local(limits);
  OdsHost& host = local.host();
  ASSERT_EQ(host.Start(), OdsHost::kExitOk);

  // One silent connection in each loop (they are accepted in turn).
  std::vector<TqFd> silent(4);
  for (TqFd& fd : silent) {
    ASSERT_FALSE(TqSocket::Connect(TQOnDemandSvcClient::HostSocketPath(), fd).IsError());
  }
  constexpr int kSessions = 8;
  constexpr int kMessages = 200;
  std::vector<std::future<int>> served;
  for (int s = 0; s < kSessions; ++s) {
    served.push_back(std::async(std::launch::async, [s] {
      TQOnDemandSvcClient client;
      CTqNetwork session;
      if (vsctest::ConnectService("TESTSVC", client, session).IsError()) return -1;
      bool lost = false;
      for (int m = 0; m < kMessages; ++m) {
        RKMessageBase echo = vsctest::EchoMessage(s * 1000 + m);
        if (session.SendXMLMessage(echo, 0, 10, lost).IsError()) return -2;
      }
      int inOrder = 0;
      for (int m = 0; m < kMessages; ++m) {
        RKMessageBase* reply = nullptr;
        if (session.ReceiveXMLMessage(nullptr, reply, nullptr, 0, 10, lost).IsError()) break;
        std::unique_ptr<RKMessageBase> owned(reply);
        if (RKGetInt64(*owned, vsctest::kEchoSeq) == s * 1000 + m) ++inOrder;
      }
      return inOrder;
    }));
  }
  for (auto& result : served) EXPECT_EQ(result.get(), kMessages);
  for (TqFd& fd : silent) EXPECT_TRUE(vsctest::ClosedByPeer(fd.get(), 5000));
  EXPECT_EQ(local.log().Count("Closing connection of pid " + std::to_string(getpid()) +
                              ": no complete request within 1 s"),
            4u);
  EXPECT_TRUE(host.Stop());
}

// At the thread limit, a loop whose only thread runs a long request gets a
// thread that waits in another loop beside a second one: its other
// sessions are not left waiting for that request while threads idle.
TEST(HostLoopsTest, ALoopAtTheThreadLimitBorrowsAThreadIdleElsewhere) {
  OdsHost::Limits limits;
  limits.loops = 2;
  limits.maxWorkers = 3;  // one per loop, and the one the first accept makes in the first
  limits.workerIdleMs = 60000;
  LocalHost local(limits);
  OdsHost& host = local.host();
  ASSERT_EQ(host.Start(), OdsHost::kExitOk);

  bool lost = false;
  auto send = [&](CTqNetwork& session, long long seq, long long delayMs) {
    RKMessageBase message = vsctest::EchoMessage(seq);
    if (delayMs > 0) RKSetInt64(message, vsctest::kEchoDelayMs, delayMs);
    return !session.SendXMLMessage(message, 0, 10, lost).IsError();
  };
  auto answer = [&](CTqNetwork& session, int timeoutSeconds) -> long long {
    RKMessageBase* reply = nullptr;
    if (session.ReceiveXMLMessage(nullptr, reply, nullptr, 0, timeoutSeconds, lost).IsError()) {
      return -1;
    }
    std::unique_ptr<RKMessageBase> owned(reply);
    return RKGetInt64(*owned, vsctest::kEchoSeq);
  };
  // Connections take turns: the first and third in the first loop, the
  // second and fourth in the other.
  TQOnDemandSvcClient clients[4];
  CTqNetwork sessions[4];
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(vsctest::ConnectService("TESTSVC", clients[i], sessions[i]).IsError());
  }
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(send(sessions[i], i, 0));
    ASSERT_EQ(answer(sessions[i], 10), i);
  }
  ASSERT_TRUE(send(sessions[1], 10, 6000));  // the second loop's thread is busy a while
  ASSERT_TRUE(send(sessions[3], 11, 0));
  EXPECT_EQ(answer(sessions[3], 3), 11);  // long before the busy one is done
  EXPECT_EQ(answer(sessions[1], 10), 10);
  ASSERT_TRUE(send(sessions[0], 12, 0));
  EXPECT_EQ(answer(sessions[0], 10), 12);
  EXPECT_TRUE(host.Stop());
}

}  // namespace
