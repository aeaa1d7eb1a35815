#include "platform/sessions/CTqNetwork.h"

#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "platform/messages/RKXmlCodec.h"
#include "platform/sessions/RKSessionMessages.h"
#include "platform/settings/TQPlatformInfo.h"

namespace {

constexpr int kDefaultReceiveSeconds = 1800;
constexpr int kDefaultSendSeconds = 60;

// The session defaults, read once per process.
int DefaultMs(bool receive) {
  static const std::pair<int, int> defaults = [] {
    TQPlatformInfo settings;
    int64_t receiveSeconds = kDefaultReceiveSeconds;
    int64_t sendSeconds = kDefaultSendSeconds;
    settings.getNumber("Network", "nReceiveTimeoutSecs", receiveSeconds);
    settings.getNumber("Network", "nSendTimeoutSecs", sendSeconds);
    if (receiveSeconds <= 0 || receiveSeconds > 86400 * 7) receiveSeconds = kDefaultReceiveSeconds;
    if (sendSeconds <= 0 || sendSeconds > 86400) sendSeconds = kDefaultSendSeconds;
    return std::make_pair(static_cast<int>(receiveSeconds * 1000),
                          static_cast<int>(sendSeconds * 1000));
  }();
  return receive ? defaults.first : defaults.second;
}

bool IsConnectionLost(const CUxError& error) {
  const int e = error.ErrNo();
  return e == ECONNRESET || e == EPIPE || e == EPROTO || e == ENOTCONN || e == EMSGSIZE ||
         e == EBADMSG;
}

CUxError NotAttached() {
  return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOTCONN, "session is not attached");
}

}  // namespace

CTqNetwork::CTqNetwork() = default;

CTqNetwork::~CTqNetwork() { Shutdown(); }

void CTqNetwork::Adopt(TqFd fd) {
  fd_ = std::move(fd);
  receiveTimeoutMs_ = -1;
  broken_ = false;
  disconnectRequested_ = false;
}

void CTqNetwork::TakeOver(CTqNetwork& other) {
  fd_ = std::move(other.fd_);
  reader_ = std::move(other.reader_);
  receiveTimeoutMs_ = other.receiveTimeoutMs_;
  broken_ = other.broken_.load();
  disconnectRequested_ = false;
  other.reader_ = TqFrameReader();
  other.broken_ = true;
}

void CTqNetwork::Shutdown() {
  if (fd_) shutdown(fd_.get(), SHUT_RDWR);
  broken_ = true;
}

int CTqNetwork::TimeoutMs(bool receive, int timeoutSeconds) {
  return timeoutSeconds == kWaitForever ? 0
         : timeoutSeconds > 0           ? timeoutSeconds * 1000
                                        : DefaultMs(receive);
}

bool CTqNetwork::ApplyReceiveTimeout(int timeoutSeconds) {
  const int wanted = TimeoutMs(true, timeoutSeconds);
  if (receiveTimeoutMs_ == wanted) return true;
  if (!TqSetReceiveTimeout(fd_.get(), wanted)) return false;
  receiveTimeoutMs_ = wanted;
  return true;
}

CUxError CTqNetwork::SendFrame(std::string& frame, int timeoutSeconds) {
  std::lock_guard<std::mutex> lock(sendMutex_);
  return SendFrameLocked(frame, timeoutSeconds);
}

CUxError CTqNetwork::SendFrameLocked(std::string& frame, int timeoutSeconds) {
  if (!fd_ || broken_) return NotAttached();
  CUxError error = TqSendFrame(fd_.get(), frame, TimeoutMs(false, timeoutSeconds));
  if (error.IsError() && error.ErrNo() != ETIMEDOUT && error.ErrNo() != EMSGSIZE) broken_ = true;
  return error;
}

CUxError CTqNetwork::ReceiveFrame(std::string& payload, int timeoutSeconds) {
  std::lock_guard<std::mutex> lock(receiveMutex_);
  return ReceiveFrameLocked(payload, timeoutSeconds);
}

CUxError CTqNetwork::ReceiveFrameLocked(std::string& payload, int timeoutSeconds) {
  if (!fd_) return NotAttached();
  ApplyReceiveTimeout(timeoutSeconds);
  CUxError error = reader_.Read(fd_.get(), payload);
  if (error.IsError() && error.ErrNo() != ETIMEDOUT) broken_ = true;
  return error;
}

CUxError CTqNetwork::SendXMLMessage(RKMessageBase& message, unsigned int, int timeoutSeconds,
                                    bool& connectionLost) {
  CUxError error;
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    sendBuffer_.assign(kFrameHeaderBytes, '\0');
    RKXmlCodec::Encode(message, sendBuffer_);
    error = SendFrameLocked(sendBuffer_, timeoutSeconds);
    if (sendBuffer_.capacity() > 256 * 1024) std::string().swap(sendBuffer_);
  }
  connectionLost = error.IsError() && (IsConnectionLost(error) || broken_);
  return error;
}

CUxError CTqNetwork::ReceiveXMLMessage(unsigned long* length, RKMessageBase*& message,
                                       tqsHostProtocolHeader* header, unsigned int,
                                       int timeoutSeconds, bool& connectionLost) {
  message = nullptr;
  CUxError error;
  {
    std::lock_guard<std::mutex> lock(receiveMutex_);
    std::string& payload = receiveBuffer_;
    error = ReceiveFrameLocked(payload, timeoutSeconds);
    if (!error.IsError()) {
      if (length != nullptr) *length = payload.size();
      if (header != nullptr) header->length = static_cast<uint32_t>(payload.size());
      std::unique_ptr<RKMessageBase> decoded;
      error = RKXmlCodec::DecodeInPlace(payload, decoded);
      if (!error.IsError()) {
        message = decoded.release();
      } else {
        broken_ = true;  // the stream can no longer be trusted
      }
    }
    if (payload.capacity() > 256 * 1024) std::string().swap(payload);
  }
  connectionLost = error.IsError() && (IsConnectionLost(error) || broken_);
  return error;
}

CUxError CTqNetwork::ReplyDisconnect(int code, bool& connectionLost) {
  RKSession::DisconnectResp reply;
  RKSetInt64(reply, RKSession::DisconnectResp::kCode, code);
  CUxError error = SendXMLMessage(reply, 0, 0, connectionLost);
  disconnectRequested_ = true;
  return error;
}

bool CTqNetwork::Disconnect(int timeoutSeconds) {
  RKSession::DisconnectReq request;
  bool lost = false;
  if (SendXMLMessage(request, 0, timeoutSeconds, lost).IsError()) return false;
  RKMessageBase* reply = nullptr;
  CUxError error = ReceiveXMLMessage(nullptr, reply, nullptr, 0, timeoutSeconds, lost);
  std::unique_ptr<RKMessageBase> owned(reply);
  Shutdown();
  return !error.IsError() && owned && owned->getTagID() == RKSession::DisconnectResp::kTagId;
}
