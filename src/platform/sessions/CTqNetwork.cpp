#include "platform/sessions/CTqNetwork.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/base/TqClock.h"
#include "platform/messages/RKXmlCodec.h"
#include "platform/sessions/RKSessionMessages.h"
#include "platform/settings/TQPlatformInfo.h"

namespace {

constexpr int64_t kDefaultReceiveSeconds = 1800;
constexpr int64_t kDefaultSendSeconds = 60;

// The session defaults, read once per process.
int64_t DefaultMs(bool receive) {
  // Initialisation of a local static is thread-safe, so a first send and a first receive may
  // arrive here together. Settings changed later have no effect on this process.
  static const std::pair<int64_t, int64_t> defaults = [] {
    TQPlatformInfo settings;
    int64_t receiveSeconds = kDefaultReceiveSeconds;
    int64_t sendSeconds = kDefaultSendSeconds;
    settings.getNumber("Network", "nReceiveTimeoutSecs", receiveSeconds);
    settings.getNumber("Network", "nSendTimeoutSecs", sendSeconds);
    // Out-of-range values fall back to the default and are not clamped: 700000 exceeds the week of
    // 604800 s and gives 1800 s.
    if (receiveSeconds <= 0 || receiveSeconds > 86400 * 7) receiveSeconds = kDefaultReceiveSeconds;
    if (sendSeconds <= 0 || sendSeconds > 86400) sendSeconds = kDefaultSendSeconds;
    return std::make_pair(receiveSeconds * 1000, sendSeconds * 1000);
  }();
  return receive ? defaults.first : defaults.second;
}

// How often this process began a fork, and how often a fork's parent or
// child went on after it, counted from the first session on. A descriptor
// made after a mark of N (no fork under way then) is held by no other
// process while no fork began since: it is CLOEXEC, so an exec'd child
// never holds it.
std::atomic<uint64_t> g_forksBegun{0};
std::atomic<uint64_t> g_forksDone{0};

bool CountingForks() {
  static const bool counting = [] {
    return pthread_atfork([] { g_forksBegun.fetch_add(1); }, [] { g_forksDone.fetch_add(1); },
                          // The child's one thread forks nothing now; forks
                          // that other threads of the parent had begun are
                          // none of the child's.
                          [] { g_forksDone.store(g_forksBegun.load()); }) == 0;
  }();
  return counting;
}

void ReleaseIfLarge(std::string& buffer) {
  // Swapping with an empty string gives the memory back, which clear() need not do; one huge
  // message would otherwise hold it for the life of the session.
  if (buffer.capacity() > kFrameShrinkBytes) std::string().swap(buffer);
}

}  // namespace

CTqNetwork::CTqNetwork() = default;

CTqNetwork::~CTqNetwork() {
  // Nobody else uses the object now. Where no other process can hold the
  // descriptor, closing it ends the connection; a shutdown before would
  // wake the peer a second time for the same end. A fork that another
  // thread begins between the look and the close may still copy the
  // descriptor, so the close comes at once.
  if (forkMark_ == kNoForkMark || g_forksBegun.load() != forkMark_) Shutdown();
  fd_.reset();
}

uint64_t CTqNetwork::ForkMark() {
  if (!CountingForks()) return kNoForkMark;
  // Done before begun: a fork under way, which may still copy a descriptor
  // made from now on, shows as more begun than done.
  const uint64_t done = g_forksDone.load();
  const uint64_t begun = g_forksBegun.load();
  return begun == done ? begun : kNoForkMark;
}

void CTqNetwork::Adopt(TqFd fd, uint64_t forkMark) {
  fd_ = std::move(fd);
  forkMark_ = forkMark;
  reader_ = TqFrameReader();
  {
    std::lock_guard<std::mutex> lock(reasonMutex_);
    brokenReason_.clear();
  }
  brokenErrno_ = 0;
  disconnectRequested_ = false;
  state_ = static_cast<int>(fd_ ? State::kOpen : State::kClosed);
}

void CTqNetwork::TakeOver(CTqNetwork& other) {
  fd_ = std::move(other.fd_);
  forkMark_ = other.forkMark_;
  reader_ = std::move(other.reader_);
  peer_ = other.peer_;
  {
    std::scoped_lock lock(reasonMutex_, other.reasonMutex_);
    brokenReason_ = std::move(other.brokenReason_);
  }
  brokenErrno_ = other.brokenErrno_.load();
  state_ = other.state_.load();
  disconnectRequested_ = false;
  other.state_ = static_cast<int>(State::kClosed);
}

void CTqNetwork::Shutdown() {
  // Once is enough: the peer heard of the end the first time.
  const int was = state_.exchange(static_cast<int>(State::kClosed));
  if (fd_ && was != static_cast<int>(State::kClosed)) shutdown(fd_.get(), SHUT_RDWR);
}

void CTqNetwork::Break(const CUxError& why) {
  int open = static_cast<int>(State::kOpen);
  // Only the change from open to broken records a reason, so the first failure is kept and a
  // closed session stays closed.
  if (!state_.compare_exchange_strong(open, static_cast<int>(State::kBroken))) return;
  {
    std::lock_guard<std::mutex> lock(reasonMutex_);
    brokenReason_ = why.Message().empty() ? why.AsString() : why.Message();
  }
  // An error without an errno becomes EIO, because 0 would read as not broken.
  brokenErrno_ = why.ErrNo() != 0 ? why.ErrNo() : EIO;
}

std::string CTqNetwork::BrokenReason() const {
  std::lock_guard<std::mutex> lock(reasonMutex_);
  return brokenReason_;
}

