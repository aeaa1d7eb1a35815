// Sessions through the real host, beside raw Unix sockets doing the same
// work, and the message codec.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "BenchMain.h"
#include "HostTestSupport.h"
#include "platform/messages/RKField.h"
#include "platform/messages/RKXmlCodec.h"
#include "platform/sessions/RKSessionMessages.h"
#include "platform/sessions/TqSocket.h"
#include "protocol/VSCleanupMessages.h"

namespace {

// One platform root with a running host for the whole program.
vsctest::HostRoot& Root() {
  static vsctest::HostRoot* root = [] {
    auto* made = new vsctest::HostRoot("[TestService]\nnQuiet = 1\n");
    return made;
  }();
  return *root;
}

RKMessageBase EchoMessage() {
  RKMessageBase message(99, 1);
  RKSetInt64(message, RKField{1, 1, 0x63000001ul, 1}, 42);
  RKSetString(message, RKField{3, 3, 0x63000001ul, 3}, std::string(100, 'p'));
  return message;
}

void Check(const CUxError& error, benchmark::State& state) {
  if (error.IsError()) state.SkipWithError(error.AsString().c_str());
}

using Clock = std::chrono::steady_clock;

double MicrosecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void ReadExactly(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t got = read(fd, data, size);
    if (got <= 0) return;
    data += got;
    size -= static_cast<size_t>(got);
  }
}

// A child process that bounces fixed-size frames back on a socket, as the
// host (another process) answers on a session.
class RawEcho {
 public:
  explicit RawEcho(size_t size) : size_(size) {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_);
    child_ = fork();
    if (child_ == 0) {
      close(pair_[0]);
      std::string buffer(size_, '\0');
      for (;;) {
        ReadExactly(pair_[1], &buffer[0], size_);
        if (write(pair_[1], buffer.data(), size_) != static_cast<ssize_t>(size_)) _exit(0);
      }
    }
    close(pair_[1]);
  }
  ~RawEcho() {
    close(pair_[0]);
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  void RoundTrip(const std::string& frame, std::string& back) {
    if (write(pair_[0], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return;
    ReadExactly(pair_[0], &back[0], back.size());
  }

 private:
  size_t size_;
  int pair_[2];
  pid_t child_;
};

// A request/response through the host and a raw ping-pong of the same
// bytes, alternately in one loop; the medians are compared.
void BM_HostVsRawRoundTrip(benchmark::State& state) {
  Root();
  TQOnDemandSvcClient client;
  CTqNetwork session;
  Check(vsctest::ConnectService("TESTSVC", client, session), state);
  RKMessageBase request = EchoMessage();
  std::string frame(kFrameHeaderBytes, '\0');
  RKXmlCodec::Encode(request, frame);
  std::string back(frame.size(), '\0');
  RawEcho raw(frame.size());
  std::vector<double> hostUs;
  std::vector<double> rawUs;
  bool lost = false;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    raw.RoundTrip(frame, back);
    rawUs.push_back(MicrosecondsSince(start));
    start = Clock::now();
    RKMessageBase* reply = nullptr;
    if (session.SendXMLMessage(request, 0, -1, lost).IsError() ||
        session.ReceiveXMLMessage(nullptr, reply, nullptr, 0, -1, lost).IsError()) {
      state.SkipWithError("session failed");
      break;
    }
    delete reply;
    hostUs.push_back(MicrosecondsSince(start));
  }
  const double host = vscbench::Median(hostUs);
  const double plain = vscbench::Median(rawUs);
  state.counters["host_us"] = host;
  state.counters["raw_us"] = plain;
  state.counters["ratio"] = plain > 0 ? host / plain : 0;
}
BENCHMARK(BM_HostVsRawRoundTrip)->Iterations(20000);

// SubmitTask + Attach to the running host, beside a raw connect, one round
// trip of a launch-sized message and close.
void BM_AttachVsRawConnect(benchmark::State& state) {
  Root();
  const std::string path = Root().Path() + "/run/raw-bench.sock";
  TqFd listener;
  Check(TqSocket::Listen(path, 128, listener), state);
  std::string frame(kFrameHeaderBytes, '\0');
  RKSession::LaunchOnDemandServiceReq launch;
  RKSetString(launch, launch.kServiceName, "TESTSVC");
  RKSetString(launch, launch.kClientHostName, "bench-host");
  RKXmlCodec::Encode(launch, frame);
  const pid_t server = fork();
  if (server == 0) {
    std::string buffer(frame.size(), '\0');
    for (;;) {
      TqFd connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) _exit(0);
      ReadExactly(connection.get(), &buffer[0], buffer.size());
      if (write(connection.get(), buffer.data(), buffer.size()) < 0) continue;
    }
  }
  {
    TQOnDemandSvcClient warm;
    CTqNetwork session;
    Check(vsctest::ConnectService("TESTSVC", warm, session), state);
  }
  std::string back(frame.size(), '\0');
  std::vector<double> attachUs;
  std::vector<double> rawUs;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    {
      TqFd fd;
      if (TqSocket::Connect(path, fd).IsError()) break;
      if (write(fd.get(), frame.data(), frame.size()) < 0) break;
      ReadExactly(fd.get(), &back[0], back.size());
    }
    rawUs.push_back(MicrosecondsSince(start));
    start = Clock::now();
    {
      TQOnDemandSvcClient client;
      CTqNetwork session;
      if (vsctest::ConnectService("TESTSVC", client, session).IsError()) {
        state.SkipWithError("attach failed");
        break;
      }
    }
    attachUs.push_back(MicrosecondsSince(start));
  }
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  unlink(path.c_str());
  const double attach = vscbench::Median(attachUs);
  const double plain = vscbench::Median(rawUs);
  state.counters["attach_us"] = attach;
  state.counters["raw_us"] = plain;
  state.counters["ratio"] = plain > 0 ? attach / plain : 0;
}
BENCHMARK(BM_AttachVsRawConnect)->Iterations(3000);

