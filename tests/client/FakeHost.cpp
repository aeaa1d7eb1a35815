/*
 * Plays the on-demand host with real sockets and threads inside the test process. The constructor
 * listens and starts AcceptLoop, which gives each connection a thread running Serve; that loop
 * answers launch and attach requests, then records what follows and answers by options_. The
 * records and the list of live connections are shared under mutex_, while the counters are atomic.
 * The destructor stops the acceptor first, then shuts down the connections and joins their
 * threads.
 */
#include "FakeHost.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/messages/RKField.h"
#include "platform/sessions/RKSessionMessages.h"
#include "platform/sessions/TQOnDemandSvcClient.h"
#include "platform/sessions/TqSocket.h"
#include "platform/settings/TqPaths.h"
#include "protocol/VSCleanupMessages.h"

namespace vsctest {

// A socket file left at the path would make binding fail, so it is removed before listening. The
// thread starts last because it uses listener_ and stop_ at once.
FakeHost::FakeHost(Options options) : options_(options), closing_(options.closeAfterAttach) {
  TqPaths::EnsurePrivateDir(TqPaths::RunDir(), 0700, true);
  unlink(TQOnDemandSvcClient::HostSocketPath().c_str());
  TqSocket::Listen(TQOnDemandSvcClient::HostSocketPath(), 16, listener_);
  if (pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
  acceptor_ = std::thread(&FakeHost::AcceptLoop, this);
}

FakeHost::~FakeHost() {
  (void)!write(stop_[1], "x", 1);
  // Once the acceptor is gone nobody adds to servers_, so the list can be walked below without the
  // lock.
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (CTqNetwork* connection : live_) connection->Shutdown();
  }
  // Joined with mutex_ released: each Serve takes it once more to remove itself from live_, and
  // would block for ever otherwise.
  for (std::thread& server : servers_) server.join();
  close(stop_[0]);
  close(stop_[1]);
  unlink(TQOnDemandSvcClient::HostSocketPath().c_str());
}

std::vector<RKMessageBase> FakeHost::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

// Entry i belongs to entry i of Received(), as both are added under one lock. Two separate calls
// may still see different lengths while messages arrive.
std::vector<pid_t> FakeHost::Senders() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return senders_;
}

void FakeHost::AcceptLoop() {
  for (;;) {
    pollfd waits[2] = {{listener_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // A poll interrupted by a signal is simply started again.
    if (poll(waits, 2, -1) < 0) continue;
    // Looked at before the listener, so a connection that waits when the stop byte arrives is not
    // accepted any more.
    if (waits[1].revents != 0) return;
    TqFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    servers_.emplace_back(&FakeHost::Serve, this, std::move(connection));
  }
}

void FakeHost::Serve(TqFd fd) {
  TqPeer peer;
  // The sender's pid comes from the socket, not from the messages, so tests can compare the two; 0
  // stands for unknown.
  if (!TqSocket::Peer(fd.get(), peer)) peer.pid = 0;
  CTqNetwork connection;
  connection.Adopt(std::move(fd));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A pointer to a local object: it must be taken out of live_ before this function returns,
    // which is why every way out of the loop is a break and not a return.
    live_.push_back(&connection);
  }
  bool attached = false;
  bool lost = false;
  for (;;) {
    RKMessageBase* raw = nullptr;
    if (connection.ReceiveXMLMessage(nullptr, raw, nullptr, 0, 30, lost).IsError()) break;
    // Takes ownership of the received message, so each continue and break below frees it.
    std::unique_ptr<RKMessageBase> message(raw);
    const unsigned long tag = message->getTagID();
    if (!attached && tag == RKSession::LaunchOnDemandServiceReq::kTagId) {
      // Counts every launch request, including those answered with a failing status.
      ++launches_;
      RKSession::LaunchOnDemandServiceDetails details;
      RKSetInt64(details, details.kStatus, options_.launchStatus);
      RKSetString(details, details.kServiceName,
                  RKGetString(*message, RKSession::LaunchOnDemandServiceReq::kServiceName));
      RKSetString(details, details.kSocketPath, TQOnDemandSvcClient::HostSocketPath());
      // Attaching along with the launch needs all three: a successful launch, the option, and a
      // client that asked for it. Otherwise the session waits for an explicit attach request.
      attached = options_.launchStatus == 0 && options_.attachAtLaunch &&
                 RKGetInt64(*message, RKSession::LaunchOnDemandServiceReq::kAttachNow) != 0;
      if (attached) RKSetInt64(details, details.kAttached, 1);
      connection.SendXMLMessage(details, 0, 5, lost);
      // fetch_sub returns the value before the subtraction. With closeAfterAttach = 1 the first
      // attached session gets 1 and ends, the next gets 0 and stays, and later ones get negative
      // values and stay too. The answer has already been sent, so the client takes itself for
      // attached.
      if (attached && closing_.fetch_sub(1) > 0) break;
      continue;
    }
    if (!attached && tag == RKSession::AttachOnDemandServiceReq::kTagId) {
      ++attaches_;
      RKSession::AttachOnDemandServiceResp answer;
      RKSetInt64(answer, answer.kStatus, options_.attachStatus);
      connection.SendXMLMessage(answer, 0, 5, lost);
      attached = options_.attachStatus == 0;
      if (attached && closing_.fetch_sub(1) > 0) break;
      continue;
    }
    {
      // Recorded before any answer goes out, so a client that has its answer can rely on finding
      // its request in Received().
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(*message);
      senders_.push_back(peer.pid);
    }
    if (tag == VirtualServer::VSCleanupStatusRequest::kTagId) {
      VirtualServer::VSCleanupStatusSummary summary;  // an empty registry
      connection.SendXMLMessage(summary, 0, 5, lost);
    } else if (tag == VirtualServer::VSCleanupRunCleanup::kTagId) {
      VirtualServer::VSCleanupRunDone done;  // accepted, no VM
      connection.SendXMLMessage(done, 0, 5, lost);
    }
    if (tag == VirtualServer::VSCleanupHandleCleanup::kTagId) {
      // Ends the session with the request recorded but unanswered.
      if (options_.answer == Options::kClose) break;
      if (options_.answer == Options::kWrongClass) {
        RKSession::DisconnectResp wrong;
        connection.SendXMLMessage(wrong, 0, 5, lost);
      } else {
        Bex::GenericResp answer;
        // Stored as 64 bits, so a status such as 0x100000000 is sent whole and it is left to the
        // client to narrow it.
        RKSetInt64(answer, Bex::GenericResp::kStatus, options_.status);
        connection.SendXMLMessage(answer, 0, 5, lost);
      }
    }
  }
  connection.Shutdown();
  // Counted after the shutdown, so a test that waits for SessionsClosed() knows that the
  // connection has already been ended.
  ++closed_;
  std::lock_guard<std::mutex> lock(mutex_);
  live_.erase(std::find(live_.begin(), live_.end(), &connection));
}

}  // namespace vsctest
