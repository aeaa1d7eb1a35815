#include "platform/sessions/TqFrame.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/base/TqClock.h"

namespace {

// What a fresh reader allocates: a typical message fits.
constexpr size_t kInitialBytes = 4096;
// How much a blocking Read takes per wake-up.
constexpr size_t kReadBudget = 256u << 10;

CUxError FrameError(int errnoValue, const char* what) {
  return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errnoValue, "%s", what);
}

// Waits until |fd| is ready for |events| or |deadlineMs| passes. 0 when
// ready, ETIMEDOUT, or poll's errno.
int WaitReady(int fd, short events, int64_t deadlineMs) {
  for (;;) {
    int timeout = -1;
    if (deadlineMs > 0) {
      const int64_t left = deadlineMs - TqMonotonicMs();
      if (left <= 0) return ETIMEDOUT;
      timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd wait{fd, events, 0};
    const int ready = poll(&wait, 1, timeout);
    if (ready > 0) return 0;
    // poll waited all the time that was left (even should a test hold the
    // clock still).
    if (ready == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

size_t FrameLength(const char* head) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(head);
  return (size_t{bytes[0]} << 24) | (size_t{bytes[1]} << 16) | (size_t{bytes[2]} << 8) |
         size_t{bytes[3]};
}

}  // namespace

CUxError TqSendFrame(int fd, std::string& frame, int64_t deadlineMs, size_t* sent) {
  if (sent != nullptr) *sent = 0;
  if (frame.size() <= kFrameHeaderBytes || frame.size() - kFrameHeaderBytes > kMaxFrameBytes) {
    return FrameError(EMSGSIZE, "message does not fit in a frame");
  }
  const size_t length = frame.size() - kFrameHeaderBytes;
  frame[0] = static_cast<char>((length >> 24) & 0xFF);
  frame[1] = static_cast<char>((length >> 16) & 0xFF);
  frame[2] = static_cast<char>((length >> 8) & 0xFF);
  frame[3] = static_cast<char>(length & 0xFF);
  size_t done = 0;
  while (done < frame.size()) {
    const ssize_t put =
        send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put >= 0) {
      done += static_cast<size_t>(put);
      if (sent != nullptr) *sent = done;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FrameError(errno, "send failed");
    // The buffer is full: wait for the peer to read.
    const int waited = WaitReady(fd, POLLOUT, deadlineMs);
    if (waited == ETIMEDOUT) return FrameError(ETIMEDOUT, "send timed out");
    if (waited != 0) return FrameError(waited, "poll failed");
  }
  return CUxError::Success();
}

TqFrameReader::~TqFrameReader() { Release(); }

TqFrameReader::TqFrameReader(TqFrameReader&& other) noexcept { *this = std::move(other); }

TqFrameReader& TqFrameReader::operator=(TqFrameReader&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::move(other.data_);
    capacity_ = std::exchange(other.capacity_, 0);
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
    ended_ = std::exchange(other.ended_, false);
    endErrno_ = std::exchange(other.endErrno_, 0);
    refused_ = std::exchange(other.refused_, CUxError::Success());
    memory_ = std::move(other.memory_);
    uid_ = other.uid_;
    uidShare_ = other.uidShare_;
    charged_ = std::exchange(other.charged_, 0);
  }
  return *this;
}

void TqFrameReader::SetMemory(std::shared_ptr<TqFrameMemory> memory, uid_t uid,
                              size_t uidShareBytes) {
  if (memory_ && charged_ > 0) memory_->Give(uid_, charged_);
  charged_ = 0;
  memory_ = std::move(memory);
  uid_ = uid;
  uidShare_ = uidShareBytes;
  if (!Charge(capacity_)) ended_ = true;
}

bool TqFrameReader::Charge(size_t capacity) {
  const size_t cost = capacity > kFrameShrinkBytes ? capacity : 0;
  if (!memory_) return true;
  if (cost > charged_) {
    const TqFrameMemory::Taken taken = memory_->Take(uid_, uidShare_, cost - charged_);
    // What the refused frame's header announced.
    const size_t unread = end_ - begin_;
    const size_t frameBytes =
        unread >= kFrameHeaderBytes ? FrameLength(data_.get() + begin_) : capacity;
    if (taken == TqFrameMemory::Taken::kNoRoom) {
      refused_ = FXErrorUtil::ErrorErrNo(
          FX_CODE_LOCATION, ENOBUFS,
          "a message of %zu bytes does not fit in the memory for messages being received (%zu "
          "of %zu bytes held)",
          frameBytes, memory_->Held(), memory_->Limit());
      return false;
    }
    if (taken == TqFrameMemory::Taken::kUidAtShare) {
      refused_ = FXErrorUtil::ErrorErrNo(
          FX_CODE_LOCATION, ENOBUFS,
          "a message of %zu bytes does not fit in uid %u's share of the memory for messages "
          "being received (%zu of %zu bytes held)",
          frameBytes, static_cast<unsigned>(uid_), memory_->HeldBy(uid_), uidShare_);
      return false;
    }
  } else if (cost < charged_) {
    memory_->Give(uid_, charged_ - cost);
  }
  charged_ = cost;
  return true;
}

void TqFrameReader::Release() {
  data_.reset();
  capacity_ = 0;
  Charge(0);
}

bool TqFrameReader::InsideFrame() const {
  const size_t available = end_ - begin_;
  if (available == 0) return false;
  if (available < kFrameHeaderBytes) return true;
  return available < kFrameHeaderBytes + FrameLength(data_.get() + begin_);
}

bool TqFrameReader::Reserve(size_t bytes, size_t frame) {
  const size_t unread = end_ - begin_;
  if (begin_ > 0 && capacity_ - begin_ < bytes) {
    std::memmove(data_.get(), data_.get() + begin_, unread);
    begin_ = 0;
    end_ = unread;
  }
  if (capacity_ >= bytes) return true;
  size_t grown = std::max(capacity_, kInitialBytes);
  while (grown < bytes) grown *= 2;
  if (grown > kFrameShrinkBytes && frame != 0) {
    // A frame that fits in a small buffer gets one (what more was wanted
    // comes at the next turn); a large frame gets room for itself and no
    // more, since all of it may be counted against a limit.
    grown = frame <= kFrameShrinkBytes ? kFrameShrinkBytes : frame;
    if (capacity_ >= grown) return true;
  }
  if (!Charge(grown)) return false;
  std::unique_ptr<char[]> bigger;
  try {
    bigger.reset(new char[grown]);
  } catch (...) {
    Charge(capacity_);  // gives the room back
    throw;
  }
  if (unread > 0) std::memcpy(bigger.get(), data_.get() + begin_, unread);
  data_ = std::move(bigger);
  capacity_ = grown;
  begin_ = 0;
  end_ = unread;
  return true;
}

void TqFrameReader::ShrinkIfIdle() {
  if (begin_ != end_) return;
  begin_ = end_ = 0;
  if (capacity_ > kFrameShrinkBytes) Release();
}

CUxError TqFrameReader::ReadSome(int fd, size_t budget, bool* full) {
  CUxError error = CUxError::Success();
  bool stoppedFull = false;
  Fill(fd, budget, false, error, &stoppedFull);
  if (full != nullptr) *full = stoppedFull;
  return error;
}

ssize_t TqFrameReader::Fill(int fd, size_t budget, bool wait, CUxError& error, bool* full) {
  size_t taken = 0;
  while (!ended_ && taken < budget) {
    // Room for the rest of the frame that has begun, else for one more
    // chunk. The buffer grows only for a frame that does not fit: complete
    // frames are taken first, which makes room.
    const size_t unread = end_ - begin_;
    size_t needed = kInitialBytes;
    size_t frame = 0;  // the size of the frame that has begun, header included
    bool frameWaits = false;
    if (unread >= kFrameHeaderBytes) {
      const size_t length = FrameLength(data_.get() + begin_);
      if (length == 0 || length > kMaxFrameBytes) return -1;  // Next says so
      const size_t whole = kFrameHeaderBytes + length;
      frameWaits = unread >= whole;
      if (!frameWaits) {
        needed = std::max(needed, whole - unread);
        frame = whole;
      }
    }
    if (capacity_ - end_ < needed) {
      if (frameWaits && capacity_ - unread < needed) {
        if (full != nullptr) *full = true;
        break;
      }
      if (!Reserve(unread + needed, frame)) {
        ended_ = true;  // Next says why, after the frames before this one
        break;
      }
    }
    const size_t room = std::min(capacity_ - end_, budget - taken);
    if (room == 0) break;
    const ssize_t got = recv(fd, data_.get() + end_, room, wait && taken == 0 ? 0 : MSG_DONTWAIT);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
      taken += static_cast<size_t>(got);
      // A stream socket that gave less than was asked holds nothing more
      // just now: another receive would only say so.
      if (static_cast<size_t>(got) < room) break;
      continue;
    }
    if (got == 0) {
      ended_ = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    ended_ = true;
    endErrno_ = errno;
    error = FrameError(errno, "receive failed");
  }
  return ended_ ? -1 : static_cast<ssize_t>(taken);
}

CUxError TqFrameReader::Next(std::string& payload, bool& got) {
  got = false;
  const size_t available = end_ - begin_;
  if (available >= kFrameHeaderBytes) {
    const size_t length = FrameLength(data_.get() + begin_);
    if (length == 0 || length > kMaxFrameBytes) {
      return FrameError(EMSGSIZE, "frame length outside the limits");
    }
    if (available >= kFrameHeaderBytes + length) {
      payload.assign(data_.get() + begin_ + kFrameHeaderBytes, length);
      begin_ += kFrameHeaderBytes + length;
      got = true;
      ShrinkIfIdle();
      return CUxError::Success();
    }
  }
  if (!ended_) return CUxError::Success();
  if (refused_.IsError()) return refused_;
  if (endErrno_ != 0) return FrameError(endErrno_, "receive failed");
  return available == 0 ? FrameError(ECONNRESET, "connection closed by peer")
                        : FrameError(EPROTO, "connection ended inside a frame");
}

CUxError TqFrameReader::Read(int fd, std::string& payload, int64_t deadlineMs) {
  for (;;) {
    bool got = false;
    CUxError error = Next(payload, got);
    if (error.IsError() || got) return error;
    if (deadlineMs == 0) {
      // No deadline: wait in the receive itself rather than in poll first
      // (one call per wake-up). A non-blocking socket says EAGAIN at once
      // and waits in poll below.
      if (Fill(fd, kReadBudget, true, error, nullptr) != 0) {
        if (error.IsError()) return error;
        continue;
      }
    }
    const int waited = WaitReady(fd, POLLIN, deadlineMs);
    if (waited == ETIMEDOUT) return FrameError(ETIMEDOUT, "receive timed out");
    if (waited != 0) return FrameError(waited, "poll failed");
    error = ReadSome(fd, kReadBudget);
    if (error.IsError()) return error;
  }
}
