// The real ods-host, launched on demand, with the test service library.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "HostTestSupport.h"
#include "TestServiceMessages.h"
#include "platform/messages/RKField.h"
#include "platform/sessions/RKSessionMessages.h"
#include "platform/sessions/TqSocket.h"

namespace {

using vsctest::ConnectService;
using vsctest::WaitFor;

// Sends |seq| and reads the echo; the echoed number, or -1.
long long RoundTrip(CTqNetwork& session, long long seq) {
  // Both failures return -1, which the callers cannot mistake for an echo because the numbers they
  // send are positive.
  RKMessageBase request = vsctest::EchoMessage(seq);
  bool lost = false;
  if (session.SendXMLMessage(request, 0, -1, lost).IsError()) return -1;
  RKMessageBase* reply = nullptr;
  if (session.ReceiveXMLMessage(nullptr, reply, nullptr, 0, 10, lost).IsError()) return -1;
  // The receive hands over a raw pointer the caller must free; the owner releases it on return,
  // after the number has been read out.
  std::unique_ptr<RKMessageBase> owned(reply);
  return RKGetInt64(*owned, vsctest::kEchoSeq);
}

// Fixture for tests that need a root of their own. The host starts with the first ConnectService
// in a test body, so settings meant for its start are written before that call.
class HostTest : public ::testing::Test {
 protected:
  // Lets other users reach the host's socket, so that the host itself must
  // tell them apart; or closes the way again.
  void OpenTheSocketToOthers(bool open) {
    // Reaching a socket takes search permission on the folders above it and write permission on
    // the socket itself. Closing resets only the folders: at 0700 they bar the way even though the
    // socket stays 0666. The host must already be running when this opens the way, since the
    // socket has to exist.
    const std::string run = root_.Path() + "/run";
    chmod(root_.Path().c_str(), open ? 0755 : 0700);
    chmod(run.c_str(), open ? 0755 : 0700);
    if (open) chmod(TQOnDemandSvcClient::HostSocketPath().c_str(), 0666);
  }

