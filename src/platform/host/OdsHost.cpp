#include "platform/host/OdsHost.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/TqFileLimit.h"
#include "platform/base/TqIo.h"
#include "platform/messages/RKXmlCodec.h"
#include "platform/sessions/RKSessionMessages.h"
#include "platform/sessions/TQOnDemandSvcClient.h"
#include "platform/settings/TqPaths.h"

namespace {

constexpr char kServe[] = "void OdsHost::Serve(TqFd)";
constexpr char kSession[] =
    "void OdsHost::RunSession(const shared_ptr<CTqNetwork>&, IOnDemandSvcInterface*, const "
    "TqPeer&)";
constexpr char kStart[] = "int OdsHost::Start()";
constexpr char kStop[] = "void OdsHost::Stop()";
// How long a connection may take to say what it wants before attaching.
constexpr int kControlSeconds = 30;
constexpr int kBacklog = 1024;

}  // namespace

OdsHost::OdsHost(int argc, char** argv) : loader_(argc, argv) {}

OdsHost::~OdsHost() = default;

int OdsHost::Start() {
  const std::string runDir = TqPaths::RunDir();
  CUxError error = TqPaths::EnsurePrivateDir(runDir, 0700, true);
  if (error.IsError()) {
    log_.Error(kStart, "Runtime folder unusable: %s", error.AsString().c_str());
    return kExitFailed;
  }
  const std::string lockPath = runDir + "/ods-host.lock";
  lock_.reset(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock_) {
    log_.Error(kStart, "Cannot open %s: %s", lockPath.c_str(), strerror(errno));
    return kExitFailed;
  }
  if (flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    log_.DebugLvl(kStart, kEvLevelNotice, "Another host serves %s already", runDir.c_str());
    return kExitAlreadyRunning;
  }
  // We own the root now: a socket file left by a host that died is stale.
  socketPath_ = TQOnDemandSvcClient::HostSocketPath();
  unlink(socketPath_.c_str());
  error = TqSocket::Listen(socketPath_, kBacklog, listen_);
  if (error.IsError()) {
    log_.Error(kStart, "Cannot listen: %s", error.AsString().c_str());
    return kExitFailed;
  }
  struct stat socketInfo {};
  if (stat(socketPath_.c_str(), &socketInfo) == 0) {
    socketDevice_ = socketInfo.st_dev;
    socketInode_ = socketInfo.st_ino;
  }
  pidPath_ = runDir + "/ods-host.pid";
  const std::string pidText = std::to_string(getpid()) + "\n";
  TqFd pidFile(open(pidPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!pidFile || TqWriteAll(pidFile.get(), pidText) != 0) {
    log_.Error(kStart, "Cannot write %s: %s", pidPath_.c_str(), strerror(errno));
  }
  TqRaiseFileLimit();  // children get the original limit back
  {
    std::lock_guard<std::mutex> lock(mutex_);
    SpawnWorkerLocked();
  }
  log_.DebugLvl(kStart, kEvLevelNotice, "Host listening on %s", socketPath_.c_str());
  return kExitOk;
}

bool OdsHost::StillReachable() const {
  struct stat info {};
  return stat(socketPath_.c_str(), &info) == 0 && info.st_dev == socketDevice_ &&
         info.st_ino == socketInode_;
}

void OdsHost::SpawnWorkerLocked() {
  ++idle_;
  workers_.emplace_back(&OdsHost::WorkerLoop, this);
}

void OdsHost::WorkerLoop() {
  for (;;) {
    TqFd connection(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const int acceptErrno = errno;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --idle_;
      if (stopping_) return;
      if (!connection) {
        ++idle_;
      } else if (idle_ == 0) {
        SpawnWorkerLocked();  // keep somebody accepting
      }
    }
    if (!connection) {
      if (acceptErrno == EMFILE || acceptErrno == ENFILE || acceptErrno == ENOMEM) {
        usleep(50 * 1000);
      }
      continue;
    }
    Serve(std::move(connection));
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    ++idle_;
  }
}

bool OdsHost::Reply(CTqNetwork& connection, RKMessageBase& reply) {
  bool lost = false;
  return !connection.SendXMLMessage(reply, 0, kControlSeconds, lost).IsError();
}

void OdsHost::Serve(TqFd connection) {
  TqPeer peer;
  if (!TqSocket::Peer(connection.get(), peer)) return;
  if (peer.uid != geteuid() && peer.uid != 0) {
    log_.Error(kServe,
               "Refusing connection from pid %d: uid %u may not use this host (only uid %u "
               "and root may)",
               static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid),
               static_cast<unsigned>(geteuid()));
    return;
  }
  auto session = std::make_shared<CTqNetwork>();
  session->Adopt(std::move(connection));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    connections_.insert(session.get());
  }
  struct Forget {
    OdsHost* host;
    CTqNetwork* session;
    ~Forget() {
      std::lock_guard<std::mutex> lock(host->mutex_);
      host->connections_.erase(session);
    }
  } forget{this, session.get()};
  for (;;) {
    std::string payload;
    CUxError error = session->ReceiveFrame(payload, kControlSeconds);
    if (error.IsError()) {
      if (error.ErrNo() != ECONNRESET) {
        log_.Error(kServe, "Closing connection of pid %d: %s", static_cast<int>(peer.pid),
                   error.AsString().c_str());
      }
      return;
    }
    std::unique_ptr<RKMessageBase> message;
    error = RKXmlCodec::DecodeInPlace(payload, message);
    if (error.IsError()) {
      log_.Error(kServe, "Closing connection of pid %d: %s", static_cast<int>(peer.pid),
                 error.AsString().c_str());
      return;
    }
    switch (message->getTagID()) {
      case RKSession::LaunchOnDemandServiceReq::kTagId: {
        const std::string name =
            RKGetString(*message, RKSession::LaunchOnDemandServiceReq::kServiceName);
        IOnDemandSvcInterface* service = nullptr;
        CUxError launched = loader_.Launch(name, &service);
        const bool attachNow =
            !launched.IsError() &&
            RKGetInt64(*message, RKSession::LaunchOnDemandServiceReq::kAttachNow) != 0;
        RKSession::LaunchOnDemandServiceDetails details;
        RKSetInt64(details, details.kStatus, launched.IsError() ? 1 : 0);
        RKSetString(details, details.kServiceName, name);
        RKSetString(details, details.kSocketPath, socketPath_);
        if (launched.IsError()) RKSetString(details, details.kErrorText, launched.AsString());
        if (attachNow) RKSetInt64(details, details.kAttached, 1);
        if (!Reply(*session, details)) return;
        if (attachNow) {
          RunSession(session, service, peer);
          return;
        }
        break;
      }
      case RKSession::AttachOnDemandServiceReq::kTagId: {
        const std::string name =
            RKGetString(*message, RKSession::AttachOnDemandServiceReq::kServiceName);
        IOnDemandSvcInterface* service = loader_.Find(name);
        RKSession::AttachOnDemandServiceResp answer;
        RKSetInt64(answer, answer.kStatus, service != nullptr ? 0 : 1);
        if (service == nullptr) {
          RKSetString(answer, answer.kErrorText, "service \"" + name + "\" is not running");
        }
        if (!Reply(*session, answer) || service == nullptr) return;
        RunSession(session, service, peer);
        return;
      }
      case RKSession::DisconnectReq::kTagId: {
        RKSession::DisconnectResp answer;
        RKSetInt64(answer, answer.kCode, 0);
        Reply(*session, answer);
        return;
      }
      default:
        log_.Error(kServe, "Closing connection of pid %d: %s before attaching",
                   static_cast<int>(peer.pid), message->getTagName().c_str());
        return;
    }
  }
}

