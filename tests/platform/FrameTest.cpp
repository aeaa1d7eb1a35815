#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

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
  void Write(const std::string& bytes) {
    ASSERT_EQ(write(writer_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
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
    SetUp();
    frames_ = TqFrameReader();
    Write(c.bytes);
    if (c.closeAfter) writer_.reset();
    EXPECT_EQ(ReadErrno(), c.expected);
  }
}

TEST_F(FrameTest, TimesOutAndSurvivesAGonePeer) {
  ASSERT_TRUE(TqSetReceiveTimeout(reader_.get(), 50));
  EXPECT_EQ(ReadErrno(), ETIMEDOUT);
  reader_.reset();
  std::string frame(kFrameHeaderBytes, '\0');
  frame += "x";
  // No SIGPIPE: the process lives and gets an error.
  EXPECT_EQ(TqSendFrame(writer_.get(), frame).ErrNo(), EPIPE);
}

}  // namespace
