// The host when a thread cannot be made, run in this process with a thread
// creation the test makes fail.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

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

}  // namespace
