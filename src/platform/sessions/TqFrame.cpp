#include "platform/sessions/TqFrame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kReadChunk = 64 * 1024;

CUxError FrameError(int errnoValue, const char* what) {
  return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errnoValue, "%s", what);
}

}  // namespace

CUxError TqSendFrame(int fd, std::string& frame, int timeoutMs) {
  const size_t length = frame.size() - kFrameHeaderBytes;
  if (frame.size() < kFrameHeaderBytes || length == 0 || length > kMaxFrameBytes) {
    return FrameError(EMSGSIZE, "message does not fit in a frame");
  }
  frame[0] = static_cast<char>((length >> 24) & 0xFF);
  frame[1] = static_cast<char>((length >> 16) & 0xFF);
  frame[2] = static_cast<char>((length >> 8) & 0xFF);
  frame[3] = static_cast<char>(length & 0xFF);
  size_t done = 0;
  while (done < frame.size()) {
    const ssize_t sent =
        send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      done += static_cast<size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FrameError(errno, "send failed");
    // The buffer is full: wait for the peer to read.
    pollfd wait{fd, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&wait, 1, timeoutMs > 0 ? timeoutMs : -1);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return FrameError(ETIMEDOUT, "send timed out");
    if (ready < 0) return FrameError(errno, "poll failed");
  }
  return CUxError::Success();
}

bool TqFrameReader::Reserve(size_t bytes) {
  const size_t unread = end_ - begin_;
  if (begin_ > 0 && (unread == 0 || capacity_ - begin_ < bytes)) {
    std::memmove(data_.get(), data_.get() + begin_, unread);
    begin_ = 0;
    end_ = unread;
  }
  if (capacity_ >= bytes) return true;
  size_t grown = capacity_ == 0 ? kReadChunk : capacity_;
  while (grown < bytes) grown *= 2;
  std::unique_ptr<char[]> bigger(new char[grown]);
  if (unread > 0) std::memcpy(bigger.get(), data_.get() + begin_, unread);
  data_ = std::move(bigger);
  capacity_ = grown;
  begin_ = 0;
  end_ = unread;
  return true;
}

CUxError TqFrameReader::Read(int fd, std::string& payload) {
  size_t wanted = kFrameHeaderBytes;
  for (;;) {
    const size_t available = end_ - begin_;
    if (available >= kFrameHeaderBytes) {
      const auto* head = reinterpret_cast<const unsigned char*>(data_.get() + begin_);
      const size_t length = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) |
                            (size_t{head[2]} << 8) | size_t{head[3]};
      if (length == 0 || length > kMaxFrameBytes) {
        return FrameError(EMSGSIZE, "frame length outside the limits");
      }
      wanted = kFrameHeaderBytes + length;
      if (available >= wanted) {
        payload.assign(data_.get() + begin_ + kFrameHeaderBytes, length);
        begin_ += wanted;
        if (begin_ == end_) begin_ = end_ = 0;
        return CUxError::Success();
      }
    }
    // Room for the whole frame, and at least one chunk to read into.
    Reserve(std::max(wanted, available + kReadChunk));
    ssize_t got;
    do {
      got = recv(fd, data_.get() + end_, capacity_ - end_, 0);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
      return end_ == begin_ ? FrameError(ECONNRESET, "connection closed by peer")
                            : FrameError(EPROTO, "connection ended inside a frame");
    }
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return FrameError(ETIMEDOUT, "receive timed out");
      return FrameError(errno, "receive failed");
    }
    end_ += static_cast<size_t>(got);
  }
}

bool TqSetReceiveTimeout(int fd, int milliseconds) {
  timeval value{};
  if (milliseconds > 0) {
    value.tv_sec = milliseconds / 1000;
    value.tv_usec = (milliseconds % 1000) * 1000;
  }
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}
