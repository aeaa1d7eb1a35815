// Sessions under stalls: a send or a receive that times out in the middle
// of a frame breaks its session, and nothing sent or read afterwards can
// put the stream out of step. And a session's end reaches its peer. One end
// is a CTqNetwork, the other a raw socket the test drives.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "HostTestSupport.h"
#include "TestServiceMessages.h"
#include "platform/base/TqFd.h"
#include "platform/messages/RKField.h"
#include "platform/messages/RKXmlCodec.h"
#include "platform/sessions/CTqNetwork.h"
#include "platform/sessions/TqFrame.h"

namespace {

// |message| as it travels: header and payload.
std::string Frame(const RKMessageBase& message) {
  std::string frame(kFrameHeaderBytes, '\0');
  RKXmlCodec::Encode(message, frame);
  const size_t length = frame.size() - kFrameHeaderBytes;
  for (size_t i = 0; i < kFrameHeaderBytes; ++i) {
    frame[i] = static_cast<char>((length >> (8 * (kFrameHeaderBytes - 1 - i))) & 0xFF);
  }
  return frame;
}

long long SeqOf(const std::string& payload) {
  std::unique_ptr<RKMessageBase> decoded;
  if (RKXmlCodec::Decode(payload, decoded).IsError()) return -1;
  return RKGetInt64(*decoded, vsctest::kEchoSeq);
}

class SessionFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    session_.Adopt(TqFd(pair[0]));
    peer_.reset(pair[1]);
  }

  // Everything the peer's side holds now, read without waiting.
  std::string Drain() {
    std::string bytes;
    char chunk[65536];
    for (;;) {
      const ssize_t got = recv(peer_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (got <= 0) break;
      bytes.append(chunk, static_cast<size_t>(got));
    }
    return bytes;
  }

  // Fills the session's socket buffer until not one more byte fits; how
  // many bytes that took.
  size_t FillSendBuffer() {
    size_t filled = 0;
    const std::string chunk(65536, 'f');
    for (size_t size : {chunk.size(), size_t{1}}) {
      for (;;) {
        const ssize_t put = send(session_.fd(), chunk.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put <= 0) break;
        filled += static_cast<size_t>(put);
      }
    }
    return filled;
  }

  // Sends |message| with |timeoutSeconds|; the error's errno (0: sent).
  int Send(long long seq, const std::string& text, int timeoutSeconds, bool& lost) {
    RKMessageBase message = vsctest::EchoMessage(seq, text);
    return session_.SendXMLMessage(message, 0, timeoutSeconds, lost).ErrNo();
  }

  CTqNetwork session_;
  TqFd peer_;
};

TEST_F(SessionFaultTest, PartialSendThenTimeOutBreaksTheSessionAndNothingLaterIsLost) {
  bool lost = true;
  ASSERT_EQ(Send(1, "before", 1, lost), 0);
  EXPECT_FALSE(lost);
  // The peer never reads: a message larger than the socket buffer leaves
  // half sent when its second is up.
  const std::string big(2u << 20, 'b');
  EXPECT_EQ(Send(2, big, 1, lost), ETIMEDOUT);
  EXPECT_TRUE(lost);
  EXPECT_EQ(session_.state(), CTqNetwork::State::kBroken);
  EXPECT_EQ(session_.BrokenErrno(), ETIMEDOUT);
  EXPECT_FALSE(session_.IsAttached());

  // From now on every operation fails at once and says why (a send that
  // tried would wait on the full buffer and time out).
  RKMessageBase later = vsctest::EchoMessage(3, "after");
  CUxError error = session_.SendXMLMessage(later, 0, 1, lost);
  EXPECT_EQ(error.ErrNo(), EPIPE);
  EXPECT_NE(error.AsString().find("send timed out"), std::string::npos) << error.AsString();
  EXPECT_TRUE(lost);
  RKMessageBase* received = nullptr;
  error = session_.ReceiveXMLMessage(nullptr, received, nullptr, 0, 1, lost);
  EXPECT_EQ(error.ErrNo(), EPIPE);
  EXPECT_EQ(received, nullptr);

  // The peer finds the message sent before intact, then a prefix of the big
  // one, and nothing after it: no half frame is ever followed by a new one.
  const std::string stream = Drain();
  const std::string first = Frame(vsctest::EchoMessage(1, "before"));
  const std::string second = Frame(vsctest::EchoMessage(2, big));
  ASSERT_GT(stream.size(), first.size());
  ASSERT_EQ(stream.compare(0, first.size(), first), 0);
  EXPECT_EQ(SeqOf(first.substr(kFrameHeaderBytes)), 1);
  const std::string rest = stream.substr(first.size());
  EXPECT_LT(rest.size(), second.size());
  EXPECT_EQ(rest, second.substr(0, rest.size()));
}

