// The real ods-host under stalls and shortages: peers that trickle or stop
// in the middle of a frame, large frames followed by idleness, a host whose
// threads cannot be made. Every wait is bounded; the host is the test's own.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HostTestSupport.h"
#include "TestServiceMessages.h"
#include "TestUsers.h"
#include "platform/messages/RKField.h"
#include "platform/messages/RKXmlCodec.h"
#include "platform/sessions/RKSessionMessages.h"
#include "platform/sessions/TqSocket.h"

namespace {

using vsctest::ConnectService;
using vsctest::WaitFor;

// Sends |seq| and reads the echo; the echoed number, or -1.
long long RoundTrip(CTqNetwork& session, long long seq, const std::string& text = "") {
  RKMessageBase request = vsctest::EchoMessage(seq, text);
  bool lost = false;
  if (session.SendXMLMessage(request, 0, 30, lost).IsError()) return -1;
  RKMessageBase* reply = nullptr;
  if (session.ReceiveXMLMessage(nullptr, reply, nullptr, 0, 30, lost).IsError()) return -1;
  std::unique_ptr<RKMessageBase> owned(reply);
  if (!text.empty() && RKGetString(*owned, vsctest::kEchoText).size() != text.size()) return -2;
  return RKGetInt64(*owned, vsctest::kEchoSeq);
}

// A launch request for the test service as it travels: header and payload.
std::string LaunchFrame() {
  RKSession::LaunchOnDemandServiceReq request;
  RKSetString(request, RKSession::LaunchOnDemandServiceReq::kServiceName, "TESTSVC");
  RKSetString(request, RKSession::LaunchOnDemandServiceReq::kClientHostName, "test-host");
  std::string frame(kFrameHeaderBytes, '\0');
  RKXmlCodec::Encode(request, frame);
  const size_t length = frame.size() - kFrameHeaderBytes;
  frame[0] = static_cast<char>(length >> 24);
  frame[1] = static_cast<char>(length >> 16);
  frame[2] = static_cast<char>(length >> 8);
  frame[3] = static_cast<char>(length);
  return frame;
}

// A field of /proc/PID/status in kB, or -1.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

size_t CountEntries(const std::string& folder) {
  size_t count = 0;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

size_t Threads(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/task"); }

size_t CountInLog(const std::string& log, const std::string& text) {
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

TEST(HostStallTest, ATricklingControlFrameIsClosedAtItsDeadlineWhileOthersAreServed) {
  vsctest::HostRoot root("[Host]\nnControlDeadlineSecs = 1\n");
  TQOnDemandSvcClient client;
  CTqNetwork good;
  ASSERT_FALSE(ConnectService("TESTSVC", client, good).IsError());
  ASSERT_EQ(RoundTrip(good, 1), 1);

  // One byte every 100 ms: each byte comes well within any per-read
  // time-out, the frame never within its deadline.
  TqFd trickler;
  ASSERT_FALSE(TqSocket::Connect(TQOnDemandSvcClient::HostSocketPath(), trickler).IsError());
  const std::string frame = LaunchFrame();
  std::atomic<bool> cut{false};
  std::atomic<size_t> sent{0};
  std::thread trickle([&] {
    for (size_t i = 0; i < frame.size(); ++i) {
      if (send(trickler.get(), frame.data() + i, 1, MSG_NOSIGNAL) != 1) {
        cut = true;
        return;
      }
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Meanwhile the host serves everybody else.
  long long served = 0;
  bool failed = false;
  const auto start = std::chrono::steady_clock::now();
  while (!cut && !failed && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    failed = RoundTrip(good, 100 + served) != 100 + served;
    ++served;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const bool closedByHost = cut;
  shutdown(trickler.get(), SHUT_RDWR);  // ends the trickle should the host not have
  trickle.join();
  EXPECT_FALSE(failed) << "round trip " << served << " failed";
  EXPECT_TRUE(closedByHost) << "the trickling connection was not closed";
  EXPECT_LT(sent.load(), frame.size());
  EXPECT_GT(served, 5);
  EXPECT_TRUE(root.WaitForLog("no complete request within 1 s", 5000));
  EXPECT_EQ(CountInLog(root.Log(), "no complete request within 1 s"), 1u) << root.Log();
  EXPECT_EQ(root.CountEvents("submit"), 1u);  // the trickled launch never ran
  EXPECT_EQ(RoundTrip(good, 2), 2);
}

TEST(HostStallTest, AStalledAttachedFrameIsClosedAnIdleSessionIsNot) {
  vsctest::HostRoot root("[Host]\nnFrameDeadlineSecs = 1\n");
  TQOnDemandSvcClient idleClient, stalledClient;
  CTqNetwork idle, stalled;
  ASSERT_FALSE(ConnectService("TESTSVC", idleClient, idle).IsError());
  ASSERT_EQ(RoundTrip(idle, 1), 1);
  ASSERT_FALSE(ConnectService("TESTSVC", stalledClient, stalled).IsError());
  ASSERT_EQ(RoundTrip(stalled, 2), 2);
  // Half a frame, then nothing.
  const std::string half = std::string("\0\0\0\x64", 4) + "<m ns=\"99\"";
  ASSERT_EQ(write(stalled.fd(), half.data(), half.size()), static_cast<ssize_t>(half.size()));
  EXPECT_TRUE(vsctest::ClosedByPeer(stalled.fd(), 10000));
  EXPECT_TRUE(root.WaitForLog("took longer than 1 s to arrive", 5000));
  EXPECT_EQ(CountInLog(root.Log(), "took longer than 1 s to arrive"), 1u) << root.Log();
  EXPECT_TRUE(WaitFor([&] { return root.CountEvents("closed ") == 1; }, 5000));
  // The idle session has been idle longer than the deadline all along, and
  // longer still now: it stays open and served.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(RoundTrip(idle, 3), 3);
  EXPECT_EQ(root.CountEvents("closed "), 1u);
}

TEST(HostStallTest, ATricklingAttachedFrameIsClosedAtItsDeadline) {
  vsctest::HostRoot root("[Host]\nnFrameDeadlineSecs = 1\n");
  TQOnDemandSvcClient client;
  CTqNetwork trickled;
  ASSERT_FALSE(ConnectService("TESTSVC", client, trickled).IsError());
  ASSERT_EQ(RoundTrip(trickled, 1), 1);
  // A message one byte every 200 ms: every byte is news, the frame as a
  // whole comes far too late.
  RKMessageBase message = vsctest::EchoMessage(2, std::string(200, 't'));
  std::string frame(kFrameHeaderBytes, '\0');
  RKXmlCodec::Encode(message, frame);
  const size_t length = frame.size() - kFrameHeaderBytes;
  for (size_t i = 0; i < kFrameHeaderBytes; ++i) {
    frame[i] = static_cast<char>((length >> (8 * (kFrameHeaderBytes - 1 - i))) & 0xFF);
  }
  size_t sent = 0;
  bool cut = false;
  const auto start = std::chrono::steady_clock::now();
  while (sent < frame.size() &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
    if (send(trickled.fd(), frame.data() + sent, 1, MSG_NOSIGNAL) != 1 ||
        vsctest::ClosedByPeer(trickled.fd(), 0)) {
      cut = true;
      break;
    }
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(cut) << "the trickling session was not closed after " << sent << " bytes";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_TRUE(root.WaitForLog("took longer than 1 s to arrive", 5000)) << root.Log();
  EXPECT_EQ(root.CountEvents("message "), 1u);  // only the first, whole message
}

TEST(HostStallTest, APeerThatNeverReadsItsAnswersLosesItsSessionAndFreesItsThread) {
  // One thread, so that a thread held by the stalled peer leaves the host
  // deaf to everybody else.
  vsctest::HostRoot root(
      "[Host]\nnMaxWorkers = 1\n\n[Network]\nnSendTimeoutSecs = 1\n\n[TestService]\nnQuiet = 1\n");
  TQOnDemandSvcClient stalledClient;
  CTqNetwork stalled;
  ASSERT_FALSE(ConnectService("TESTSVC", stalledClient, stalled).IsError());
  ASSERT_EQ(RoundTrip(stalled, 1), 1);
  // Requests until the socket takes no more; their answers fill the way
  // back, and nobody reads them. The answer that no longer fits times out
  // before any byte of it left.
  std::string request(kFrameHeaderBytes, '\0');
  RKXmlCodec::Encode(vsctest::EchoMessage(2, std::string(1000, 'r')), request);
  const size_t length = request.size() - kFrameHeaderBytes;
  for (size_t i = 0; i < kFrameHeaderBytes; ++i) {
    request[i] = static_cast<char>((length >> (8 * (kFrameHeaderBytes - 1 - i))) & 0xFF);
  }
  // The socket is full once it stays full for a while: a host that is
  // merely slow to read for a moment has not stalled yet.
  size_t pipelined = 0;
  for (;;) {
    pollfd writable{stalled.fd(), POLLOUT, 0};
    if (pipelined >= 100000 || poll(&writable, 1, 300) != 1) break;
    const ssize_t sent =
        send(stalled.fd(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == static_cast<ssize_t>(request.size())) {
      ++pipelined;
    } else if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      break;  // part of a frame went: nothing more may follow it
    }
  }
  ASSERT_GT(pipelined, 20u);

  // Another client is served once the stalled peer's answer timed out, not
  // after one time-out for each request it piled up.
  std::atomic<bool> served{false};
  std::thread other([&] {
    TQOnDemandSvcClient client;
    CTqNetwork session;
    served = !ConnectService("TESTSVC", client, session).IsError() && RoundTrip(session, 3) == 3;
  });
  const bool servedInTime = WaitFor([&] { return served.load(); }, 10000);
  shutdown(stalled.fd(), SHUT_RDWR);  // frees the host should it still be held
  other.join();
  EXPECT_TRUE(servedInTime) << "the host stayed deaf while a peer did not read (" << pipelined
                            << " requests piled up)";
  EXPECT_TRUE(root.WaitForLog("send timed out", 5000)) << root.Log();
  EXPECT_TRUE(WaitFor([&] { return root.CountEvents("closed ") == 2; }, 5000));
}

TEST(HostMemoryTest, FortySessionsThatEachSentFourMiBKeepTheHostNearItsIdleSize) {
  if (vsctest::kAddressSanitizer || vsctest::kThreadSanitizer)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory: sizes mean nothing here";
  vsctest::HostRoot root("[TestService]\nnQuiet = 1\n");
  TQOnDemandSvcClient firstClient;
  CTqNetwork first;
  ASSERT_FALSE(ConnectService("TESTSVC", firstClient, first).IsError());
  ASSERT_EQ(RoundTrip(first, 1, "small"), 1);
  const pid_t host = root.HostPid();
  ASSERT_GT(host, 0);
  const long idleKiB = StatusKiB(host, "VmRSS");
  ASSERT_GT(idleKiB, 0);

  constexpr int kSessions = 40;
  constexpr int kThreads = 8;
  // As large as a frame may be, less room for the message around the text.
  const std::string text((4u << 20) - 4096, 'm');
  std::vector<std::unique_ptr<TQOnDemandSvcClient>> clients(kSessions);
  std::vector<std::unique_ptr<CTqNetwork>> sessions(kSessions);
  std::atomic<int> echoed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kSessions; i += kThreads) {
        clients[i] = std::make_unique<TQOnDemandSvcClient>();
        sessions[i] = std::make_unique<CTqNetwork>();
        if (ConnectService("TESTSVC", *clients[i], *sessions[i]).IsError()) continue;
        if (RoundTrip(*sessions[i], 1000 + i, text) == 1000 + i) ++echoed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(echoed.load(), kSessions);
  // All 40 stay open and idle. The host gives the memory of the frames
  // back once they are handled.
  constexpr long kBoundKiB = 16 * 1024;
  long nowKiB = 0;
  const bool settled = WaitFor(
      [&] {
        nowKiB = StatusKiB(host, "VmRSS");
        return nowKiB >= 0 && nowKiB <= idleKiB + kBoundKiB;
      },
      10000);
  EXPECT_TRUE(settled) << "idle " << idleKiB << " kB, with 40 idle sessions " << nowKiB
                       << " kB (peak " << StatusKiB(host, "VmHWM") << " kB)";
  for (auto& session : sessions) EXPECT_TRUE(session->IsAttached());
  EXPECT_EQ(RoundTrip(first, 2, "small"), 2);
}

// The header of a frame of the largest size and all of it but its last
// byte: what a peer that then stalls has sent.
std::string AllButTheLastByte() {
  std::string frame(kFrameHeaderBytes + kMaxFrameBytes - 1, 'x');
  for (size_t i = 0; i < kFrameHeaderBytes; ++i) {
    frame[i] = static_cast<char>((kMaxFrameBytes >> (8 * (kFrameHeaderBytes - 1 - i))) & 0xFF);
  }
  return frame;
}

// Sends |bytes| on |fd|; true when all went out (the host took them in).
// System calls alone: a forked child uses it too.
bool SendAll(int fd, const std::string& bytes) {
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t put = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (put <= 0) return false;
    sent += static_cast<size_t>(put);
  }
  return true;
}

constexpr char kFrameMemoryRefusal[] = "does not fit in the memory for messages being received";

// Peers that each sent all but the last byte of a largest message and then
// stall; their connections stay open as long as this lives.
struct StalledPeers {
  // Connects |count| peers; returns how many the host took in whole.
  size_t Open(int count) {
    const std::string stall = AllButTheLastByte();
    size_t held = 0;
    for (int i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<TQOnDemandSvcClient>());
      sessions.push_back(std::make_unique<CTqNetwork>());
      const CUxError connected = ConnectService("TESTSVC", *clients.back(), *sessions.back());
      if (connected.IsError()) {
        ADD_FAILURE() << "cannot connect: " << connected.AsString();
        continue;
      }
      const int fd = sessions.back()->fd();
      if (SendAll(fd, stall) && !vsctest::ClosedByPeer(fd, 0)) ++held;
    }
    return held;
  }
  void Close() {
    sessions.clear();
    clients.clear();
  }

  std::vector<std::unique_ptr<TQOnDemandSvcClient>> clients;
  std::vector<std::unique_ptr<CTqNetwork>> sessions;
};

TEST(HostMemoryTest, LargeMessagesStalledOneByteShortHoldNoMoreThanTheirLimit) {
  // 32 MiB holds seven messages of the largest size (and their headers).
  vsctest::HostRoot root("[Host]\nnMaxFrameMemoryMiB = 32\n\n[TestService]\nnQuiet = 1\n");
  TQOnDemandSvcClient firstClient;
  CTqNetwork first;
  ASSERT_FALSE(ConnectService("TESTSVC", firstClient, first).IsError());
  ASSERT_EQ(RoundTrip(first, 1, "small"), 1);
  const pid_t host = root.HostPid();
  ASSERT_GT(host, 0);
  const long idleKiB = StatusKiB(host, "VmRSS");

  constexpr int kStalled = 16;
  StalledPeers stalled;
  EXPECT_EQ(stalled.Open(kStalled), 7u);
  EXPECT_TRUE(root.WaitForLog(kFrameMemoryRefusal, 5000)) << root.Log();
  EXPECT_TRUE(root.WaitForLog("(setting [Host] nMaxFrameMemoryMiB)", 5000)) << root.Log();
  // Nine refusals within moments: one line, or two across a second.
  EXPECT_LE(CountInLog(root.Log(), kFrameMemoryRefusal), 2u) << root.Log();
  if (!vsctest::kAddressSanitizer && !vsctest::kThreadSanitizer) {
    const long nowKiB = StatusKiB(host, "VmRSS");
    EXPECT_LE(nowKiB, idleKiB + (32 + 8) * 1024) << "idle " << idleKiB << " kB, with " << kStalled
                                                 << " stalled messages " << nowKiB << " kB";
  }
  // Small messages flow at the limit, on sessions old and new.
  EXPECT_EQ(RoundTrip(first, 2, "small"), 2);
  TQOnDemandSvcClient freshClient;
  CTqNetwork fresh;
  ASSERT_FALSE(ConnectService("TESTSVC", freshClient, fresh).IsError());
  EXPECT_EQ(RoundTrip(fresh, 3, std::string(60000, 's')), 3);

  // Once the stalled peers are gone, their room is back.
  stalled.Close();
  ASSERT_TRUE(WaitFor([&] { return root.CountEvents("closed ") == kStalled; }, 10000))
      << root.Log();
  EXPECT_EQ(RoundTrip(fresh, 4, std::string((4u << 20) - 4096, 'l')), 4);
  EXPECT_EQ(kill(host, 0), 0);
}

TEST(HostMemoryTest, AUserOfASharedHostHoldsAtMostHalfOfTheMemoryForLargeMessages) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const vsctest::TestUser member = vsctest::TestAccount("vsctest-bob", "vsctest-members");
  ASSERT_TRUE(member.found) << "cannot make the test user";
  vsctest::HostRoot root(
      "[Host]\nnMaxFrameMemoryMiB = 32\nsAllowedGroup = vsctest-members\n\n[TestService]\n"
      "nQuiet = 1\n");
  chmod(root.Path().c_str(), 0755);
  TQOnDemandSvcClient firstClient;
  CTqNetwork first;
  ASSERT_FALSE(ConnectService("TESTSVC", firstClient, first).IsError());
  ASSERT_EQ(RoundTrip(first, 1), 1);

  // The member stalls six connections one byte short of a large message;
  // it says for each whether the host took it in. Everything the child
  // needs is made before the fork.
  constexpr int kTries = 6;
  const std::string stall = AllButTheLastByte();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = TQOnDemandSvcClient::HostSocketPath();
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int report[2];
  int hold[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    close(hold[1]);
    if (!vsctest::BecomeUser(member)) _exit(2);
    for (int i = 0; i < kTries; ++i) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool taken = fd >= 0 &&
                         connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                         SendAll(fd, stall);
      const char answer = taken ? 'h' : 'r';
      if (write(report[1], &answer, 1) != 1) _exit(3);
    }
    char byte;
    (void)!read(hold[0], &byte, 1);  // the connections stay until the test is done
    _exit(0);
  }
  close(report[1]);
  close(hold[0]);
  std::string answers;
  for (char answer = 0; answers.size() < kTries;) {
    pollfd ready{report[0], POLLIN, 0};
    if (poll(&ready, 1, 20000) != 1 || read(report[0], &answer, 1) != 1) break;
    answers += answer;
  }
  close(report[0]);
  // Root's jobs still have the other half.
  StalledPeers rootStalled;
  const size_t rootHeld = rootStalled.Open(kTries);
  close(hold[1]);
  int status = 0;
  kill(child, SIGKILL);
  waitpid(child, &status, 0);

  // 16 MiB is the member's: three messages of 4 MiB and their headers; the
  // other 16 MiB hold four more of root's.
  EXPECT_EQ(answers, "hhhrrr");
  EXPECT_EQ(rootHeld, 4u);
  EXPECT_TRUE(root.WaitForLog("uid " + std::to_string(member.uid) + "'s share", 5000))
      << root.Log();
  EXPECT_EQ(RoundTrip(first, 2), 2);
}

// Moves a process into a pids cgroup (v1) of its own and out again.
class PidsGroup {
 public:
  static constexpr char kRoot[] = "/sys/fs/cgroup/pids";

  // Empty when it worked, else why not.
  std::string Make() {
    struct stat info {};
    if (stat((std::string(kRoot) + "/cgroup.procs").c_str(), &info) != 0) {
      return std::string("no cgroup v1 pids controller at ") + kRoot;
    }
    path_ = std::string(kRoot) + "/vsctest-" + std::to_string(getpid());
    if (mkdir(path_.c_str(), 0755) != 0) {
      const std::string why = "cannot make " + path_ + ": " + std::strerror(errno);
      path_.clear();
      return why;
    }
    return "";
  }
  bool Write(const std::string& file, const std::string& value) const {
    std::ofstream out(path_ + "/" + file);
    out << value << std::flush;
    return static_cast<bool>(out);
  }
  bool Enter(pid_t pid) {
    member_ = pid;
    return Write("cgroup.procs", std::to_string(pid));
  }
  ~PidsGroup() {
    if (path_.empty()) return;
    if (member_ > 0 && kill(member_, 0) == 0) {
      std::ofstream(std::string(kRoot) + "/cgroup.procs") << member_ << std::flush;
    }
    rmdir(path_.c_str());
  }

 private:
  std::string path_;
  pid_t member_ = 0;
};

TEST(HostThreadLimitTest, AHostThatCannotMakeAThreadRefusesThatConnectionAndStaysUp) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a cgroup";
  vsctest::HostRoot root;
  TQOnDemandSvcClient client;
  CTqNetwork session;
  {
    // A host that may run on one CPU has one event loop, whose thread is
    // the one left below; the host inherits this thread's CPUs.
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const bool connected = !ConnectService("TESTSVC", client, session).IsError();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    ASSERT_TRUE(connected);
  }
  ASSERT_EQ(RoundTrip(session, 1), 1);
  const pid_t host = root.HostPid();
  ASSERT_GT(host, 0);
  PidsGroup group;
  const std::string why = group.Make();
  if (!why.empty()) GTEST_SKIP() << why;
  if (!group.Enter(host)) GTEST_SKIP() << "cannot move the host into a pids cgroup";
  // Idle workers end after a while; then only the main thread and the
  // event loop are left, and none can be added.
  ASSERT_TRUE(WaitFor([&] { return Threads(host) <= 2; }, 30000))
      << Threads(host) << " threads still";
  ASSERT_TRUE(group.Write("pids.max", std::to_string(Threads(host))));

  TqFd refused;
  ASSERT_FALSE(TqSocket::Connect(TQOnDemandSvcClient::HostSocketPath(), refused).IsError());
  // The host may close the connection before the request is even sent.
  const std::string frame = LaunchFrame();
  const bool sent = send(refused.get(), frame.data(), frame.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(frame.size());
  EXPECT_TRUE(!sent || vsctest::ClosedByPeer(refused.get(), 10000));
  EXPECT_TRUE(root.WaitForLog("no thread could be made to serve it", 5000)) << root.Log();
  EXPECT_EQ(kill(host, 0), 0);
  EXPECT_EQ(root.HostPid(), host);

  // Threads can be made again: served at once, by the same host.
  ASSERT_TRUE(group.Write("pids.max", "max"));
  TQOnDemandSvcClient again;
  CTqNetwork fresh;
  ASSERT_FALSE(ConnectService("TESTSVC", again, fresh).IsError());
  EXPECT_EQ(RoundTrip(fresh, 2), 2);
  EXPECT_EQ(root.HostPid(), host);
  EXPECT_EQ(root.CountEvents("initialize "), 1u);
}

TEST(HostMemoryTest, AServiceThatFailsOnAMessageHasItsSessionClosedAndTheHostServesOn) {
  // A service that throws (memory ran out while it handled the message)
  // owes an answer it will never send: its peer must not wait for it.
  vsctest::HostRoot root;
  TQOnDemandSvcClient client;
  CTqNetwork session;
  ASSERT_FALSE(ConnectService("TESTSVC", client, session).IsError());
  ASSERT_EQ(RoundTrip(session, 1), 1);
  const pid_t host = root.HostPid();
  ASSERT_GT(host, 0);

  RKMessageBase failing = vsctest::EchoMessage(2);
  RKSetInt64(failing, vsctest::kEchoFail, 1);
  bool lost = false;
  ASSERT_FALSE(session.SendXMLMessage(failing, 0, 30, lost).IsError());
  EXPECT_TRUE(vsctest::ClosedByPeer(session.fd(), 20000));
  EXPECT_TRUE(root.WaitForLog("the service failed: std::bad_alloc; closing the session", 5000))
      << root.Log();

  TQOnDemandSvcClient again;
  CTqNetwork fresh;
  ASSERT_FALSE(ConnectService("TESTSVC", again, fresh).IsError());
  EXPECT_EQ(RoundTrip(fresh, 3), 3);
  EXPECT_EQ(root.HostPid(), host);
}

}  // namespace