  // As a fixture member it outlives the clients and sessions, which are locals of the test bodies.
  vsctest::HostRoot root_;
};

// The clients are separate processes, so they race to launch the host as unrelated programs would,
// with nothing in memory to coordinate them.
TEST_F(HostTest, TwentyClientsAtOnceStartExactlyOneHost) {
  constexpr int kClients = 20;
  std::vector<pid_t> children;
  for (int i = 0; i < kClients; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      TQOnDemandSvcClient client;
      CTqNetwork session;
      // The child leaves through _exit so that it runs no destructors: the root it inherited by
      // fork is still in use by the parent. Exit code 1 means no connection, 2 a wrong or missing
      // echo.
      if (ConnectService("TESTSVC", client, session).IsError()) _exit(1);
      // Child 3 sends 1003 and accepts only 1003, so a reply delivered to the wrong client shows
      // up as exit code 2.
      _exit(RoundTrip(session, 1000 + i) == 1000 + i ? 0 : 2);
    }
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  // The events are counted only after the children have ended, when their replies have arrived. A
  // failure prints the raw wait status: 256 for exit code 1, 512 for exit code 2.
  for (pid_t child : children) {
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(root_.CountEvents("initialize "), 1u);
  EXPECT_EQ(root_.CountEvents("submit"), static_cast<size_t>(kClients));
  EXPECT_EQ(root_.CountEvents("message "), static_cast<size_t>(kClients));
  const pid_t host = root_.HostPid();
  ASSERT_GT(host, 0);
  // The pid in the event comes from the process that initialised the service; matching it with the
  // host's recorded pid shows that the process left serving is that same one.
  EXPECT_EQ(root_.Events().front(), "initialize " + std::to_string(host) + " TESTSVC");
  // The runtime folder and the socket are private.
  struct stat info {};
  ASSERT_EQ(stat((root_.Path() + "/run").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(TQOnDemandSvcClient::HostSocketPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(HostTest, SessionsDeliverInOrderRepliesComeBackAndDisconnectEnds) {
  TQOnDemandSvcClient client;
  CTqNetwork session;
  ASSERT_FALSE(ConnectService("TESTSVC", client, session).IsError());
  // Pipelined: everything is sent before anything is read.
  bool lost = false;
  for (int seq = 1; seq <= 200; ++seq) {
    RKMessageBase request = vsctest::EchoMessage(seq);
    ASSERT_FALSE(session.SendXMLMessage(request, 0, -1, lost).IsError());
  }
  for (int seq = 1; seq <= 200; ++seq) {
    RKMessageBase* reply = nullptr;
    ASSERT_FALSE(session.ReceiveXMLMessage(nullptr, reply, nullptr, 0, 10, lost).IsError());
    std::unique_ptr<RKMessageBase> owned(reply);
    ASSERT_EQ(RKGetInt64(*owned, vsctest::kEchoSeq), seq);
  }
  std::vector<std::string> messages;
  // The replies show the order seen by the client; the event record shows the order in which the
  // service handled the messages. The number is the text after the last space, so a line ending in
  // " 12" gives "12".
  for (const std::string& event : root_.Events()) {
    if (event.compare(0, 8, "message ") == 0)
      messages.push_back(event.substr(event.rfind(' ') + 1));
  }
  ASSERT_EQ(messages.size(), 200u);
  for (int seq = 1; seq <= 200; ++seq) EXPECT_EQ(messages[seq - 1], std::to_string(seq));

  EXPECT_TRUE(session.Disconnect(10));
  // The host notes the end of the session in its own time, after Disconnect has returned here, so
  // the event is polled for.
  EXPECT_TRUE(WaitFor([&] { return root_.CountEvents("closed ") == 1; }, 5000));
}

TEST_F(HostTest, SessionsRunInParallel) {
  // A slow message on one session does not hold up another session.
  TQOnDemandSvcClient slowClient, fastClient;
  CTqNetwork slow, fast;
  ASSERT_FALSE(ConnectService("TESTSVC", slowClient, slow).IsError());
  ASSERT_FALSE(ConnectService("TESTSVC", fastClient, fast).IsError());
  // If the sessions shared one queue, the fast echo would wait out the 3000 ms delay and break the
  // 2500 ms limit below. The slow reply is never read; only the fast session is timed.
  RKMessageBase sleeper = vsctest::EchoMessage(1);
  RKSetInt64(sleeper, vsctest::kEchoDelayMs, 3000);
  bool lost = false;
  ASSERT_FALSE(slow.SendXMLMessage(sleeper, 0, -1, lost).IsError());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RoundTrip(fast, 2), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST_F(HostTest, MalformedFramesCloseOnlyTheirSession) {
  TQOnDemandSvcClient goodClient;
  CTqNetwork good;
  ASSERT_FALSE(ConnectService("TESTSVC", goodClient, good).IsError());
  ASSERT_EQ(RoundTrip(good, 1), 1);

  // A frame is a four-byte length, high byte first, followed by the payload. The strings are built
  // with explicit sizes because the headers contain NUL bytes: 4 + 5 = 9 for the first. The last
  // one announces 64 bytes and delivers 2.
  struct Attack {
    const char* name;
    std::string frame;  // header included
  } attacks[] = {
      {"garbage payload", std::string("\0\0\0\x05hello", 9)},
      {"oversized length", std::string("\xff\xff\xff\xff", 4) + "x"},
      {"zero length", std::string("\0\0\0\0", 4)},
      {"cut in the middle", std::string("\0\0\0\x40", 4) + "<m"},
  };
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    TQOnDemandSvcClient client;
    CTqNetwork bad;
    ASSERT_FALSE(ConnectService("TESTSVC", client, bad).IsError());
    ASSERT_EQ(write(bad.fd(), attack.frame.data(), attack.frame.size()),
              static_cast<ssize_t>(attack.frame.size()));
    // Only the sending half is closed. The host sees the stream end, which is what exposes the
    // frame cut in the middle, while this side can still read and notice the host closing.
    shutdown(bad.fd(), SHUT_WR);
    std::string payload;
    EXPECT_TRUE(bad.ReceiveFrame(payload, 5).IsError());  // the host closed it
    // The good session was opened before the bad ones and is used again after each, so damage
    // spreading beyond the bad session is caught at the case that caused it.
    EXPECT_EQ(RoundTrip(good, 2), 2);
  }
  EXPECT_TRUE(root_.WaitForLog("malformed message", 5000));
  EXPECT_TRUE(root_.WaitForLog("frame length outside the limits", 5000));
  // Four closed events for the four cases above; the good session is still open and adds none.
  EXPECT_TRUE(WaitFor([&] { return root_.CountEvents("closed ") == 4; }, 5000));
  // A flood of garbage connections leaves the host serving.
  for (int i = 0; i < 100; ++i) {
    // These connections skip the launch request, so the garbage is the first thing the host reads
    // from them, before any service is attached.
    TqFd raw;
    ASSERT_FALSE(TqSocket::Connect(TQOnDemandSvcClient::HostSocketPath(), raw).IsError());
    (void)!write(raw.get(), "\0\0\0\x03xyz", 7);
  }
  EXPECT_EQ(RoundTrip(good, 3), 3);
}

TEST_F(HostTest, ServiceThatFailsToLoadOrInitialiseLeavesTheHostUp) {
  // A service's library is looked up under sLN followed by its name. This entry exists but points
  // at a missing file, whereas NOSUCHSERVICE below has no entry.
  root_.WriteSettings("", "sLNBROKEN = /nonexistent/libnothing.so\n");
  TQOnDemandSvcClient client;
  CTqNetwork session;
  CUxError error = ConnectService("BROKEN", client, session);
  ASSERT_TRUE(error.IsError());
  EXPECT_NE(error.AsString().find("libnothing.so"), std::string::npos) << error.AsString();
  EXPECT_TRUE(ConnectService("NOSUCHSERVICE", client, session).IsError());
  EXPECT_TRUE(ConnectService("bad/name", client, session).IsError());
  // The host is still up and serves the good service.
  const pid_t host = root_.HostPid();
  CTqNetwork good;
  ASSERT_FALSE(ConnectService("TESTSVC", client, good).IsError());
  EXPECT_EQ(RoundTrip(good, 5), 5);
  // An unchanged pid rules out a host that died on a failed load and was quietly relaunched by the
  // next connect; the echo alone would not show that.
  EXPECT_EQ(root_.HostPid(), host);
}

TEST_F(HostTest, InitialiseFailureIsReportedToTheClient) {
  // Written before the connect, because connecting is what makes the host load and initialise the
  // service.
  root_.WriteSettings("[TestService]\nnFailInit = 1\n");
  TQOnDemandSvcClient client;
  CTqNetwork session;
  CUxError error = ConnectService("TESTSVC", client, session);
  ASSERT_TRUE(error.IsError());
  EXPECT_NE(error.AsString().find("failed to initialise"), std::string::npos) << error.AsString();
  EXPECT_GT(root_.HostPid(), 0);
}

TEST_F(HostTest, SigtermCallsCleanUpAndExitsZero) {
  TQOnDemandSvcClient client;
  CTqNetwork session;
  ASSERT_FALSE(ConnectService("TESTSVC", client, session).IsError());
  ASSERT_EQ(RoundTrip(session, 1), 1);
  EXPECT_TRUE(root_.StopHost(SIGTERM));
  const auto events = root_.Events();
  // The size check must stop the test here: with fewer than two events, size() - 2 would wrap
  // round and index out of bounds.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "killalljobs");
  EXPECT_EQ(events.back(), "cleanup");
  EXPECT_NE(root_.Log().find("Host exiting"), std::string::npos);
  // The session ended with the host; a new client launches a new host.
  std::string payload;
  EXPECT_TRUE(session.ReceiveFrame(payload, 5).IsError());
  TQOnDemandSvcClient again;
  CTqNetwork fresh;
  ASSERT_FALSE(ConnectService("TESTSVC", again, fresh).IsError());
  EXPECT_EQ(RoundTrip(fresh, 2), 2);
  // The event record spans both hosts: one initialize from the stopped host, one from its
  // successor.
  EXPECT_EQ(root_.CountEvents("initialize "), 2u);
}

TEST_F(HostTest, HostWhoseSocketIsRemovedStops) {
  TQOnDemandSvcClient client;
  CTqNetwork session;
  ASSERT_FALSE(ConnectService("TESTSVC", client, session).IsError());
  const pid_t host = root_.HostPid();
  unlink(TQOnDemandSvcClient::HostSocketPath().c_str());  // as when its root is deleted
  // An exited child remains as a zombie until it is waited for, so its pid may still look alive.
  // The waitpid reaps it if it is a child of this process; otherwise it returns -1 and ProcessGone
  // decides.
  EXPECT_TRUE(
      WaitFor([&] { return vsctest::ProcessGone(host) || waitpid(host, nullptr, WNOHANG) == host; },
              20000));
  EXPECT_TRUE(root_.WaitForLog("The host socket was removed; stopping", 1000));
}

// Connects as |uid| with |gid| and the supplementary |groups| (from a
// child, as root) and sends a launch request; whether an answer came.
bool AnsweredAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  // A child is needed because giving up root cannot be undone in the test process. It exits with 1
  // if answered, 0 if not, 3 if the identity could not be taken on and 4 if the socket could not
  // be reached.
  const pid_t child = fork();
  if (child == 0) {
    // The groups go first and the uid last: after setuid the process no longer has the privilege
    // to change its groups.
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
      _exit(3);
    }
    TqFd fd;
    if (TqSocket::Connect(TQOnDemandSvcClient::HostSocketPath(), fd).IsError()) _exit(4);
    CTqNetwork peer;
    peer.Adopt(std::move(fd));
    RKSession::LaunchOnDemandServiceReq request;
    RKSetString(request, request.kServiceName, "TESTSVC");
    bool lost = false;
    // The result of the send is ignored, since the host may drop a peer before reading anything.
    // Whether a reply arrives is what counts.
    peer.SendXMLMessage(request, 0, 5, lost);
    RKMessageBase* reply = nullptr;
    const bool answered = !peer.ReceiveXMLMessage(nullptr, reply, nullptr, 0, 5, lost).IsError();
    delete reply;
    _exit(answered ? 1 : 0);
  }
  int status = -1;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return false;
  // Codes 3 and 4 also return false, but they fail the test here, so a broken setup cannot pass
  // for a refusal.
  EXPECT_LE(WEXITSTATUS(status), 1) << "the peer could not be set up";
  return WEXITSTATUS(status) == 1;
}

TEST_F(HostTest, PeersOfOtherUsersAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (getpwnam("vsctest") == nullptr) {
    ASSERT_EQ(std::system("useradd --system --no-create-home --shell /usr/sbin/nologin vsctest "
                          ">/dev/null 2>&1"),
              0);
  }
  const passwd* user = getpwnam("vsctest");
  ASSERT_NE(user, nullptr);
  TQOnDemandSvcClient client;
  CTqNetwork session;
  // Connecting as the host's own user first launches the host and creates the socket whose mode is
  // then changed.
  ASSERT_FALSE(ConnectService("TESTSVC", client, session).IsError());
  OpenTheSocketToOthers(true);
  const bool answered = AnsweredAs(user->pw_uid, user->pw_gid, {user->pw_gid});
  OpenTheSocketToOthers(false);
  EXPECT_FALSE(answered);
  EXPECT_TRUE(root_.WaitForLog("Refusing connection from pid", 5000));
  EXPECT_EQ(RoundTrip(session, 9), 9);
}

TEST_F(HostTest, ALaunchedHostLogsToTheFileWhenStandardErrorIsConfigured) {
  // A detached host has no standard error anybody reads: its lines go to the file.
  root_.WriteSettings("sDestination = stderr\n");
  TQOnDemandSvcClient client;
  CTqNetwork session;
  ASSERT_FALSE(ConnectService("TESTSVC", client, session).IsError());
  ASSERT_EQ(RoundTrip(session, 1), 1);
  EXPECT_TRUE(root_.StopHost(SIGTERM));
  const std::string log = root_.Log();
  EXPECT_NE(log.find("Host exiting"), std::string::npos) << log;
}

TEST_F(HostTest, AClientThatComesWhileTheHostStopsIsServedByTheNextOne) {
  TQOnDemandSvcClient client;
  CTqNetwork session;
  ASSERT_FALSE(ConnectService("TESTSVC", client, session).IsError());
  // A request in flight holds the stopping host up for a while: its socket
  // is gone, its lock still held.
  RKMessageBase sleeper = vsctest::EchoMessage(1);
  // The delay keeps the host busy for about three seconds. The 200 ms pause lets it take the
  // message up before the signal, and waiting for "Host stopping" places the new client inside
  // that window.
  RKSetInt64(sleeper, vsctest::kEchoDelayMs, 3000);
  bool lost = false;
  ASSERT_FALSE(session.SendXMLMessage(sleeper, 0, -1, lost).IsError());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const pid_t first = root_.HostPid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(first, SIGTERM), 0);
  ASSERT_TRUE(root_.WaitForLog("Host stopping", 5000));

  TQOnDemandSvcClient later;
  CTqNetwork fresh;
  const CUxError error = ConnectService("TESTSVC", later, fresh);
  ASSERT_FALSE(error.IsError()) << error.AsString();
  EXPECT_EQ(RoundTrip(fresh, 2), 2);
  EXPECT_NE(root_.HostPid(), first);
  EXPECT_EQ(root_.CountEvents("initialize "), 2u);
  int status = -1;
  // Blocks until the first host has finished its delayed request, then checks that it ended
  // normally and not by a signal.
  EXPECT_EQ(waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(HostTest, MembersOfTheAllowedGroupAreServedOthersAreNot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The outcome is ignored because the account and group may remain from an earlier run; the
  // lookups below decide whether the test can go on.
  for (const char* command : {"useradd --system --no-create-home --shell /usr/sbin/nologin vsctest",
                              "groupadd --system vsctest-allowed"}) {
    (void)!std::system((std::string(command) + " >/dev/null 2>&1").c_str());
  }
  const passwd* user = getpwnam("vsctest");
  const group* allowed = getgrnam("vsctest-allowed");
  ASSERT_NE(user, nullptr);
  ASSERT_NE(allowed, nullptr);
  // The lookups return pointers to static storage that a later lookup may overwrite, so the ids
  // are copied out before anything else runs.
  const uid_t uid = user->pw_uid;
  const gid_t own = user->pw_gid;
  const gid_t member = allowed->gr_gid;
  root_.WriteSettings("[Host]\nsAllowedGroup = vsctest-allowed\n");
  TQOnDemandSvcClient client;
  CTqNetwork session;
  ASSERT_FALSE(ConnectService("TESTSVC", client, session).IsError());
  OpenTheSocketToOthers(true);

  // Many groups: those of a user of a large directory.
  std::vector<gid_t> many;
  // Gids 60000 to 60399 and the allowed one make 401, enough to catch a host that reads a peer's
  // groups into a small fixed buffer.
  for (gid_t extra = 0; extra < 400; ++extra) many.push_back(60000 + extra);
  many.push_back(member);
  // The first case holds the group only as its gid, the next two only in the supplementary list,
  // so the host has to look in both places. The last differs from the second just by lacking the
  // group.
  struct Case {
    const char* name;
    gid_t gid;
    std::vector<gid_t> groups;
    bool served;
  } cases[] = {
      {"primary group", member, {}, true},
      {"supplementary group", own, {own, member}, true},
      {"one of 401 groups", own, many, true},
      {"not a member", own, {own}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnsweredAs(uid, c.gid, c.groups), c.served);
  }
  OpenTheSocketToOthers(false);
  EXPECT_EQ(RoundTrip(session, 9), 9);
}

}  // namespace

// The fixture is not used because each way needs a fresh root, with no host left from the other.
TEST(HostRootTest, ARelativeAgentRootNamesTheSameFoldersToADetachedHost) {
  // The detached host works from "/": a root given relative to the folder
  // it was started in must still be that root, not a folder of the same
  // name under "/", whether a client launched the host or a person did.
  struct Way {
    const char* name;
    bool byClient;  // else ods-host --detach is started directly
  } ways[] = {{"launched by a client", true}, {"started with --detach", false}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    vsctest::HostRoot root;
    const std::string path = root.Path();
    // For a root such as /tmp/abc the test moves to /tmp and sets AGENT_ROOT to abc, which names
    // the same folder only from there.
    const size_t slash = path.rfind('/');
    const std::string name = path.substr(slash + 1);
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(path.substr(0, slash).c_str()), 0);
    setenv("AGENT_ROOT", name.c_str(), 1);
    TQOnDemandSvcClient client;
    CTqNetwork session;
    CUxError error;
    if (way.byClient) {
      error = ConnectService("TESTSVC", client, session);
    } else {
      // The program replaces the child and inherits the relative root and the folder. With
      // --detach the started process must end with 0 while the host carries on; 127 means it could
      // not be executed.
      const pid_t starter = fork();
      if (starter == 0) {
        const std::string program = vsctest::HostProgram();
        execl(program.c_str(), "ods-host", "--detach", static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = -1;
      EXPECT_EQ(waitpid(starter, &status, 0), starter);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // The absolute root and the old folder come back before any result is asserted, so a failure
    // does not leave them changed for later tests.
    setenv("AGENT_ROOT", path.c_str(), 1);
    ASSERT_EQ(chdir(previous), 0);
    // The client now looks in the true root. Had the detached host gone elsewhere, this call would
    // launch a second host and the echo would still succeed, so the stray pid check below is the
    // one that tells.
    if (!way.byClient) error = ConnectService("TESTSVC", client, session);
    const long long echoed = error.IsError() ? -1 : RoundTrip(session, 7);
    // A host that went astray is stopped and its folders removed.
    const std::string astray = "/" + name;
    // With no such file the extraction fails and strayPid stays 0, the value expected below. The
    // cleanup precedes the assertions so that it happens even when they fail.
    std::ifstream pidFile(astray + "/run/ods-host.pid");
    long strayPid = 0;
    if (pidFile >> strayPid && strayPid > 0) {
      kill(static_cast<pid_t>(strayPid), SIGKILL);
      waitpid(static_cast<pid_t>(strayPid), nullptr, 0);
    }
    vsctest::RemoveTree(astray);
    EXPECT_EQ(strayPid, 0) << "a host was started under " << astray;
    ASSERT_FALSE(error.IsError()) << error.AsString();
    EXPECT_EQ(echoed, 7);
    EXPECT_GT(root.HostPid(), 0);
  }
}