TEST_F(SessionFaultTest, SendThatTimesOutBeforeAnyByteLeftKeepsTheSessionInStep) {
  const size_t filled = FillSendBuffer();
  ASSERT_GT(filled, 0u);
  bool lost = true;
  EXPECT_EQ(Send(1, "waits", 1, lost), ETIMEDOUT);
  // Not one byte of it went out: the peer saw nothing and the session
  // stays usable.
  EXPECT_FALSE(lost);
  EXPECT_EQ(session_.state(), CTqNetwork::State::kOpen);

  std::string stream;
  std::thread reader([&] {
    while (stream.size() < filled + kFrameHeaderBytes + 1) {
      char chunk[65536];
      const ssize_t got = recv(peer_.get(), chunk, sizeof chunk, 0);
      if (got <= 0) return;
      stream.append(chunk, static_cast<size_t>(got));
      // Read until the frame's length is known, then to its end.
      if (stream.size() >= filled + kFrameHeaderBytes) {
        const auto* head = reinterpret_cast<const unsigned char*>(stream.data() + filled);
        const size_t length = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) |
                              (size_t{head[2]} << 8) | size_t{head[3]};
        if (stream.size() >= filled + kFrameHeaderBytes + length) return;
      }
    }
  });
  EXPECT_EQ(Send(2, "next", 10, lost), 0);
  reader.join();
  const std::string frame = Frame(vsctest::EchoMessage(2, "next"));
  ASSERT_EQ(stream.size(), filled + frame.size());
  EXPECT_EQ(stream.substr(filled), frame);
}

