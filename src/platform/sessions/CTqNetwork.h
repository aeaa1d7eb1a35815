// CTqNetwork: one session, a connected Unix stream socket that carries
// framed XML messages (see TqFrame.h).
//
// On the client side a session is attached by TQOnDemandSvcClient::Attach;
// on the host side the host makes one per connection, reads it from its
// event loop (ReadAvailable), and the service replies on it. Sends may come
// from several threads (they are serialised); receives from one thread at a
// time. Destroying the object ends the session.
//
// A session is open, broken or closed. It breaks when a frame is left half
// sent or half received, when a receive times out (an answer that comes
// late must never be taken for the answer to a later request), when a
// received message cannot be decoded, or when the connection fails; from
// then on every operation fails at once with EPIPE and the reason. Shutdown
// closes it, and ends the connection for every process that shares the
// descriptor; destroying the object ends it as well (a plain close, which
// wakes the peer once, when the session knows that this process did not
// fork since the socket was made: else a child may hold the descriptor
// still, and it is shut down first). A send that times out before any
// byte left keeps it open: the peer saw nothing (unless the session
// answers requests: see SetBreakOnFailedSend).
//
// Time-outs are given in seconds and bound a whole frame; 0 or less means
// the session's default: for receiving the setting [Network]
// nReceiveTimeoutSecs (default 1800 s: a cleanup can take long, but nobody
// waits for ever), for sending [Network] nSendTimeoutSecs (default 60 s).
#ifndef TQPLATFORM_CTQNETWORK_H
#define TQPLATFORM_CTQNETWORK_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/CUxError.h"
#include "platform/base/TqExport.h"
#include "platform/base/TqFd.h"
#include "platform/messages/RKMessageBase.h"
#include "platform/sessions/TqFrame.h"
#include "platform/sessions/TqSessionTypes.h"
#include "platform/sessions/TqSocket.h"

class TQ_EXPORT CTqNetwork {
 public:
  enum class State { kOpen, kBroken, kClosed };

  // A time-out that never ends.
  static constexpr int kWaitForever = -2;

  CTqNetwork();
  ~CTqNetwork();
  CTqNetwork(const CTqNetwork&) = delete;
  CTqNetwork& operator=(const CTqNetwork&) = delete;

  // Sends |message|. |connectionLost| tells whether the session is no
  // longer usable.
  CUxError SendXMLMessage(RKMessageBase& message, unsigned int flags, int timeoutSeconds,
                          bool& connectionLost);
  // Waits for the next message. On success |message| holds it, allocated
  // with new and owned by the caller; on error it is left null.
  CUxError ReceiveXMLMessage(unsigned long* length, RKMessageBase*& message,
                             tqsHostProtocolHeader* header, unsigned int flags, int timeoutSeconds,
                             bool& connectionLost);
  // Answers a disconnect request with |code| and ends the session once the
  // current message is handled.
  CUxError ReplyDisconnect(int code, bool& connectionLost);

  // --- For the platform's own use ---

  // No mark: the descriptor may be held by another process.
  static constexpr uint64_t kNoForkMark = UINT64_MAX;
  // This process's forks so far, taken before a socket is made, for Adopt:
  // kNoForkMark while a fork is under way (its child may get the socket).
  static uint64_t ForkMark();
  // Takes over a connected socket; the session is open. |forkMark| is
  // ForkMark() as it was before the socket was made; a session adopted
  // without one is shut down when destroyed.
  void Adopt(TqFd fd, uint64_t forkMark = kNoForkMark);
  // Takes over |other|'s connection and state, bytes it already buffered
  // included; |other| is left closed.
  void TakeOver(CTqNetwork& other);
  // Whether the session has a connection and is open.
  bool IsAttached() const { return fd_.get() >= 0 && state() == State::kOpen; }
  State state() const { return static_cast<State>(state_.load()); }
  // Why the session broke (empty while open).
  std::string BrokenReason() const;
  // The errno of what broke the session (0 while open): ETIMEDOUT for a
  // time-out, a connection error (ECONNRESET, EPIPE, EPROTO ...) for a gone
  // peer.
  int BrokenErrno() const { return brokenErrno_.load(); }
  // Ends the connection (both directions) and closes the session; the
  // descriptor is closed with the object, so concurrent users never see it
  // reused.
  void Shutdown();
  bool DisconnectRequested() const { return disconnectRequested_.load(); }
  // For sessions that answer requests (the host's): an answer of which no
  // byte left still leaves the peer waiting for it, and the next answer
  // would be taken for it. With this set, every failed send breaks the
  // session.
  void SetBreakOnFailedSend(bool on) { breakOnFailedSend_ = on; }
  // Sends a ready frame (header room included) or reads the next payload.
  CUxError SendFrame(std::string& frame, int timeoutSeconds);
  CUxError ReceiveFrame(std::string& payload, int timeoutSeconds);
  // For event loops: takes what the socket holds now (about |budget| bytes
  // at most, without waiting) and appends every complete frame to
  // |frames|. An error (the peer closed, a bad frame) comes after the frames
  // that arrived before it; the session is then broken.
  CUxError ReadAvailable(std::vector<std::string>& frames, size_t budget);
  // Whether a frame has begun arriving and is not complete yet.
  bool InsideFrame() const;
  // Makes the room for large frames received come from |memory|, on behalf
  // of |uid| (see TqFrameReader::SetMemory); a frame that does not fit
  // breaks the session with ENOBUFS. For the host, after Adopt.
  void SetFrameMemory(std::shared_ptr<TqFrameMemory> memory, uid_t uid, size_t uidShareBytes);
  // Sends a disconnect request and waits for the answer; false when none.
  bool Disconnect(int timeoutSeconds);
  int fd() const { return fd_.get(); }
  // The process at the other end, as the host saw it when it accepted the
  // connection (zeros on the client side).
  const TqPeer& Peer() const { return peer_; }
  void SetPeer(const TqPeer& peer) { peer_ = peer; }

 private:
  CUxError SendFrameLocked(std::string& frame, int timeoutSeconds);
  CUxError ReceiveFrameLocked(std::string& payload, int timeoutSeconds);
  CUxError Unusable() const;
  void Break(const CUxError& why);
  static int64_t Deadline(bool receive, int timeoutSeconds);

  TqFd fd_;
  uint64_t forkMark_ = kNoForkMark;  // ForkMark() from before fd_ was made
  TqPeer peer_;
  std::mutex sendMutex_;
  mutable std::mutex receiveMutex_;
  TqFrameReader reader_;       // under receiveMutex_
  std::string sendBuffer_;     // reused for every message sent (under sendMutex_)
  std::string receiveBuffer_;  // reused for every message received (under receiveMutex_)
  std::atomic<int> state_{static_cast<int>(State::kClosed)};
  std::atomic<int> brokenErrno_{0};
  mutable std::mutex reasonMutex_;
  std::string brokenReason_;
  std::atomic<bool> disconnectRequested_{false};
  std::atomic<bool> breakOnFailedSend_{false};
};

#endif  // TQPLATFORM_CTQNETWORK_H
