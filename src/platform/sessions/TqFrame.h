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
// Every wait is bounded by a deadline for the whole frame (absolute, in
// TqMonotonicMs() milliseconds; 0 means none), not per system call: a peer
// that trickles one byte at a time cannot stretch it. Sockets may be
// blocking or not: every transfer uses MSG_DONTWAIT and waits in poll().
// Writes use MSG_NOSIGNAL (no SIGPIPE) and both directions retry partial
// transfers and EINTR.
//
// Buffers: a reader starts small and grows to the frame it reads, up to
// kFrameShrinkBytes; a larger frame gets a buffer of its own size, made at
// once when more of it comes than the small buffer holds, and given back
// once the frame was taken, so an idle connection holds little. Readers
// that share a TqFrameMemory take that room from it first, and refuse the
// frame when it does not fit.
//
// Errors carry these errno numbers:
//   ECONNRESET  the peer closed the connection between frames
//   ETIMEDOUT   the deadline passed
//   EMSGSIZE    a length outside the limits
//   EPROTO      the connection ended inside a frame
//   ENOBUFS     the frame does not fit in the memory the reader shares
//   other       the socket call's own errno
#ifndef TQPLATFORM_TQFRAME_H
#define TQPLATFORM_TQFRAME_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/CUxError.h"
#include "platform/base/TqExport.h"
#include "platform/sessions/TqFrameMemory.h"

constexpr size_t kFrameHeaderBytes = 4;
constexpr size_t kMaxFrameBytes = 4u << 20;
// Buffers above this size are given back once they are not needed.
constexpr size_t kFrameShrinkBytes = 64u << 10;

// Sends |frame|, whose first kFrameHeaderBytes are reserved for the header,
// which this fills in. Waits for room in the socket buffer until
// |deadlineMs| (0: no deadline). |sent| (optional) receives how many bytes
// went out, so a caller can tell a frame that left half-sent.
TQ_EXPORT CUxError TqSendFrame(int fd, std::string& frame, int64_t deadlineMs = 0,
                               size_t* sent = nullptr);

// Reads frames from one socket, blocking (Read) or as data comes (ReadSome
// and Next, for event loops). Bytes that arrive beyond one frame are kept
// for the next frame. One reader per socket; not thread-safe.
class TQ_EXPORT TqFrameReader {
 public:
  TqFrameReader() = default;
  ~TqFrameReader();
  TqFrameReader(TqFrameReader&& other) noexcept;
  TqFrameReader& operator=(TqFrameReader&& other) noexcept;

  // Makes the room for frames larger than kFrameShrinkBytes come from
  // |memory|, on behalf of |uid|, which may hold at most |uidShareBytes| of
  // it; null: from nowhere, unbounded. A frame that does not fit ends the
  // stream with ENOBUFS once the frames before it are taken. Meant for a
  // fresh reader; room it holds already moves over (or, should it not fit,
  // the frame it is for is refused).
  void SetMemory(std::shared_ptr<TqFrameMemory> memory, uid_t uid, size_t uidShareBytes);

  // Reads the next frame's payload into |payload|, waiting until
  // |deadlineMs| (0: for ever) for the whole frame.
  CUxError Read(int fd, std::string& payload, int64_t deadlineMs = 0);

  // Takes what the socket holds now, at most about |budget| bytes, without
  // waiting. Success also when nothing was there; the end of the stream is
  // remembered and reported by Next once the frames before it are taken.
  // |full| (optional) is set when it stopped because the buffer is full of
  // complete frames: Next makes room, and the socket may hold more.
  CUxError ReadSome(int fd, size_t budget, bool* full = nullptr);
  // Moves the next complete frame into |payload| and sets |got|. |got|
  // false: no complete frame is buffered yet. An error: a bad length, or
  // the stream ended (ECONNRESET between frames, EPROTO inside one).
  CUxError Next(std::string& payload, bool& got);

  // Whether bytes are buffered: of a next frame, complete or not.
  bool HasBuffered() const { return begin_ < end_; }
  // Whether an unfinished frame has begun (some of its bytes are here).
  bool InsideFrame() const;
  size_t Capacity() const { return capacity_; }

 private:
  // Room for |bytes| unread bytes in all, or for the frame that has begun
  // (|frame| bytes, header included; 0: none has) when that is less.
  // False when the room could not be taken from the memory the reader
  // shares (nothing changed then).
  bool Reserve(size_t bytes, size_t frame);
  // Makes what the reader holds of its memory match a buffer of |capacity|
  // bytes (no cost up to kFrameShrinkBytes). False when more was needed and
  // could not be taken; the refusal is then kept for Next.
  bool Charge(size_t capacity);
  // ReadSome's work; with |wait| the first receive blocks (on a blocking
  // socket). Returns how many bytes came, or -1 when Next has something
  // to say (the stream ended, or a bad length); a failure also sets |error|.
  ssize_t Fill(int fd, size_t budget, bool wait, CUxError& error, bool* full);
  // A buffer larger than kFrameShrinkBytes, made for one frame alone, goes
  // back once that frame was taken.
  void ShrinkIfIdle();
  void Release();  // gives the buffer back

  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t begin_ = 0;  // first unread byte
  size_t end_ = 0;    // one past the last received byte
  bool ended_ = false;
  int endErrno_ = 0;  // when the stream failed (not just ended)
  CUxError refused_;  // the frame that did not fit in memory_, for Next

  std::shared_ptr<TqFrameMemory> memory_;
  uid_t uid_ = 0;
  size_t uidShare_ = 0;
  size_t charged_ = 0;  // what this reader holds of memory_
};

#endif  // TQPLATFORM_TQFRAME_H
