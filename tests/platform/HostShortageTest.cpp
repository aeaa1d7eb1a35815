// The host when memory runs out, run in this process: the threads the host
// makes (through its thread creation, which the test supplies) get no
// memory from operator new while the test says so; every other thread,
// the test's own among them, gets it as always.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "HostTestSupport.h"
#include "ReplacedNew.h"
#include "TestServiceMessages.h"
#include "platform/host/OdsHost.h"
#include "platform/messages/RKField.h"
#include "platform/sessions/TqSocket.h"

namespace {

std::atomic<bool> g_starved{false};
thread_local bool t_hostThread = false;

}  // namespace

namespace vsctest {

bool AllocationRefused(std::size_t) {
  return t_hostThread && g_starved.load(std::memory_order_relaxed);
}

}  // namespace vsctest

namespace {

// The host's thread creation: its threads are the ones memory is kept from.
bool SpawnHostThread(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      t_hostThread = true;
      body();
    }).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

long long Echo(CTqNetwork& session, long long seq) {
  RKMessageBase echo = vsctest::EchoMessage(seq);
  bool lost = false;
  if (session.SendXMLMessage(echo, 0, 5, lost).IsError()) return -1;
  RKMessageBase* reply = nullptr;
  if (session.ReceiveXMLMessage(nullptr, reply, nullptr, 0, 10, lost).IsError()) return -1;
  std::unique_ptr<RKMessageBase> owned(reply);
  return RKGetInt64(*owned, vsctest::kEchoSeq);
}

struct Starving {
  Starving() { g_starved = true; }
  ~Starving() { g_starved = false; }
};

TEST(HostShortageTest, WithoutMemoryTheHostClosesWhatItCannotServeAndLivesOn) {
  vsctest::ScopedAgentRoot root;
  vsctest::CapturingLog log;
  root.WriteFile("etc/settings.ini",
                 "[Library]\nsLNTESTSVC = " + vsctest::TestServiceLibrary() + "\n", 0600);
  char name[] = "ods-host";
  char* argv[] = {name, nullptr};
  OdsHost::Limits limits;
  limits.controlSeconds = 1;  // a connection that sends nothing expires while memory is short
  OdsHost host(1, argv, limits, SpawnHostThread);
  ASSERT_EQ(host.Start(), OdsHost::kExitOk);

  TQOnDemandSvcClient client;
  CTqNetwork session;
  ASSERT_FALSE(vsctest::ConnectService("TESTSVC", client, session).IsError());
  ASSERT_EQ(Echo(session, 1), 1);
  TqFd idle;
  ASSERT_FALSE(TqSocket::Connect(TQOnDemandSvcClient::HostSocketPath(), idle).IsError());
  {
    Starving starving;
    // A new connection cannot be taken in: it is refused. A message on a
    // session cannot be handled: its session is closed, nobody waits for
    // an answer that will not come.
    TqFd refused;
    ASSERT_FALSE(TqSocket::Connect(TQOnDemandSvcClient::HostSocketPath(), refused).IsError());
    EXPECT_TRUE(vsctest::ClosedByPeer(refused.get(), 5000));
    EXPECT_EQ(Echo(session, 2), -1);
    // The deadline checks run meanwhile (one a second), and fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  // Memory is back: the connection past its deadline goes, and the same
  // host serves at once.
  EXPECT_TRUE(vsctest::ClosedByPeer(idle.get(), 5000));
  TQOnDemandSvcClient again;
  CTqNetwork fresh;
  ASSERT_FALSE(vsctest::ConnectService("TESTSVC", again, fresh).IsError());
  EXPECT_EQ(Echo(fresh, 3), 3);
  EXPECT_TRUE(vsctest::WaitFor(
      [&] { return host.StatusLine().compare(0, 13, "1 connections") == 0; }, 5000))
      << host.StatusLine();
  host.Stop();
}

}  // namespace
