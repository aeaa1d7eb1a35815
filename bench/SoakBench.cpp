// A legitimate client's round trips through the host while the host also
// carries what a busy or hostile machine sends it:
//   - 2,000 idle sessions, attached and silent;
//   - 40 stalled peers: 20 that sent part of a frame and stopped, 20
//     attached sessions that send requests and never read the answers, so
//     that the host's replies to them fill their sockets;
//   - 8 sessions stalled one byte short of a message of the largest size,
//     past a memory limit for such messages that holds three of them (the
//     host keeps those and closes the others);
//   - a flood of connections closed at once, from two processes, for the
//     whole run.
// The client sends an echo request every 2 ms for kSeconds and times each
// answer. Goals: p99 at most 50 ms; the host's resident memory grows by at
// most 16 MB from the moment the idle and stalled peers are in place to the
// end of the flood (what a connection costs must be given back).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <new>
#include <thread>

#include "BenchMain.h"
#include "HostTestSupport.h"
#include "TestServiceMessages.h"
#include "platform/messages/RKField.h"
#include "platform/messages/RKXmlCodec.h"
#include "platform/sessions/TqSocket.h"

namespace {

constexpr int kIdle = 2000;
constexpr int kHalfFrames = 20;
constexpr int kNonReaders = 20;
constexpr int kLargeStalls = 8;
constexpr int kFlooders = 2;
constexpr double kSeconds = 20;

RKMessageBase EchoMessage(long long seq) {
  return vsctest::EchoMessage(seq, std::string(100, 'p'));
}

// The host's resident set in bytes, 0 when it cannot be read.
double ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stod(line.substr(6)) * 1024;
  }
  return 0;
}

// A session to the test service, or null.
struct Session {
  TQOnDemandSvcClient client;
  CTqNetwork network;
};
std::unique_ptr<Session> Attach() {
  auto session = std::make_unique<Session>();
  if (vsctest::ConnectService("TESTSVC", session->client, session->network).IsError()) {
    return nullptr;
  }
  return session;
}