void OdsHost::RunSession(const std::shared_ptr<CTqNetwork>& session, IOnDemandSvcInterface* service,
                         const TqPeer& peer) {
  const TqnHandle_t handle = server_.AddSession(session);
  std::string payload;
  while (!session->DisconnectRequested()) {
    CUxError error = session->ReceiveFrame(payload, CTqNetwork::kWaitForever);
    std::unique_ptr<RKMessageBase> message;
    if (!error.IsError()) error = RKXmlCodec::DecodeInPlace(payload, message);
    if (error.IsError()) {
      if (error.ErrNo() != ECONNRESET && !servicesStopped_) {
        log_.Error(kSession, "Closing session %lld of pid %d: %s", static_cast<long long>(handle),
                   static_cast<int>(peer.pid), error.AsString().c_str());
      }
      break;
    }
    if (servicesStopped_) break;
    service->IncomingMsgXMLCallback(CTqNetworkServer::TQN_CALLBACK_MESSAGE, &server_, handle,
                                    message.release());
  }
  if (!servicesStopped_) {
    service->IncomingMsgXMLCallback(CTqNetworkServer::TQN_CALLBACK_DISCONNECTED, &server_, handle,
                                    nullptr);
  }
  server_.RemoveSession(handle);
}

void OdsHost::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // Shutting the listening socket down ends every accept() in progress
  // (EINVAL) and refuses new connections; each waiting thread sees that the
  // host stops and ends.
  shutdown(listen_.get(), SHUT_RDWR);
  log_.DebugLvl(kStop, kEvLevelNotice, "Host stopping: no more connections accepted");
  for (const auto& running : loader_.Running()) {
    log_.DebugLvl(kStop, kEvLevelNotice, "Stopping service %s", running.first.c_str());
    running.second->KillAllJobs();
    running.second->CleanUp();
  }
  servicesStopped_ = true;
  std::list<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (CTqNetwork* connection : connections_) connection->Shutdown();
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
  listen_.reset();
  unlink(socketPath_.c_str());
  unlink(pidPath_.c_str());
  log_.DebugLvl(kStop, kEvLevelNotice, "Host exiting");
}