TEST_F(SessionFaultTest, AnAnsweringSessionBreaksOnASendOfWhichNothingLeft) {
  // The peer waits for this answer: were the session kept, the next answer
  // would be taken for it.
  session_.SetBreakOnFailedSend(true);
  ASSERT_GT(FillSendBuffer(), 0u);
  bool lost = false;
  EXPECT_EQ(Send(1, "waits", 1, lost), ETIMEDOUT);
  EXPECT_TRUE(lost);
  EXPECT_EQ(session_.state(), CTqNetwork::State::kBroken);
  EXPECT_EQ(session_.BrokenErrno(), ETIMEDOUT);
  // Later answers fail at once rather than wait out a time-out each.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(2, "next", 10, lost), EPIPE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(SessionFaultTest, LateAnswerAfterAReceiveTimeOutIsNeverTakenForTheNextRequests) {
  struct Case {
    const char* name;
    size_t arrivedInTime;  // bytes of the answer that came before the time-out
  } cases[] = {
      {"nothing of the answer came in time", 0},
      {"part of its header came in time", 2},
      {"half of it came in time", 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    bool lost = true;
    ASSERT_EQ(Send(1, "question one", 5, lost), 0);
    TqFrameReader peerReader;
    std::string request;
    ASSERT_FALSE(peerReader.Read(peer_.get(), request).IsError());
    ASSERT_EQ(SeqOf(request), 1);
    const std::string answer = Frame(vsctest::EchoMessage(1, "answer one"));
    ASSERT_GT(answer.size(), c.arrivedInTime);
    ASSERT_EQ(write(peer_.get(), answer.data(), c.arrivedInTime),
              static_cast<ssize_t>(c.arrivedInTime));

    RKMessageBase* received = nullptr;
    CUxError error = session_.ReceiveXMLMessage(nullptr, received, nullptr, 0, 1, lost);
    EXPECT_EQ(error.ErrNo(), ETIMEDOUT);
    EXPECT_EQ(received, nullptr);
    EXPECT_TRUE(lost);
    EXPECT_EQ(session_.state(), CTqNetwork::State::kBroken);

    // The answer comes late, in full, and an answer to the next question
    // right after it: neither is ever read from this session.
    const std::string rest =
        answer.substr(c.arrivedInTime) + Frame(vsctest::EchoMessage(2, "answer two"));
    ASSERT_EQ(write(peer_.get(), rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    RKMessageBase next = vsctest::EchoMessage(2, "question two");
    error = session_.SendXMLMessage(next, 0, 5, lost);
    EXPECT_EQ(error.ErrNo(), EPIPE);
    EXPECT_NE(error.AsString().find("receive timed out"), std::string::npos) << error.AsString();
    error = session_.ReceiveXMLMessage(nullptr, received, nullptr, 0, 1, lost);
    EXPECT_EQ(error.ErrNo(), EPIPE);
    EXPECT_EQ(received, nullptr);
    std::vector<std::string> frames;
    EXPECT_EQ(session_.ReadAvailable(frames, 1 << 20).ErrNo(), EPIPE);
    EXPECT_TRUE(frames.empty());
    std::string payload;
    EXPECT_EQ(session_.ReceiveFrame(payload, 1).ErrNo(), EPIPE);
    // The second question never left.
    EXPECT_TRUE(Drain().empty());
  }
}

// A destroyed session closes its descriptor; where a forked child holds a
// copy, the close alone would leave the connection open, so the session is
// shut down for every holder first. The child may have forked after the
// adoption or before it, while the descriptor already existed (another
// thread forks while this one connects).
TEST(SessionEndTest, ThePeerSeesTheEndOfADestroyedSessionWhileAForkedChildHoldsItOrNot) {
  enum class Fork { kNone, kAfterAdopt, kBeforeAdopt };
  const struct {
    Fork fork;
    const char* what;
  } cases[] = {
      {Fork::kNone, "no other process holds it"},
      {Fork::kAfterAdopt, "a child forked after the adoption holds it"},
      {Fork::kBeforeAdopt, "a child forked between the socket's making and its adoption holds it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t forkMark = CTqNetwork::ForkMark();
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    TqFd peer(pair[1]);
    TqFd local(pair[0]);
    // The child holds its copies until the test lets it go (or dies: its
    // read then ends too).
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    TqFd holdRead(hold[0]);
    TqFd holdWrite(hold[1]);
    auto forkHolder = [&] {
      const pid_t child = fork();
      if (child == 0) {
        close(pair[1]);
        close(hold[1]);
        char byte;
        (void)!read(hold[0], &byte, 1);
        _exit(0);
      }
      return child;
    };
    pid_t child = -1;
    if (c.fork == Fork::kBeforeAdopt) child = forkHolder();
    auto session = std::make_unique<CTqNetwork>();
    session->Adopt(std::move(local), forkMark);
    if (c.fork == Fork::kAfterAdopt) child = forkHolder();
    if (c.fork != Fork::kNone) {
      ASSERT_GT(child, 0);
    }
    holdRead.reset();
    session.reset();
    EXPECT_TRUE(vsctest::ClosedByPeer(peer.get(), 5000));
    holdWrite.reset();
    if (child > 0) waitpid(child, nullptr, 0);
  }
}

}  // namespace
