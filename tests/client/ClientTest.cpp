/*
 * Drives VSCleanupClient, and at the end ProcessVSCleanupString, and judges them by the returned
 * value, the error lines in the captured log and the messages a FakeHost received. The fixture
 * names a host program that does not exist, so a connection succeeds while a FakeHost is in scope
 * and fails otherwise; tests make the service vanish or come back by ending a block or declaring
 * another host. Launches() tells a reused session from a new one. Registrations may reach the host
 * after the call has returned, so tests wait for the expected message count before they look at
 * the contents.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>

#include "FakeHost.h"
#include "HostTestSupport.h"
#include "TestSupport.h"
#include "platform/base/TqProcess.h"
#include "platform/messages/RKField.h"
#include "platform/settings/TQPlatformInfo.h"
#include "platform/settings/TqPaths.h"
#include "vscleanup/VSCleanupClient.h"
#include "vscleanup/VSCleanupLib.h"

namespace {

using namespace VirtualServer;
using vsctest::FakeHost;

// Settings and log shared by the tests below. Each test gets a fresh fixture, so a Library value
// or log line left by one test does not reach the next.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    // Nothing to launch: without a listening host, connecting fails.
    root_.WriteFile("etc/settings.ini", "[OnDemand]\nsHostPath = /nonexistent/ods-host\n", 0600);
  }
  // The client's error lines.
  std::vector<std::string> Errors() const {
    // Error level only, in the order logged. Tests compare the whole vector, so an additional
    // error line fails them just as a missing one does.
    std::vector<std::string> errors;
    for (const auto& line : log_.Lines()) {
      if (line.level == kEvLevelError) errors.push_back(line.message);
    }
    return errors;
  }
  std::string Library() const {
    // Reads the stored setting back through a new TQPlatformInfo, so the tests see what was
    // written and not something the client holds.
    std::string value;
    TQPlatformInfo().getString("Library", "sLNVSCLEANUP", value);
    return value;
  }

  vsctest::ScopedAgentRoot root_;
  vsctest::CapturingLog log_;
};

TEST_F(ClientTest, ConnectWritesTheLibrarySettingOnlyWhenEmpty) {
  {
    // The block ends this client before the setting is changed, so the later Connect is made by a
    // client with no earlier attempt behind it.
    VSCleanupClient client;
    EXPECT_FALSE(client.Connect());  // no host: written all the same
  }
  EXPECT_EQ(Library(), CUxPath::Append(TQPI_Base::getHomeDirectory(), "libvscleanup.so"));
  EXPECT_EQ(Errors(), std::vector<std::string>{"Failed to submit task to ODS service"});
  vsctest::CapturingLog::Line line{};
  ASSERT_TRUE(log_.Find("Failed to submit task to ODS service", &line));
  // The log line carries the full signature, so a change to Connect's return type or parameters
  // changes this text too.
  EXPECT_EQ(line.function, "bool VSCleanupClient::Connect()");

  // The last argument is the length of the value: "/opt/x.so" has 9 characters.
  TQPlatformInfo().setString("Library", "sLNVSCLEANUP", "/opt/x.so", 9);
  FakeHost host({});
  VSCleanupClient client;
  EXPECT_TRUE(client.Connect());
  EXPECT_EQ(Library(), "/opt/x.so");
  // Connected: the second Connect reads nothing and launches nothing, even
  // when the settings have become unreadable.
  root_.WriteFile("etc/settings.ini", "[broken\n", 0600);
  // Drops the lines of the first Connect, so that the emptiness check below speaks for the second
  // one alone.
  log_.Clear();
  EXPECT_TRUE(client.Connect());
  EXPECT_TRUE(log_.Lines().empty());
  EXPECT_EQ(host.Launches(), 1);
}

// A stored path is replaced when it names a missing file that is called libvscleanup.so. Both
// conditions matter: the second case is missing but has another file name, and the third exists.
TEST_F(ClientTest, ConnectFindsTheLibraryOfAMovedInstallationAgain) {
  const std::string here = CUxPath::Append(TQPI_Base::getHomeDirectory(), "libvscleanup.so");
  struct Case {
    const char* stored;
    std::string after;
    bool said;
  };
  const std::vector<Case> cases = {
      {"/old/tree/lib/libvscleanup.so", here, true},            // moved: found here again
      {"/opt/custom/other.so", "/opt/custom/other.so", false},  // not ours: kept
      {"/bin/sh", "/bin/sh", false},                            // exists: kept
  };
  for (const Case& c : cases) {
    TQPlatformInfo().setString("Library", "sLNVSCLEANUP", c.stored, std::strlen(c.stored));
    log_.Clear();
    VSCleanupClient client;
    EXPECT_FALSE(client.Connect());  // no host
    EXPECT_EQ(Library(), c.after) << c.stored;
    // The replacement has to be logged, and a path that is kept must not be reported as gone,
    // although /opt/custom/other.so is missing as well.
    EXPECT_EQ(log_.ContainsPart("no longer exists"), c.said) << c.stored;
  }
}

TEST_F(ClientTest, AttachFailureHasItsOwnLine) {
  FakeHost::Options options;
  // Makes attaching a step of its own after the launch, answered with status 1. The launch itself
  // succeeds, so the error must be the attach line and not the submit line.
  options.attachAtLaunch = false;
  options.attachStatus = 1;
  FakeHost host(options);
  VSCleanupClient client;
  EXPECT_FALSE(client.Connect());
  EXPECT_EQ(Errors(), std::vector<std::string>{"Failed to attach to ODS service"});
  // A refused attach is not tried a second time.
  EXPECT_EQ(host.Attaches(), 1);
}

// The client's state goes from unregistered to registered and back, with calls that are refused in
// between. The refused ones must send nothing, which the message count further down proves.
TEST_F(ClientTest, RegistrationStateRules) {
  FakeHost host({});
  VSCleanupClient client;
  EXPECT_TRUE(client.UnregisterProcess(1, 2, 3));  // never registered: nothing at all
  EXPECT_EQ(host.Launches(), 0);
  EXPECT_FALSE(client.RegisterVM("h", "n", "g", "c"));
  EXPECT_FALSE(client.UnregisterVM("h", "n", "g", "c"));
  EXPECT_EQ(Errors(),
            (std::vector<std::string>{"Process is not registered", "Process is not registered"}));
  EXPECT_EQ(host.Launches(), 0);  // these never connect by themselves

  // Edge values: a negative job ID, and an application ID part with its top bit set. The checks on
  // the sent message below depend on both.
  ASSERT_TRUE(client.RegisterProcess(-42, 0xFFFFFFFFu, 7));
  log_.Clear();
  // Refused even though the application ID parts differ from the registered ones.
  EXPECT_FALSE(client.RegisterProcess(-42, 1, 1));
  EXPECT_EQ(Errors(), std::vector<std::string>{"Process is already registered"});
  // The C interface refuses an empty cleanup text, but this class passes it on.
  ASSERT_TRUE(client.RegisterVM("esx-07", "web 01", "a1-f0", ""));  // sent unchecked
  ASSERT_TRUE(client.UnregisterVM("esx-07", "web 01", "a1-f0", "snap"));
  ASSERT_TRUE(client.UnregisterProcess(99, 5, 6));      // other values: sent as given
  EXPECT_FALSE(client.RegisterVM("h", "n", "g", "c"));  // cleared
  ASSERT_TRUE(client.RegisterProcess(1, 2, 3));         // and may register again

  // Five are the calls that succeeded while registered: register process, register VM, unregister
  // VM, unregister process, register process. The refused second registration and the two refused
  // RegisterVM calls add nothing.
  ASSERT_TRUE(vsctest::WaitFor([&] { return host.Received().size() == 5; }, 5000));
  const std::vector<RKMessageBase> sent = host.Received();
  EXPECT_EQ(sent[0].getTagID(), VSCleanupRegisterProcess::kTagId);
  // The received messages are const here, so a copy is made for RKObject to work on.
  RKMessageBase first = sent[0];
  RKMessageBase& info = RKObject(first, VSCleanupRegisterProcess::kProcessInfo, false);
  EXPECT_EQ(VSCleanupProcessInfo::Pid(info), static_cast<uint32_t>(getpid()));
  // Read as 64 bits the value must be 4294967295; widening it through a signed 32-bit integer
  // would give -1.
  EXPECT_EQ(RKGetInt64(info, VSCleanupProcessInfo::kAppIdPart1),
            0xFFFFFFFFll);  // not sign-extended
  EXPECT_EQ(VSCleanupProcessInfo::JobId(info), -42);
  std::string self;
  GetProcessName("self", self);
  EXPECT_EQ(VSCleanupProcessInfo::ProcessName(info), self);

  RKMessageBase registerVM = sent[1];
  EXPECT_EQ(registerVM.getTagID(), VSCleanupRegisterVM::kTagId);
  RKMessageBase& copied = RKObject(registerVM, VSCleanupRegisterVM::kProcessInfo, false);
  // RegisterVM takes no job or application ID, so these values can come only from what
  // RegisterProcess stored.
  EXPECT_EQ(VSCleanupProcessInfo::JobId(copied), -42);  // the registered copy, whole
  EXPECT_EQ(VSCleanupProcessInfo::AppIdPart2(copied), 7u);
  RKMessageBase& vm = RKObject(registerVM, VSCleanupRegisterVM::kVmInfo, false);
  EXPECT_EQ(VSCleanupVMInfo::VmName(vm), "web 01");
  EXPECT_EQ(VSCleanupVMInfo::VmCleanup(vm), "");
  EXPECT_EQ(sent[2].getTagID(), VSCleanupUnregisterVM::kTagId);

  RKMessageBase unregister = sent[3];
  EXPECT_EQ(unregister.getTagID(), VSCleanupUnregisterProcess::kTagId);
  RKMessageBase& fresh = RKObject(unregister, VSCleanupUnregisterProcess::kProcessInfo, false);
  // UnregisterProcess sends its own arguments, 99, 5 and 6, and not the registered -42.
  EXPECT_EQ(VSCleanupProcessInfo::JobId(fresh), 99);
  EXPECT_EQ(VSCleanupProcessInfo::AppIdPart1(fresh), 5u);
  EXPECT_EQ(host.Launches(), 1);
}

// The registered state must not be set before the connection stands; otherwise RegisterVM would go
// on to send for a process the service has never heard of.
TEST_F(ClientTest, RegisterWhoseConnectFailsStaysUnregistered) {
  VSCleanupClient client;
  EXPECT_FALSE(client.RegisterProcess(1, 2, 3));
  EXPECT_EQ(Errors(), std::vector<std::string>{"Failed to submit task to ODS service"});
  log_.Clear();
  EXPECT_FALSE(client.RegisterVM("h", "n", "g", "c"));
  EXPECT_EQ(Errors(), std::vector<std::string>{"Process is not registered"});
}

TEST_F(ClientTest, ASessionThatEndsIsConnectedAgainAndTheRequestSentAgain) {
  FakeHost::Options options;
  options.closeAfterAttach = 1;  // the first session ends at once
  FakeHost host(options);
  VSCleanupClient client;
  ASSERT_TRUE(client.Connect());
  // Without this wait the request could go into a session that is still open, and the reconnect
  // would not be exercised.
  ASSERT_TRUE(vsctest::WaitFor([&] { return host.SessionsClosed() == 1; }, 5000));
  // The send into the ended session fails; the client connects once more
  // and sends it there.
  EXPECT_TRUE(client.RegisterProcess(1, 2, 3));
  // A reconnect that works is not an error to the caller, so nothing may be logged at error level.
  EXPECT_TRUE(Errors().empty());
  // One launch for Connect and one for the reconnect.
  EXPECT_EQ(host.Launches(), 2);
  ASSERT_TRUE(vsctest::WaitFor([&] { return host.Received().size() == 1; }, 5000));
  EXPECT_EQ(host.Received()[0].getTagID(), VirtualServer::VSCleanupRegisterProcess::kTagId);
  // A request after that goes on the new session, no third connection.
  EXPECT_TRUE(client.RegisterVM("h", "n", "g", "c"));
  ASSERT_TRUE(vsctest::WaitFor([&] { return host.Received().size() == 2; }, 5000));
  EXPECT_EQ(host.Launches(), 2);
}

// The same ride over an ended session, for requests that wait for an answer as well as for the
// registration, which returns only a bool.
TEST_F(ClientTest, EveryRequestRidesOverASessionThatEnded) {
  struct Case {
    const char* name;
    std::function<bool(VSCleanupClient&)> request;
    unsigned long tag;
  };
  const Case cases[] = {
      {"register", [](VSCleanupClient& c) { return c.RegisterProcess(1, 2, 3); },
       VSCleanupRegisterProcess::kTagId},
      {"cleanup string", [](VSCleanupClient& c) { return c.HandleCleanupString("VSBEX -j 1"); },
       VSCleanupHandleCleanup::kTagId},
      {"run",
       [](VSCleanupClient& c) {
         VSCleanupRunReport report;
         // Both are needed: the call's own result, and the host's acceptance in the report.
         return c.RunCleanupString("VSBEX -j 1", report) && report.accepted;
       },
       VSCleanupRunCleanup::kTagId},
      {"status",
       [](VSCleanupClient& c) {
         VSCleanupStatusReport report;
         return c.GetStatus(report);
       },
       VSCleanupStatusRequest::kTagId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost::Options options;
    options.closeAfterAttach = 1;  // the first session ends at once
    FakeHost host(options);
    VSCleanupClient client;
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(vsctest::WaitFor([&] { return host.SessionsClosed() == 1; }, 5000));
    log_.Clear();
    EXPECT_TRUE(c.request(client));
    EXPECT_TRUE(Errors().empty()) << Errors().front();
    EXPECT_EQ(host.Launches(), 2);
    ASSERT_TRUE(vsctest::WaitFor([&] { return host.Received().size() == 1; }, 5000));
    EXPECT_EQ(host.Received()[0].getTagID(), c.tag);
    // And the one after it goes on the new session.
    EXPECT_TRUE(c.request(client) || c.tag == VSCleanupRegisterProcess::kTagId);
    EXPECT_EQ(host.Launches(), 2);
  }
}

TEST_F(ClientTest, AHostThatIsGoneForGoodFailsTheRequestOnce) {
  VSCleanupClient client;
  {
    // The host lives in this block while the client outlives it, which leaves the client
    // registered with its service gone.
    FakeHost host(FakeHost::Options{});
    ASSERT_TRUE(client.RegisterProcess(1, 2, 3));
  }
  // Nobody listens now and no host program can be launched.
  log_.Clear();
  EXPECT_FALSE(client.RegisterVM("h", "n", "g", "c"));
  const auto errors = Errors();
  ASSERT_FALSE(errors.empty());
  // Only the last line is fixed; the failed reconnect may log lines of its own before it.
  EXPECT_EQ(errors.back(), "Failed to send register VM message");
}

// A connect again that failed is tried again by the next request: a host
// that comes back gets the process's registration, then the request.
TEST_F(ClientTest, AHostBackAfterAFailedReconnectGetsTheProcessAgainAndTheNextRequest) {
  VSCleanupClient client;
  {
    FakeHost host(FakeHost::Options{});
    ASSERT_TRUE(client.RegisterProcess(1, 2, 3));
  }
  EXPECT_FALSE(client.RegisterVM("h", "n", "g-lost", "c"));  // nobody listens
  FakeHost back(FakeHost::Options{});
  log_.Clear();
  EXPECT_TRUE(client.RegisterVM("h", "n", "g-kept", "c"));
  EXPECT_TRUE(Errors().empty());
  // The replayed process registration and g-kept make two. The request for g-lost was reported as
  // failed and must not turn up later.
  ASSERT_TRUE(vsctest::WaitFor([&] { return back.Received().size() == 2; }, 5000));
  EXPECT_EQ(back.Received()[0].getTagID(), VSCleanupRegisterProcess::kTagId);
  EXPECT_EQ(back.Received()[1].getTagID(), VSCleanupRegisterVM::kTagId);
  EXPECT_TRUE(client.UnregisterVM("h", "n", "g-kept", "c"));
  ASSERT_TRUE(vsctest::WaitFor([&] { return back.Received().size() == 3; }, 5000));
  // The unregistration used the session that the previous request opened.
  EXPECT_EQ(back.Launches(), 1);
}

TEST_F(ClientTest, AForkedChildGetsASessionOfItsOwnAndLeavesItsParentsAlone) {
  FakeHost host({});
  // Held by pointer so that the child can destroy its copy explicitly; _exit runs no destructors.
  auto client = std::make_unique<VSCleanupClient>();
  ASSERT_TRUE(client->RegisterProcess(1, 2, 3));
  // Each session is read by a thread of its own: the host has each side's
  // messages before the other side sends, so that their order is known.
  ASSERT_TRUE(vsctest::WaitFor([&] { return host.Received().size() == 1; }, 5000));
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    // The registration is the parent's: the child is not registered, and
    // registers itself on a session of its own.
    int failed = 0;
    // A failed expectation in the child would not reach the parent's test result, so each step has
    // a bit in the exit code. Code 5, for example, means that the first and third steps failed.
    if (client->RegisterVM("h", "n", "g", "c")) failed |= 1;
    if (!client->RegisterProcess(4, 2, 1)) failed |= 2;
    if (!client->RegisterVM("h", "n", "g", "c")) failed |= 4;
    client.reset();  // as exit() destroying a client it inherited would
    _exit(failed);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // One message from the parent and two from the child; the child's refused first RegisterVM sent
  // nothing.
  ASSERT_TRUE(vsctest::WaitFor([&] { return host.Received().size() == 3; }, 5000))
      << host.Received().size();
  // The parent's session is still there: no second connection for it.
  EXPECT_TRUE(client->RegisterVM("h2", "n2", "g2", "c2"));
  ASSERT_TRUE(vsctest::WaitFor([&] { return host.Received().size() == 4; }, 5000))
      << host.Received().size();
  EXPECT_EQ(host.Senders(), (std::vector<pid_t>{parent, child, child, parent}));
  const std::vector<RKMessageBase> sent = host.Received();
  for (size_t i = 0; i < sent.size(); ++i) {
    RKMessageBase message = sent[i];
    const bool vm = message.getTagID() == VSCleanupRegisterVM::kTagId;
    const RKMessageBase& info = RKObject(
        message, vm ? VSCleanupRegisterVM::kProcessInfo : VSCleanupRegisterProcess::kProcessInfo,
        false);
    // The process ID inside the message must match the real sender, so the child may not send the
    // process info it inherited from its parent.
    EXPECT_EQ(VSCleanupProcessInfo::Pid(info), static_cast<uint32_t>(host.Senders()[i])) << i;
  }
  EXPECT_EQ(host.Launches(), 2);
  // Destroying the inherited client in the child must close the child's session and leave the
  // parent's open.
  EXPECT_EQ(host.SessionsClosed(), 1);  // the child's
}

TEST_F(ClientTest, HandleCleanupStringReadsTheAnswer) {
  struct Case {
    FakeHost::Options::Answer answer;
    long long status;
    bool result;
    const char* line;  // null: no error line
  } cases[] = {
      {FakeHost::Options::kStatus, 0, true, nullptr},
      {FakeHost::Options::kStatus, 1, false, "Response message status [1]"},
      {FakeHost::Options::kStatus, 2, false, "Response message status [2]"},
      {FakeHost::Options::kStatus, 0x100000000ll, true, nullptr},  // low 32 bits are 0
      {FakeHost::Options::kWrongClass, 0, false,
       "Received incorrect response message [RKSession::DisconnectResp]"},
      {FakeHost::Options::kClose, 0, false, "Failed to receive mount response message - "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line != nullptr ? c.line : "success");
    FakeHost::Options options;
    options.answer = c.answer;
    options.status = c.status;
    FakeHost host(options);
    log_.Clear();
    VSCleanupClient client;
    // No Connect or RegisterProcess comes first: this request connects by itself and needs no
    // registration.
    EXPECT_EQ(client.HandleCleanupString("VSBEX -j 1"), c.result);
    const auto errors = Errors();
    if (c.line == nullptr) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      // Compares the beginning only, because the line for a closed session goes on with a reason
      // that is not fixed here.
      EXPECT_EQ(errors[0].compare(0, std::strlen(c.line), c.line), 0) << errors[0];
    }
    // A host that went away without answering is asked once more.
    const auto received = host.Received();
    // With kClose both attempts go unanswered, so the host has two copies of the request, yet the
    // caller gets a single error line.
    ASSERT_EQ(received.size(), c.answer == FakeHost::Options::kClose ? 2u : 1u);
    EXPECT_EQ(RKGetString(received[0], VSCleanupHandleCleanup::kCleanupString), "VSBEX -j 1");
  }
}

// Unlike a VSCleanupClient, which keeps its session, the function connects anew on each call: two
// calls, two launches. It returns 1 for success and 0 for a null string.
TEST_F(ClientTest, ProcessVSCleanupStringAttachesForEveryCall) {
  FakeHost host({});
  EXPECT_EQ(ProcessVSCleanupString("VSBEX -j 1"), 1);
  EXPECT_EQ(ProcessVSCleanupString("VSBEX -j 2"), 1);
  EXPECT_EQ(host.Launches(), 2);
  EXPECT_EQ(ProcessVSCleanupString(nullptr), 0);
}

}  // namespace
