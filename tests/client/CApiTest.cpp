// The C interface over the client: results, error texts and what the
// handle lets through to the service, against a stand-in host.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeHost.h"
#include "HostTestSupport.h"
#include "TestSupport.h"
#include "protocol/VSCleanupMessages.h"
#include "vscleanup/vscleanup_c.h"

namespace {

using namespace VirtualServer;
using vsctest::FakeHost;

struct ClientFree {
  void operator()(vsc_client* client) const { vsc_client_free(client); }
};
using Handle = std::unique_ptr<vsc_client, ClientFree>;

class CApiTest : public ::testing::Test {
 protected:
  CApiTest() : client_(vsc_client_new()) {
    // Nothing to launch: without a listening host, connecting fails.
    root_.WriteFile("etc/settings.ini", "[OnDemand]\nsHostPath = /nonexistent/ods-host\n", 0600);
  }
  vsc_client* client() { return client_.get(); }
  std::string Error() { return vsc_client_error(client_.get()); }

  vsctest::ScopedAgentRoot root_;
  vsctest::CapturingLog log_;
  Handle client_;
};

TEST_F(CApiTest, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  FakeHost host({});
  EXPECT_EQ(vsc_client_connect(nullptr), VSC_ERR_ARGUMENT);
  EXPECT_EQ(vsc_client_register_process(nullptr, 1, 2, 3), VSC_ERR_ARGUMENT);
  EXPECT_EQ(vsc_client_unregister_process(nullptr), VSC_ERR_ARGUMENT);
  EXPECT_EQ(vsc_client_register_vm(nullptr, "h", "n", "g", "c"), VSC_ERR_ARGUMENT);
  EXPECT_EQ(vsc_client_handle_cleanup_string(nullptr, "VSBEX"), VSC_ERR_ARGUMENT);
  EXPECT_STRNE(vsc_client_error(nullptr), "");
  vsc_client_free(nullptr);

  ASSERT_EQ(vsc_client_register_process(client(), 7, 4, 2), VSC_OK);
  struct Case {
    const char* host;
    const char* name;
    const char* guid;
    const char* cleanup;
    const char* error;
  };
  const std::vector<Case> cases = {
      {nullptr, "n", "g", "c", "the VM's host is null"},
      {"h", "", "g", "c", "the VM's name is empty"},
      {"h", "n", nullptr, "c", "the VM's guid is null"},
      {"h", "n", "g", "", "the VM's cleanup text is empty"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vsc_client_register_vm(client(), c.host, c.name, c.guid, c.cleanup),
              VSC_ERR_ARGUMENT);
    EXPECT_EQ(Error(), c.error);
    EXPECT_EQ(vsc_client_unregister_vm(client(), c.host, c.name, c.guid, c.cleanup),
              VSC_ERR_ARGUMENT);
  }
  EXPECT_EQ(vsc_client_handle_cleanup_string(client(), nullptr), VSC_ERR_ARGUMENT);
  EXPECT_EQ(Error(), "the cleanup string is null");
  // Only the registration reached the host.
  ASSERT_TRUE(vsctest::WaitFor([&] { return host.Received().size() == 1; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(host.Received().size(), 1u);

  for (int status = VSC_OK; status <= VSC_ERR_NO_MEMORY; ++status) {
    EXPECT_EQ(std::string(vsc_status_name(status)).rfind("VSC_", 0), 0u) << status;
  }
  EXPECT_STREQ(vsc_status_name(VSC_ERR_SESSION), "VSC_ERR_SESSION");
  EXPECT_STREQ(vsc_status_name(99), "unknown status");
}

// The handle knows what it registered: unregistering anything else fails
// and sends nothing, and so does registering twice.
TEST_F(CApiTest, RegistrationStateRules) {
  FakeHost host({});
  EXPECT_EQ(vsc_client_unregister_process(client()), VSC_ERR_STATE);
  EXPECT_EQ(Error(), "no process is registered on this client");
  EXPECT_EQ(vsc_client_register_vm(client(), "h", "n", "g", "c"), VSC_ERR_STATE);
  EXPECT_EQ(host.Launches(), 0);

  ASSERT_EQ(vsc_client_register_process(client(), -42, 0xFFFFFFFFu, 7), VSC_OK) << Error();
  EXPECT_EQ(Error(), "");
  EXPECT_EQ(vsc_client_register_process(client(), 1, 1, 1), VSC_ERR_STATE);
  EXPECT_EQ(Error(), "this client has registered the process already (job -42)");
  ASSERT_EQ(vsc_client_register_vm(client(), "esx-07", "web 01", "a1-f0", "snapshot:s"), VSC_OK);
  ASSERT_EQ(vsc_client_register_vm(client(), "esx-07", "web 02", "a1-f0", "domain"), VSC_OK);
  EXPECT_EQ(vsc_client_unregister_vm(client(), "esx-07", "db", "b2-f1", "domain"), VSC_ERR_STATE);
  EXPECT_EQ(Error(), "no VM with GUID [b2-f1] is registered on this client");
  // One unregistration takes every VM of that GUID back, as the service does.
  ASSERT_EQ(vsc_client_unregister_vm(client(), "esx-07", "web 01", "a1-f0", "snapshot:s"), VSC_OK);
  EXPECT_EQ(vsc_client_unregister_vm(client(), "esx-07", "web 02", "a1-f0", "domain"),
            VSC_ERR_STATE);
  ASSERT_EQ(vsc_client_unregister_process(client()), VSC_OK);
  EXPECT_EQ(vsc_client_unregister_process(client()), VSC_ERR_STATE);
  ASSERT_EQ(vsc_client_register_process(client(), 5, 6, 7), VSC_OK);  // again

  ASSERT_TRUE(vsctest::WaitFor([&] { return host.Received().size() == 6; }, 5000));
  const std::vector<RKMessageBase> sent = host.Received();
  const std::vector<uint32_t> tags = {
      VSCleanupRegisterProcess::kTagId,   VSCleanupRegisterVM::kTagId,
      VSCleanupRegisterVM::kTagId,        VSCleanupUnregisterVM::kTagId,
      VSCleanupUnregisterProcess::kTagId, VSCleanupRegisterProcess::kTagId};
  for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(sent[i].getTagID(), tags[i]) << i;
  // The unregistration names the job and application that were registered.
  RKMessageBase unregister = sent[4];
  RKMessageBase& info = RKObject(unregister, VSCleanupUnregisterProcess::kProcessInfo, false);
  EXPECT_EQ(VSCleanupProcessInfo::JobId(info), -42);
  EXPECT_EQ(RKGetInt64(info, VSCleanupProcessInfo::kAppIdPart1), 0xFFFFFFFFll);
  EXPECT_EQ(VSCleanupProcessInfo::AppIdPart2(info), 7u);
  EXPECT_EQ(host.Launches(), 1);
}

TEST_F(CApiTest, FailuresSayWhatFailedAndWhy) {
  // No host, and none can be launched.
  EXPECT_EQ(vsc_client_register_process(client(), 1, 2, 3), VSC_ERR_CONNECT);
  EXPECT_EQ(Error().rfind("cannot reach the cleanup service: ", 0), 0u) << Error();
  EXPECT_NE(Error().find("/nonexistent/ods-host"), std::string::npos) << Error();
  EXPECT_EQ(vsc_client_register_vm(client(), "h", "n", "g", "c"), VSC_ERR_STATE);

  // A host that goes away for good after the registration.
  {
    FakeHost host({});
    ASSERT_EQ(vsc_client_register_process(client(), 1, 2, 3), VSC_OK) << Error();
  }
  EXPECT_EQ(vsc_client_register_vm(client(), "h", "web", "g", "c"), VSC_ERR_CONNECT);
  EXPECT_EQ(Error().rfind("the registration of VM [web] was not sent: the cleanup service "
                          "cannot be reached again: ",
                          0),
            0u)
      << Error();
  // Not remembered: taking it back is refused.
  EXPECT_EQ(vsc_client_unregister_vm(client(), "h", "web", "g", "c"), VSC_ERR_STATE);

  // A cleanup string the host runs (the stand-in cleans nothing) succeeds.
  FakeHost back({});
  EXPECT_EQ(vsc_client_handle_cleanup_string(client(), "VSBEX -j 1"), VSC_OK) << Error();
  EXPECT_EQ(Error(), "");
}

TEST_F(CApiTest, AForkedChildHasRegisteredNothing) {
  FakeHost host({});
  ASSERT_EQ(vsc_client_register_process(client(), 1, 2, 3), VSC_OK);
  ASSERT_EQ(vsc_client_register_vm(client(), "h", "n", "g", "c"), VSC_OK);
  const pid_t child = fork();
  if (child == 0) {
    // Its own registration, on a session of its own.
    const bool ok = vsc_client_unregister_vm(client(), "h", "n", "g", "c") == VSC_ERR_STATE &&
                    vsc_client_unregister_process(client()) == VSC_ERR_STATE &&
                    vsc_client_register_process(client(), 9, 2, 3) == VSC_OK &&
                    vsc_client_unregister_process(client()) == VSC_OK;
    client_.reset();
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The parent's registrations are still its own.
  EXPECT_EQ(vsc_client_unregister_vm(client(), "h", "n", "g", "c"), VSC_OK) << Error();
  EXPECT_EQ(vsc_client_unregister_process(client()), VSC_OK) << Error();
  ASSERT_TRUE(vsctest::WaitFor([&] { return host.Received().size() == 6; }, 5000));
  const std::vector<pid_t> senders = host.Senders();
  EXPECT_EQ(std::count(senders.begin(), senders.end(), child), 2);
}

// A request larger than a frame can carry is not sent; the error quotes
// the caller's values cut short and on one line, and the handle goes on.
TEST_F(CApiTest, ARequestTooLargeToSendFailsAndTheHandleGoesOn) {
  FakeHost host({});
  ASSERT_EQ(vsc_client_register_process(client(), 1, 2, 3), VSC_OK);
  const std::string huge = "web\n01" + std::string(5 << 20, 'n');
  EXPECT_EQ(vsc_client_register_vm(client(), "h", huge.c_str(), "g-huge", "c"), VSC_ERR_SESSION);
  EXPECT_LT(Error().size(), 512u);
  EXPECT_EQ(Error().rfind("the registration of VM [web\\n01nnn", 0), 0u) << Error();
  EXPECT_NE(Error().find("nnn...] was not sent"), std::string::npos) << Error();
  EXPECT_EQ(vsc_client_unregister_vm(client(), "h", "n", "g-huge", "c"), VSC_ERR_STATE);
  EXPECT_EQ(vsc_client_register_vm(client(), "h", "n", "g", "c"), VSC_OK) << Error();
}

}  // namespace
