// Frames: how messages travel on the platform's Unix stream sockets.
//
//   +----------------------+---------------------------+
//   | length: 4 bytes, big | payload: |length| bytes   |
//   | endian, unsigned     | (one XML message)         |
//   +----------------------+---------------------------+
//
// Limits: 1 <= length <= kMaxFrameBytes (4 MiB, the size limit of an XML
// document). A length outside them is a protocol error, as is a connection
// that ends inside a frame; either way the connection is done for.
//
// Sockets stay blocking. Receives time out through SO_RCVTIMEO, so a message
// usually costs one recv(); sends try MSG_DONTWAIT first and wait in poll()
// only when the socket buffer is full, so they cost one send(). Writes use
// MSG_NOSIGNAL (no SIGPIPE) and both directions retry partial transfers and
// EINTR.
//
// Errors carry these errno numbers:
//   ECONNRESET  the peer closed the connection between frames
//   ETIMEDOUT   the time-out passed
//   EMSGSIZE    a length outside the limits
//   EPROTO      the connection ended inside a frame
//   other       the socket call's own errno
#ifndef TQPLATFORM_TQFRAME_H
#define TQPLATFORM_TQFRAME_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/CUxError.h"
#include "platform/base/TqExport.h"

constexpr size_t kFrameHeaderBytes = 4;
constexpr size_t kMaxFrameBytes = 4u << 20;

// Sends |frame|, whose first kFrameHeaderBytes are reserved for the header,
// which this fills in. Waits at most |timeoutMs| (0 or less: for ever) for
// room in the socket buffer.
TQ_EXPORT CUxError TqSendFrame(int fd, std::string& frame, int timeoutMs = 0);

// Reads frames from one socket. Bytes that arrive beyond one frame are kept
// for the next Read. One reader per socket.
class TQ_EXPORT TqFrameReader {
 public:
  // Reads the next frame's payload into |payload|.
  CUxError Read(int fd, std::string& payload);
  // Whether bytes of a next frame are already buffered.
  bool HasBuffered() const { return begin_ < end_; }

 private:
  bool Reserve(size_t bytes);  // room for |bytes| unread bytes in all

  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t begin_ = 0;  // first unread byte
  size_t end_ = 0;    // one past the last received byte
};

// Sets the socket's receive time-out; 0 or less waits for ever.
TQ_EXPORT bool TqSetReceiveTimeout(int fd, int milliseconds);

#endif  // TQPLATFORM_TQFRAME_H
