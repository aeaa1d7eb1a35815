#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/TqClock.h"
#include "platform/base/TqFd.h"
#include "platform/sessions/TqFrame.h"
#include "platform/sessions/TqFrameMemory.h"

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

// Readers that share one TqFrameMemory, each on a socket pair of its own.
class FrameMemoryTest : public ::testing::Test {
 protected:
  static constexpr size_t kLarge = 100u << 10;  // a frame that needs memory
  static constexpr size_t kWhole = kFrameHeaderBytes + kLarge;

  struct Peer {
    TqFd reader;
    TqFd writer;
    TqFrameReader frames;
  };
  // A reader of |uid| that may hold |share| bytes.
  Peer& Add(uid_t uid, size_t share) {
    peers_.push_back(std::make_unique<Peer>());
    Peer& peer = *peers_.back();
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    peer.reader.reset(pair[0]);
    peer.writer.reset(pair[1]);
    peer.frames.SetMemory(memory_, uid, share);
    return peer;
  }
  static void Write(Peer& peer, const std::string& bytes) {
    ASSERT_EQ(write(peer.writer.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  static std::string Header(uint32_t length) {
    return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8), static_cast<char>(length)};
  }
  // Reads what is there, as an event loop does; the payloads of the
  // complete frames, and the error that ended the stream, if any.
  static std::vector<std::string> Take(Peer& peer, int* error) {
    std::vector<std::string> taken;
    *error = 0;
    for (bool more = true; more && *error == 0;) {
      bool full = false;
      *error = peer.frames.ReadSome(peer.reader.get(), 1 << 20, &full).ErrNo();
      const size_t before = taken.size();
      for (bool got = true; got && *error == 0;) {
        std::string payload;
        *error = peer.frames.Next(payload, got).ErrNo();
        if (got) taken.push_back(std::move(payload));
      }
      more = full || taken.size() > before;
    }
    return taken;
  }

  static constexpr size_t kLimit = 2 * kWhole + kWhole / 2;
  std::shared_ptr<TqFrameMemory> memory_ = std::make_shared<TqFrameMemory>(kLimit);
  std::vector<std::unique_ptr<Peer>> peers_;
};

TEST_F(FrameMemoryTest, ALargeFrameTakesItsRoomWhenItBeginsAndGivesItBackWhenTaken) {
  Peer& peer = Add(1000, kLimit);
  int error = 0;
  // Small frames, up to the size of a small buffer, take nothing.
  Write(peer,
        Header(100) + std::string(100, 's') + Header(60u << 10) + std::string(60u << 10, 'm'));
  EXPECT_EQ(Take(peer, &error).size(), 2u);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(memory_->Held(), 0u);
  // The room for a large frame is what its header announced, made as soon
  // as more of it comes: the peer could send the rest at any time.
  Write(peer, Header(kLarge) + "a");
  EXPECT_TRUE(Take(peer, &error).empty());
  Write(peer, "bc");
  EXPECT_TRUE(Take(peer, &error).empty());
  EXPECT_EQ(memory_->Held(), kWhole);
  EXPECT_EQ(memory_->HeldBy(1000), kWhole);
  EXPECT_EQ(peer.frames.Capacity(), kWhole);  // no more than that
  Write(peer, std::string(kLarge - 3, 'l'));
  const std::vector<std::string> taken = Take(peer, &error);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], "abc" + std::string(kLarge - 3, 'l'));
  EXPECT_EQ(memory_->Held(), 0u);
  EXPECT_LE(peer.frames.Capacity(), kFrameShrinkBytes);

  // A reader moved or destroyed inside a frame gives its room back too.
  Write(peer, Header(kLarge) + "x");
  Take(peer, &error);
  Write(peer, "y");
  Take(peer, &error);
  EXPECT_EQ(memory_->Held(), kWhole);
  TqFrameReader moved = std::move(peer.frames);
  EXPECT_EQ(memory_->Held(), kWhole);
  moved = TqFrameReader();
  EXPECT_EQ(memory_->Held(), 0u);
}

TEST_F(FrameMemoryTest, AFrameThatDoesNotFitIsRefusedAfterTheFramesBeforeItAndSmallOnesGoOn) {
  // Room for two large frames and a half; uid 1001 may hold half of it.
  Peer& first = Add(1000, kLimit);
  Peer& member = Add(1001, kLimit / 2);
  Peer& memberAgain = Add(1001, kLimit / 2);
  Peer& second = Add(1000, kLimit);
  Peer& third = Add(1000, kLimit);
  int error = 0;
  for (Peer* peer : {&first, &member}) {
    Write(*peer, Header(kLarge) + "a");
    Take(*peer, &error);
    Write(*peer, "b");
    Take(*peer, &error);
  }
  EXPECT_EQ(memory_->Held(), 2 * kWhole);

  struct Case {
    const char* name;
    Peer* peer;
    const char* says;
  } cases[] = {
      {"past its user's share", &memberAgain, "uid 1001's share"},
      {"past the limit", &second, "does not fit in the memory for messages being received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(*c.peer, Header(5) + "hello" + Header(kLarge) + "c");
    std::vector<std::string> taken = Take(*c.peer, &error);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], "hello");
    EXPECT_EQ(error, ENOBUFS);
    std::string payload;
    bool got = true;
    const CUxError refused = c.peer->frames.Next(payload, got);
    EXPECT_FALSE(got);
    EXPECT_NE(refused.Message().find(c.says), std::string::npos) << refused.Message();
    EXPECT_EQ(memory_->Held(), 2 * kWhole);
  }
  // Small frames still flow at the limit, and a large one fits again once
  // a frame that held the room was taken.
  Write(third, Header(60u << 10) + std::string(60u << 10, 's'));
  EXPECT_EQ(Take(third, &error).size(), 1u);
  EXPECT_EQ(error, 0);
  Write(first, std::string(kLarge - 2, 'a'));
  EXPECT_EQ(Take(first, &error).size(), 1u);
  Write(third, Header(kLarge) + std::string(kLarge, 't'));
  EXPECT_EQ(Take(third, &error).size(), 1u);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(memory_->Held(), kWhole);  // the member's frame, still arriving
  peers_.clear();
  EXPECT_EQ(memory_->Held(), 0u);
}
