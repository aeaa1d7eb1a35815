/*
 * Runs TqFrameReader and TqSendFrame over a real socket pair, with a frame being a four-byte
 * length, highest byte first, and then that many payload bytes. Most tests put raw bytes into one
 * end, so that they choose where writes begin and end, and check what the reader makes of them.
 * Read waits for one whole frame, up to a deadline if one is given; ReadSome and Next split this
 * into filling the buffer and taking frames out. The reader keeps unread bytes between calls, so
 * the order of reads within a test matters.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/base/TqClock.h"
#include "platform/base/TqFd.h"
#include "platform/sessions/TqFrame.h"

namespace {

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    reader_.reset(pair[0]);
    writer_.reset(pair[1]);
  }
  // A short write counts as a failure. The socket blocks, so data that may exceed its buffer has
  // to be written from a second thread while the test reads.
  void Write(const std::string& bytes) {
    ASSERT_EQ(write(writer_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The casts keep the low eight bits of each shift: 300000 is 0x000493E0 and becomes the bytes 00
  // 04 93 E0.
  static std::string Header(uint32_t length) {
    return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8), static_cast<char>(length)};
  }
  int ReadErrno() {
    std::string payload;
    return frames_.Read(reader_.get(), payload).ErrNo();
  }

  TqFd reader_;
  TqFd writer_;
  TqFrameReader frames_;
};

TEST_F(FrameTest, ReassemblesSplitFramesAndSplitsJoinedOnes) {
  const std::string big(300000, 'x');  // larger than one read chunk
  std::thread slow([&] {
    const std::string frame = Header(5) + "hello" + Header(big.size()) + big;
    for (size_t i = 0; i < frame.size();) {
      // The first ten bytes go one by one: header, "hello" and the first byte of the second
      // header, which is thus split. The other 300003 bytes follow in four pieces of 65000 and one
      // of 40003.
      const size_t piece = std::min<size_t>(i < 10 ? 1 : 65000, frame.size() - i);
      Write(frame.substr(i, piece));
      i += piece;
    }
  });
  std::string payload;
  ASSERT_FALSE(frames_.Read(reader_.get(), payload).IsError());
  EXPECT_EQ(payload, "hello");
  ASSERT_FALSE(frames_.Read(reader_.get(), payload).IsError());
  EXPECT_EQ(payload, big);
  slow.join();

  Write(Header(1) + "a" + Header(2) + "bc");
  ASSERT_FALSE(frames_.Read(reader_.get(), payload).IsError());
  EXPECT_EQ(payload, "a");
  // Both frames came in one write, so reading "a" also took in the second one, which must be kept
  // for the next call.
  EXPECT_TRUE(frames_.HasBuffered());
  ASSERT_FALSE(frames_.Read(reader_.get(), payload).IsError());
  EXPECT_EQ(payload, "bc");
}

TEST_F(FrameTest, SendFillsTheHeader) {
  std::string frame(kFrameHeaderBytes, '\0');
  frame += "payload";
  ASSERT_FALSE(TqSendFrame(writer_.get(), frame).IsError());
  std::string payload;
  ASSERT_FALSE(frames_.Read(reader_.get(), payload).IsError());
  EXPECT_EQ(payload, "payload");
  // A header with nothing after it would announce length zero, which the sender refuses with the
  // same error the reader gives.
  std::string empty(kFrameHeaderBytes, '\0');
  EXPECT_EQ(TqSendFrame(writer_.get(), empty).ErrNo(), EMSGSIZE);
}

TEST_F(FrameTest, ProtocolErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    bool closeAfter;
    int expected;
  } cases[] = {
      {"zero length", Header(0), false, EMSGSIZE},
      {"oversized length", Header(kMaxFrameBytes + 1), false, EMSGSIZE},
      {"largest length", Header(0xFFFFFFFFu), false, EMSGSIZE},
      {"ends inside the header", std::string(2, '\0'), true, EPROTO},
      {"ends inside the payload", Header(10) + "abc", true, EPROTO},
      {"closed between frames", "", true, ECONNRESET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair and a new reader for each case, as an error leaves the old stream at no known
    // frame boundary.
    SetUp();
    frames_ = TqFrameReader();
    Write(c.bytes);
    // The length cases keep the writer open: they must fail on the header alone, without waiting
    // for a payload or the end of the stream.
    if (c.closeAfter) writer_.reset();
    EXPECT_EQ(ReadErrno(), c.expected);
  }
}

TEST_F(FrameTest, TimesOutAndSurvivesAGonePeer) {
  std::string payload;
  // The deadline is a point on the monotonic clock, not a duration.
  EXPECT_EQ(frames_.Read(reader_.get(), payload, TqMonotonicMs() + 50).ErrNo(), ETIMEDOUT);
  reader_.reset();
  std::string frame(kFrameHeaderBytes, '\0');
  frame += "x";
  // No SIGPIPE: the process lives and gets an error.
  EXPECT_EQ(TqSendFrame(writer_.get(), frame).ErrNo(), EPIPE);
}

TEST_F(FrameTest, TheDeadlineBoundsTheWholeFrameNotEachByte) {
  // One byte every 20 ms keeps every recv() short; the frame still misses
  // its 300 ms deadline.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string frame = Header(100) + std::string(100, 'y');
    for (size_t i = 0; i < frame.size() && !stop; ++i) {
      Write(frame.substr(i, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::string payload;
  const int64_t start = TqMonotonicMs();
  EXPECT_EQ(frames_.Read(reader_.get(), payload, start + 300).ErrNo(), ETIMEDOUT);
  // The 104 bytes take at least 2080 ms to send, so a reader that waited for the whole frame would
  // miss this bound.
  EXPECT_LT(TqMonotonicMs() - start, 1500);
  EXPECT_TRUE(frames_.InsideFrame());
  stop = true;
  trickle.join();
}

TEST_F(FrameTest, ReadsAsDataComesAndGivesLargeBuffersBack) {
  // Event-loop use: take what is there, hand out complete frames only.
  std::string payload;
  bool got = true;
  Write(Header(3) + "ab");
  ASSERT_FALSE(frames_.ReadSome(reader_.get(), 1 << 20).IsError());
  ASSERT_FALSE(frames_.Next(payload, got).IsError());
  EXPECT_FALSE(got);
  EXPECT_TRUE(frames_.InsideFrame());
  Write("c" + Header(1) + "d");
  ASSERT_FALSE(frames_.ReadSome(reader_.get(), 1 << 20).IsError());
  ASSERT_FALSE(frames_.Next(payload, got).IsError());
  ASSERT_TRUE(got);
  EXPECT_EQ(payload, "abc");
  ASSERT_FALSE(frames_.Next(payload, got).IsError());
  ASSERT_TRUE(got);
  EXPECT_EQ(payload, "d");
  // The end of the stream comes after the frames before it.
  const std::string big(1u << 20, 'z');
  // The writer closes its end right after the megabyte, so the end of the stream is already
  // waiting when the reads below go on.
  std::thread writer([&] {
    Write(Header(big.size()) + big);
    writer_.reset();
  });
  std::string large;
  ASSERT_FALSE(frames_.Read(reader_.get(), large).IsError());
  writer.join();
  EXPECT_EQ(large, big);
  EXPECT_LE(frames_.Capacity(), kFrameShrinkBytes);  // the megabyte went back
  // Reaching the end is no error for ReadSome; Next reports it once no complete frame is left.
  ASSERT_FALSE(frames_.ReadSome(reader_.get(), 1 << 20).IsError());
  EXPECT_EQ(frames_.Next(payload, got).ErrNo(), ECONNRESET);
}

TEST_F(FrameTest, ManySmallFramesKeepTheBufferSmall) {
  // 60 KiB of 100-byte frames: the reader stops when its buffer is full of
  // complete ones rather than grow, and goes on once they are taken.
  std::string stream;
  for (int i = 0; i < 600; ++i)
    stream += Header(96) + std::string(96, static_cast<char>('a' + i % 26));
  Write(stream);
  size_t frames = 0;
  // Another round is needed only when ReadSome stopped because of a full buffer; otherwise the
  // stream has been drained.
  for (bool full = true; full;) {
    full = false;
    ASSERT_FALSE(frames_.ReadSome(reader_.get(), 1 << 20, &full).IsError());
    EXPECT_LE(frames_.Capacity(), 8192u);
    std::string payload;
    for (bool got = true; got;) {
      ASSERT_FALSE(frames_.Next(payload, got).IsError());
      if (!got) break;
      // The letter follows the frame's index, 26 giving 'a' again, so a lost or swapped frame
      // shows up here.
      EXPECT_EQ(payload, std::string(96, static_cast<char>('a' + frames % 26)));
      ++frames;
    }
  }
  EXPECT_EQ(frames, 600u);
}

}  // namespace