CUxError CTqNetwork::Unusable() const {
  switch (state()) {
    case State::kOpen:
      return CUxError::Success();
    case State::kBroken:
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EPIPE, "session is broken (%s)",
                                     BrokenReason().c_str());
    case State::kClosed:
      break;
  }
  return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOTCONN, "session is not attached");
}

int64_t CTqNetwork::Deadline(bool receive, int timeoutSeconds) {
  // Must be tested first: kWaitForever is negative and would otherwise select the default. The
  // result 0 means no deadline; a time-out of 5 gives now + 5000 ms.
  if (timeoutSeconds == kWaitForever) return 0;
  const int64_t ms = timeoutSeconds > 0 ? int64_t{timeoutSeconds} * 1000 : DefaultMs(receive);
  return TqMonotonicMs() + ms;
}

CUxError CTqNetwork::SendFrame(std::string& frame, int timeoutSeconds) {
  std::lock_guard<std::mutex> lock(sendMutex_);
  return SendFrameLocked(frame, timeoutSeconds);
}

CUxError CTqNetwork::SendFrameLocked(std::string& frame, int timeoutSeconds) {
  CUxError error = Unusable();
  if (error.IsError()) return error;
  size_t sent = 0;
  error = TqSendFrame(fd_.get(), frame, Deadline(false, timeoutSeconds), &sent);
  if (!error.IsError()) return error;
  // Nothing went out: the stream is still in step and the session usable,
  // unless the peer waits for what was not sent.
  const bool nothingSent = sent == 0 && (error.ErrNo() == ETIMEDOUT || error.ErrNo() == EMSGSIZE);
  if (!nothingSent || breakOnFailedSend_) Break(error);
  return error;
}

CUxError CTqNetwork::ReceiveFrame(std::string& payload, int timeoutSeconds) {
  std::lock_guard<std::mutex> lock(receiveMutex_);
  return ReceiveFrameLocked(payload, timeoutSeconds);
}

CUxError CTqNetwork::ReceiveFrameLocked(std::string& payload, int timeoutSeconds) {
  CUxError error = Unusable();
  if (error.IsError()) return error;
  error = reader_.Read(fd_.get(), payload, Deadline(true, timeoutSeconds));
  if (error.IsError()) Break(error);
  return error;
}

CUxError CTqNetwork::ReadAvailable(std::vector<std::string>& frames, size_t budget) {
  std::lock_guard<std::mutex> lock(receiveMutex_);
  CUxError error = Unusable();
  if (error.IsError()) return error;
  // Read and take frames in turn, so that the buffer stays the size of a
  // frame or a chunk, however much the budget allows.
  bool full = true;
  for (size_t before = frames.size(); full && !error.IsError(); before = frames.size()) {
    full = false;
    error = reader_.ReadSome(fd_.get(), budget, &full);
    for (;;) {
      std::string payload;
      bool got = false;
      CUxError next = reader_.Next(payload, got);
      if (!got) {
        // No frame means incomplete data or a bad frame; an error from the read itself takes
        // precedence over the one from Next.
        if (!error.IsError()) error = next;
        break;
      }
      // The min keeps the unsigned budget from wrapping: with 100 left, a 200-byte payload brings
      // it to 0.
      budget -= std::min(budget, payload.size() + kFrameHeaderBytes);
      frames.push_back(std::move(payload));
    }
    // A round that completed no frame ends the call; the partial frame stays in the reader for the
    // next one.
    if (budget == 0 || frames.size() == before) break;
  }
  if (error.IsError()) Break(error);
  return error;
}

void CTqNetwork::SetFrameMemory(std::shared_ptr<TqFrameMemory> memory, uid_t uid,
                                size_t uidShareBytes) {
  std::lock_guard<std::mutex> lock(receiveMutex_);
  reader_.SetMemory(std::move(memory), uid, uidShareBytes);
}

bool CTqNetwork::InsideFrame() const {
  // Waits while another thread is blocked in a receive, which holds this mutex throughout.
  std::lock_guard<std::mutex> lock(receiveMutex_);
  return reader_.InsideFrame();
}

CUxError CTqNetwork::SendXMLMessage(RKMessageBase& message, unsigned int, int timeoutSeconds,
                                    bool& connectionLost) {
  CUxError error;
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    // Leaves room for the frame header ahead of the encoded message and drops the previous
    // message.
    sendBuffer_.assign(kFrameHeaderBytes, '\0');
    RKXmlCodec::Encode(message, sendBuffer_);
    error = SendFrameLocked(sendBuffer_, timeoutSeconds);
    ReleaseIfLarge(sendBuffer_);
  }
  // An error alone does not mean a lost connection: a send that timed out before its first byte
  // leaves the session open.
  connectionLost = error.IsError() && state() != State::kOpen;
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
      // Both lengths are taken before the decoder works on the buffer in place.
      if (length != nullptr) *length = payload.size();
      if (header != nullptr) header->length = static_cast<uint32_t>(payload.size());
      std::unique_ptr<RKMessageBase> decoded;
      error = RKXmlCodec::DecodeInPlace(payload, decoded);
      if (!error.IsError()) {
        message = decoded.release();
      } else {
        Break(error);  // the stream can no longer be trusted
      }
    }
    ReleaseIfLarge(payload);
  }
  connectionLost = error.IsError() && state() != State::kOpen;
  return error;
}

CUxError CTqNetwork::ReplyDisconnect(int code, bool& connectionLost) {
  RKSession::DisconnectResp reply;
  RKSetInt64(reply, RKSession::DisconnectResp::kCode, code);
  CUxError error = SendXMLMessage(reply, 0, 0, connectionLost);
  // Set even when the reply could not be sent, so the session still ends.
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
  // Closes the session whatever came back; only a failed send returns earlier, without closing it.
  Shutdown();
  return !error.IsError() && owned && owned->getTagID() == RKSession::DisconnectResp::kTagId;
}