void BM_EncodeDecodeRegisterVM(benchmark::State& state) {
  VirtualServer::VSCleanupRegisterVM request;
  RKMessageBase& process = RKObject(request, request.kProcessInfo, true);
  RKSetInt64(process, VirtualServer::VSCleanupProcessInfo::kPid, 123456);
  RKSetString(process, VirtualServer::VSCleanupProcessInfo::kProcessName, "build-job-runner");
  RKSetInt64(process, VirtualServer::VSCleanupProcessInfo::kJobId, 4711);
  RKSetInt64(process, VirtualServer::VSCleanupProcessInfo::kAppIdPart1, 17);
  RKSetInt64(process, VirtualServer::VSCleanupProcessInfo::kAppIdPart2, 1);
  RKMessageBase& vm = RKObject(request, request.kVmInfo, true);
  RKSetString(vm, VirtualServer::VSCleanupVMInfo::kVmHost, "esx-host-3.lab.example.com");
  RKSetString(vm, VirtualServer::VSCleanupVMInfo::kVmName, "build agent vm 12");
  RKSetString(vm, VirtualServer::VSCleanupVMInfo::kVmGuid, "6695eb01-f6a4-8304-79aa-97f2502e193f");
  RKSetString(vm, VirtualServer::VSCleanupVMInfo::kVmCleanup, "snapshot:job-4711-before");
  std::string xml;
  for (auto _ : state) {
    xml.clear();
    RKXmlCodec::Encode(request, xml);
    std::unique_ptr<RKMessageBase> decoded;
    RKXmlCodec::DecodeInPlace(xml, decoded);
    benchmark::DoNotOptimize(decoded.get());
  }
  state.counters["bytes"] = static_cast<double>(RKXmlCodec::Encode(request).size());
}
BENCHMARK(BM_EncodeDecodeRegisterVM);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // the raw echo threads write to closed sockets at the end
  const int result =
      vscbench::RunWithRatios(argc, argv,
                              {{"BM_HostVsRawRoundTrip/iterations:20000:ratio", "", 1.5},
                               {"BM_AttachVsRawConnect/iterations:3000:ratio", "", 2.5}});
  delete &Root();  // stops the host
  return result;
}
