// A service library for the host's tests.
//
// Messages of the class (99, 1) are echoed back on their session; every
// event is appended as one line to <log folder>/testservice.events:
//   initialize <pid> / submit / attached <handle> / message <handle> <seq> /
//   closed <handle> /
//   killalljobs / cleanup
// The setting [TestService] nFailInit = 1 makes Initialize fail, nQuiet = 1
// stops recording messages, nQuiet = 2 every event of a session too (for
// benchmarks, which would otherwise measure these writes), nRecordEnvironment = 1 records
// after initialize the line "environment" followed by " NAME=value" for each
// of systemd's socket-passing variables the host still has; a message with
// the number field 2 set sleeps that many milliseconds first, one with the
// number field 4 set throws std::bad_alloc instead of answering.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "TestServiceMessages.h"
#include "platform/messages/RKField.h"
#include "platform/sessions/IOnDemandSvcInterface.h"
#include "platform/settings/TQPlatformInfo.h"
#include "platform/settings/TqPaths.h"

namespace {

void Record(const std::string& event) {
  const std::string path = TqPaths::LogDir() + "/testservice.events";
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = event + "\n";
  (void)!write(fd, line.data(), line.size());
  close(fd);
}

class TestService final : public IOnDemandSvcInterface {
 public:
  CUxError Initialize(int, char**, std::string&, int&, IOnDemandSvcApp* app) override {
    uint64_t fail = 0;
    TQPlatformInfo().getNumber("TestService", "nFailInit", fail);
    if (fail != 0) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EIO, "told to fail");
    uint64_t quiet = 0;
    TQPlatformInfo().getNumber("TestService", "nQuiet", quiet);
    quiet_ = static_cast<int>(quiet);
    Record("initialize " + std::to_string(getpid()) + " " + app->ServiceName());
    uint64_t environment = 0;
    TQPlatformInfo().getNumber("TestService", "nRecordEnvironment", environment);
    if (environment != 0) {
      std::string line = "environment";
      for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
        if (const char* value = std::getenv(name)) line += std::string(" ") + name + "=" + value;
      }
      Record(line);
    }
    return CUxError::Success();
  }
  CUxError SubmitJob(std::string&, RKSession::OnDemandServiceStatusType& status,
                     RKSession::OnDemandServiceMode) override {
    if (quiet_ < 2) Record("submit");
    status = RKSession::kOnDemandServiceRunning;
    return CUxError::Success();
  }
  CUxError IncomingMsgXMLCallback(CTqNetworkServer::TqnCallback_e kind, CTqNetworkServer* server,
                                  TqnHandle_t handle, RKMessageBase* message) override {
    CTqNetwork* session = nullptr;
    CUxError error = server->AcquireSession(handle, &session);
    if (error.IsError()) {
      CTqNetworkServer::CleanXmlBuffer(message);
      return error;
    }
    bool lost = false;
    if (kind == CTqNetworkServer::TQN_CALLBACK_CONNECTED) {
      if (quiet_ < 2) Record("attached " + std::to_string(handle));
    } else if (kind != CTqNetworkServer::TQN_CALLBACK_MESSAGE) {
      if (quiet_ < 2) Record("closed " + std::to_string(handle));
    } else if (message->getTagID() == RKSession::DisconnectReq::kTagId) {
      session->ReplyDisconnect(120, lost);
    } else {
      if (RKGetInt64(*message, vsctest::kEchoFail) != 0) {
        CTqNetworkServer::CleanXmlBuffer(message);
        server->ReleaseSession(handle);
        throw std::bad_alloc();
      }
      const long long delay = RKGetInt64(*message, vsctest::kEchoDelayMs);
      if (delay > 0) usleep(static_cast<useconds_t>(delay) * 1000);
      if (quiet_ == 0) {
        Record("message " + std::to_string(handle) + " " +
               std::to_string(RKGetInt64(*message, vsctest::kEchoSeq)));
      }
      session->SendXMLMessage(*message, 0, 0, lost);
    }
    CTqNetworkServer::CleanXmlBuffer(message);
    return server->ReleaseSession(handle);
  }
  CUxError IncomingMsgXDRCallback(CTqNetworkServer::TqnCallback_e, CTqNetworkServer*, TqnHandle_t,
                                  unsigned long, tqsDatabuf_v2*) override {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, 95);
  }
  CUxError KillAllJobs() override {
    Record("killalljobs");
    return CUxError::Success();
  }
  void CleanUp() override { Record("cleanup"); }

 private:
  int quiet_ = 0;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) IOnDemandSvcInterface*
GetOnDemandSvcLibInstance() {
  static TestService* service = new TestService();
  return service;
}