void BM_SoakRoundTrip(benchmark::State& state) {
  const std::vector<std::string> goals = {"soak_round_trip_p99", "soak_host_rss_growth"};
  vsctest::HostRoot root;
  root.WriteSettings("[Host]\nnMaxFrameMemoryMiB = 16\n\n[TestService]\nnQuiet = 2\n", "", 0);
  auto legitimate = Attach();
  if (!legitimate) return vscbench::Fail(state, goals, "cannot attach to the test service");
  const pid_t host = root.HostPid();
  const std::string socketPath = root.Path() + "/run/ods-host.sock";

  std::vector<std::unique_ptr<Session>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(Attach());
    if (!idle.back()) {
      return vscbench::Fail(state, goals,
                            "the host took only " + std::to_string(i) + " idle sessions");
    }
  }
  std::vector<TqFd> halfFrames;
  for (int i = 0; i < kHalfFrames; ++i) {
    TqFd fd;
    if (TqSocket::Connect(socketPath, fd).IsError() ||
        write(fd.get(), "\0\0\x03\xE8<m ns=\"9\"", 14) != 14) {  // 14 of 1004 bytes
      return vscbench::Fail(state, goals, "a stalled peer could not connect");
    }
    halfFrames.push_back(std::move(fd));
  }
  std::vector<std::unique_ptr<Session>> nonReaders;
  std::string request(kFrameHeaderBytes, '\0');
  RKXmlCodec::Encode(EchoMessage(0), request);
  const uint32_t length = static_cast<uint32_t>(request.size() - kFrameHeaderBytes);
  for (size_t i = 0; i < kFrameHeaderBytes; ++i) {
    request[i] = static_cast<char>(length >> (8 * (kFrameHeaderBytes - 1 - i)));
  }
  for (int i = 0; i < kNonReaders; ++i) {
    nonReaders.push_back(Attach());
    if (!nonReaders.back()) return vscbench::Fail(state, goals, "a stalled peer could not attach");
    const int fd = nonReaders.back()->network.fd();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Requests until the socket takes no more: the host's answers pile up
    // on the way back, which nobody reads.
    for (int sent = 0; sent < 100000; ++sent) {
      if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        break;
      }
    }
  }
  std::string large(kFrameHeaderBytes + kMaxFrameBytes - 1, 'l');
  for (size_t i = 0; i < kFrameHeaderBytes; ++i) {
    large[i] = static_cast<char>(kMaxFrameBytes >> (8 * (kFrameHeaderBytes - 1 - i)));
  }
  std::vector<std::unique_ptr<Session>> largeStalls;
  int largeHeld = 0;
  for (int i = 0; i < kLargeStalls; ++i) {
    largeStalls.push_back(Attach());
    if (!largeStalls.back()) return vscbench::Fail(state, goals, "a stalled peer could not attach");
    const int fd = largeStalls.back()->network.fd();
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    size_t sent = 0;
    while (sent < large.size()) {
      const ssize_t put = send(fd, large.data() + sent, large.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) break;
      sent += static_cast<size_t>(put);
    }
    largeHeld += sent == large.size();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double rssBefore = ResidentBytes(host);

  // The flood, from other processes, which count their connections in
  // memory shared with this one.
  auto* floodCount = static_cast<std::atomic<long>*>(mmap(nullptr, sizeof(std::atomic<long>),
                                                          PROT_READ | PROT_WRITE,
                                                          MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (floodCount == MAP_FAILED) return vscbench::Fail(state, goals, "cannot share memory");
  new (floodCount) std::atomic<long>(0);
  std::vector<pid_t> flooders;
  for (int f = 0; f < kFlooders; ++f) {
    const pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) {
        TqFd fd;
        if (TqSocket::Connect(socketPath, fd).IsError()) {
          usleep(1000);
        } else {
          floodCount->fetch_add(1, std::memory_order_relaxed);
        }
      }
    }
    flooders.push_back(child);
  }

  std::vector<double> roundTripMs;
  double rssMost = rssBefore;
  bool ok = true;
  for (auto _ : state) {
    const auto end = vscbench::Clock::now() + std::chrono::duration_cast<vscbench::Clock::duration>(
                                                  std::chrono::duration<double>(kSeconds));
    long long seq = 0;
    while (ok && vscbench::Clock::now() < end) {
      RKMessageBase message = EchoMessage(++seq);
      RKMessageBase* reply = nullptr;
      bool lost = false;
      const auto start = vscbench::Clock::now();
      ok = !legitimate->network.SendXMLMessage(message, 0, -1, lost).IsError() &&
           !legitimate->network.ReceiveXMLMessage(nullptr, reply, nullptr, 0, -1, lost).IsError();
      roundTripMs.push_back(vscbench::MicrosecondsSince(start) / 1000);
      delete reply;
      if (seq % 500 == 0) rssMost = std::max(rssMost, ResidentBytes(host));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  for (pid_t flooder : flooders) kill(flooder, SIGKILL);
  for (pid_t flooder : flooders) waitpid(flooder, nullptr, 0);
  const long floodConnections = floodCount->load();
  munmap(floodCount, sizeof(std::atomic<long>));
  rssMost = std::max(rssMost, ResidentBytes(host));
  if (!ok) return vscbench::Fail(state, goals, "the legitimate client's session failed");
  const double p99 = vscbench::Percentile(roundTripMs, 0.99);
  const double growthMb = (rssMost - rssBefore) / (1024 * 1024);
  state.counters["p50_ms"] = vscbench::Percentile(roundTripMs, 0.50);
  state.counters["p99_ms"] = p99;
  state.counters["max_ms"] = vscbench::Percentile(roundTripMs, 1.0);
  state.counters["round_trips"] = static_cast<double>(roundTripMs.size());
  state.counters["flood_per_s"] = static_cast<double>(floodConnections) / kSeconds;
  state.counters["host_rss_mb"] = rssBefore / (1024 * 1024);
  state.counters["host_rss_growth_mb"] = growthMb;
  state.counters["large_stalls_held"] = largeHeld;
  vscbench::Value("soak_round_trip_p99", p99, "ms", vscbench::kAtMost, 50);
  if (rssBefore > 0) {
    vscbench::Value("soak_host_rss_growth", growthMb, "MB", vscbench::kAtMost, 16);
  } else {
    vscbench::NoFigure("soak_host_rss_growth", "cannot read the host's memory");
  }
}
BENCHMARK(BM_SoakRoundTrip)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  vscbench::RaiseDescriptorLimit();  // thousands of sessions, on both ends
  return vscbench::Main(argc, argv);
}
