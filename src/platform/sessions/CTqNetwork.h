// CTqNetwork: one session, a connected Unix stream socket that carries
// framed XML messages (see TqFrame.h).
//
// On the client side a session is attached by TQOnDemandSvcClient::Attach;
// on the host side the host makes one per attached connection and the
// service replies on it. Sends may come from several threads (they are
// serialised); receives from one thread at a time. Destroying the object
// ends the session.
//
// Time-outs are given in seconds; 0 or less means the session's default:
// for receiving the setting [Network] nReceiveTimeoutSecs (default 1800 s:
// a cleanup can take long, but nobody waits for ever), for sending
// [Network] nSendTimeoutSecs (default 60 s).
#ifndef TQPLATFORM_CTQNETWORK_H
#define TQPLATFORM_CTQNETWORK_H

#include <atomic>
#include <mutex>
#include <string>

#include "platform/base/CUxError.h"
#include "platform/base/TqExport.h"
#include "platform/base/TqFd.h"
#include "platform/messages/RKMessageBase.h"
#include "platform/sessions/TqFrame.h"
#include "platform/sessions/TqSessionTypes.h"

class TQ_EXPORT CTqNetwork {
 public:
  // A time-out that never ends (for the host's readers of idle sessions).
  static constexpr int kWaitForever = -2;

  CTqNetwork();
  ~CTqNetwork();
  CTqNetwork(const CTqNetwork&) = delete;
  CTqNetwork& operator=(const CTqNetwork&) = delete;

  // Sends |message|. |connectionLost| tells whether the peer is gone.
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

  // Takes over a connected socket.
  void Adopt(TqFd fd);
  // Takes over |other|'s connection, bytes it already buffered included.
  void TakeOver(CTqNetwork& other);
  bool IsAttached() const { return fd_.get() >= 0; }
  // Ends the connection (both directions); the descriptor is closed with
  // the object, so concurrent users never see it reused.
  void Shutdown();
  bool DisconnectRequested() const { return disconnectRequested_.load(); }
  // Sends a ready frame (header room included) or reads the next payload.
  CUxError SendFrame(std::string& frame, int timeoutSeconds);
  CUxError ReceiveFrame(std::string& payload, int timeoutSeconds);
  // Sends a disconnect request and waits for the answer; false when none.
  bool Disconnect(int timeoutSeconds);
  int fd() const { return fd_.get(); }

 private:
  bool ApplyReceiveTimeout(int timeoutSeconds);
  CUxError SendFrameLocked(std::string& frame, int timeoutSeconds);
  CUxError ReceiveFrameLocked(std::string& payload, int timeoutSeconds);
  static int TimeoutMs(bool receive, int timeoutSeconds);

  TqFd fd_;
  std::mutex sendMutex_;
  std::mutex receiveMutex_;
  TqFrameReader reader_;
  std::string sendBuffer_;     // reused for every message sent (under sendMutex_)
  std::string receiveBuffer_;  // reused for every message received (under receiveMutex_)
  int receiveTimeoutMs_ = -1;  // what the socket is set to now
  std::atomic<bool> disconnectRequested_{false};
  std::atomic<bool> broken_{false};
};

#endif  // TQPLATFORM_CTQNETWORK_H
