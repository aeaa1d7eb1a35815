// Sessions through the real host beside raw Unix sockets doing the same
// work, and the message codec.
//
// Every ratio alternates its two sides in one loop (vscbench::Interleave)
// and compares their medians; both sides run the same process topology: this
// process as the client, another process as the peer, one thread each.
//
// The codec (encode + decode of a register-VM request, 766 bytes). This
// machine's perf has no hardware counters (perf stat -e instructions says
// "not supported"), so instructions were counted with valgrind
// --tool=callgrind and time was sampled with perf record -e cpu-clock:
//   - With pugixml (a DOM parse, then a walk reading each attribute by name
//     and copying it into the message) an encode + decode took about 34,000
//     instructions and 7.4 us; two thirds went to the decode, a third of
//     that inside pugixml, the rest in the walk and the copies.
//   - A reader of the codec's own over the frame, with a fast path for the
//     encoder's exact bytes, and a writer without per-number library calls
//     brought it to 2.1 us. What perf record showed then, and what was done:
//     store-forwarding stalls (structs written member by member and then
//     copied whole: now filled in place, a fifth of the decode); memcmp
//     calls for the literal pieces of a tag (the compiler inlines few
//     lengths: now compared in words); std::to_chars's division loop (now
//     eight digits at a time by multiplication); a CUxError, with its shared
//     detail pointer, returned from every step of the reader (now a bool,
//     one CUxError at the end); a staging copy of every field before its
//     message was made (now added to the message at once); three
//     allocations per message (fields now inside the message up to five).
//   - Now: about 0.5 us to encode (3,500 instructions, and a memset of the
//     room reserved, which callgrind counts byte by byte) and 1.0 us to
//     decode and free (6,500 instructions, a fifth of them in malloc and
//     free for the three messages and their two text pools).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "BenchMain.h"
#include "HostTestSupport.h"
#include "TestServiceMessages.h"
#include "platform/messages/RKField.h"
#include "platform/messages/RKXmlCodec.h"
#include "platform/sessions/RKSessionMessages.h"
#include "platform/sessions/TqFrame.h"
#include "platform/sessions/TqSocket.h"
#include "protocol/VSCleanupMessages.h"
#include "vscleanup/VSCleanupClient.h"

namespace {

// One platform root with a running host for the whole program: the test
// service echoes, VSCLEANUP is the real service.
vsctest::HostRoot& Root() {
  static vsctest::HostRoot* root = [] {
    auto* made = new vsctest::HostRoot();
    made->WriteSettings("[TestService]\nnQuiet = 2\n",
                        "sLNVSCLEANUP = " + vsctest::LibraryDir() + "/libvscleanup.so\n", 0);
    return made;
  }();
  return *root;
}

RKMessageBase EchoMessage() { return vsctest::EchoMessage(42, std::string(100, 'p')); }

// Fills in the frame header as TqSendFrame would, so that the raw side
// moves the very bytes a session does.
void SetFrameLength(std::string& frame) {
  const uint32_t length = static_cast<uint32_t>(frame.size() - kFrameHeaderBytes);
  for (size_t i = 0; i < kFrameHeaderBytes; ++i) {
    frame[i] = static_cast<char>(length >> (8 * (kFrameHeaderBytes - 1 - i)));
  }
}

bool ReadExactly(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t got = read(fd, data, size);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteExactly(int fd, const std::string& data) {
  return write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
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
      while (ReadExactly(pair_[1], &buffer[0], size_) && WriteExactly(pair_[1], buffer)) {
      }
      _exit(0);
    }
    close(pair_[1]);
  }
  ~RawEcho() {
    close(pair_[0]);
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  bool RoundTrip(const std::string& frame, std::string& back) {
    return WriteExactly(pair_[0], frame) && ReadExactly(pair_[0], &back[0], back.size());
  }

 private:
  size_t size_;
  int pair_[2];
  pid_t child_;
};

// A request and its answer through the host (the client encodes, the host
// decodes, the echo service answers, the host encodes, the client decodes)
// beside a raw ping-pong of the same bytes with a process that only copies
// them back. Goal: the host takes at most 1.3 times the raw round trip.
//
// Where the time goes (perf record -e cpu-clock on the host, perf sched
// timehist, strace -c; this machine is a Firecracker VM, where a system
// call costs 1-2 us and waking a thread on another CPU several):
//   - Both sides are two wake-ups a round trip; the host's CPU time is four
//     fifths kernel: waking the peer (sock_def_readable), epoll, the socket
//     copies. Its code (decode, dispatch, encode) is a few per cent.
//   - Per request the host made epoll_wait, recv, recv (EAGAIN), send,
//     epoll_ctl, and the client send, poll, recv, recv (EAGAIN); the raw
//     sides make one read and one write each. Now a short read ends a read
//     (the socket is drained) and a receive without a deadline waits in
//     recv itself: the host makes 4 calls, the client 2. What is left beside
//     the raw side is epoll_wait and the re-arming epoll_ctl of the
//     one-shot connection.
//   - The figure moves by a fifth between runs with where the scheduler
//     puts the threads; pinned to one CPU (no cross-CPU wake-ups) it is
//     about 1.3.
void BM_HostVsRawRoundTrip(benchmark::State& state) {
  const char* kGoal = "host_round_trip_vs_raw";
  Root();
  TQOnDemandSvcClient client;
  CTqNetwork session;
  if (vsctest::ConnectService("TESTSVC", client, session).IsError()) {
    return vscbench::Fail(state, {kGoal}, "cannot attach to the test service");
  }
  RKMessageBase request = EchoMessage();
  std::string frame(kFrameHeaderBytes, '\0');
  RKXmlCodec::Encode(request, frame);
  SetFrameLength(frame);
  std::string back(frame.size(), '\0');
  RawEcho raw(frame.size());
  vscbench::Interleaved times;
  for (auto _ : state) {
    times = vscbench::Interleave(
        static_cast<int>(state.range(0)),
        [&] {
          RKMessageBase* reply = nullptr;
          bool lost = false;
          const bool ok =
              !session.SendXMLMessage(request, 0, -1, lost).IsError() &&
              !session.ReceiveXMLMessage(nullptr, reply, nullptr, 0, -1, lost).IsError();
          delete reply;
          return ok;
        },
        [&] { return raw.RoundTrip(frame, back); });
  }
  if (!times.complete) return vscbench::Fail(state, {kGoal}, "a round trip failed");
  const double host = vscbench::Median(times.a);
  const double plain = vscbench::Median(times.b);
  state.counters["host_us"] = host;
  state.counters["raw_us"] = plain;
  state.counters["host_p99_us"] = vscbench::Percentile(times.a, 0.99);
  vscbench::Ratio(kGoal, host, plain, "us", vscbench::kAtMost, 1.3);
}
BENCHMARK(BM_HostVsRawRoundTrip)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A listener in a child process that answers one frame of |size| bytes on
// every connection and closes it: what a raw service would do for a launch
// request.
class RawAnswerer {
 public:
  RawAnswerer(const std::string& path, size_t size) : path_(path) {
    TqSocket::Listen(path, 128, listener_);
    child_ = fork();
    if (child_ == 0) {
      std::string buffer(size, '\0');
      for (;;) {
        TqFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) _exit(0);
        if (ReadExactly(connection.get(), &buffer[0], buffer.size())) {
          (void)WriteExactly(connection.get(), buffer);
        }
      }
    }
  }
  ~RawAnswerer() {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    unlink(path_.c_str());
  }
  bool ok() const { return static_cast<bool>(listener_); }
  // Connect, one round trip of |frame|, close.
  bool Exchange(const std::string& frame, std::string& back) {
    TqFd fd;
    if (TqSocket::Connect(path_, fd).IsError()) return false;
    return WriteExactly(fd.get(), frame) && ReadExactly(fd.get(), &back[0], back.size());
  }

 private:
  std::string path_;
  TqFd listener_;
  pid_t child_ = -1;
};

std::string LaunchFrame(const std::string& service) {
  std::string frame(kFrameHeaderBytes, '\0');
  RKSession::LaunchOnDemandServiceReq launch;
  RKSetString(launch, launch.kServiceName, service);
  RKSetString(launch, launch.kClientHostName, "bench-host");
  RKXmlCodec::Encode(launch, frame);
  SetFrameLength(frame);
  return frame;
}

// Runs |connect| (a whole attach and the session's end, true on success)
// in turns with a raw connect, one round trip of a launch request for
// |service| and close, and judges |goal|: at most 2 times the raw side.
// |connect| runs once before the clock, which launches the service.
template <typename Connect>
void CompareWithRawExchange(benchmark::State& state, const char* goal, const char* service,
                            Connect connect) {
  Root();
  const std::string frame = LaunchFrame(service);
  RawAnswerer raw(Root().Path() + "/run/raw-" + goal + ".sock", frame.size());
  if (!raw.ok()) return vscbench::Fail(state, {goal}, "cannot listen");
  if (!connect()) return vscbench::Fail(state, {goal}, std::string("cannot attach to ") + service);
  std::string back(frame.size(), '\0');
  vscbench::Interleaved times;
  for (auto _ : state) {
    times = vscbench::Interleave(static_cast<int>(state.range(0)), connect,
                                 [&] { return raw.Exchange(frame, back); });
  }
  if (!times.complete) return vscbench::Fail(state, {goal}, "an attach failed");
  const double attach = vscbench::Median(times.a);
  const double plain = vscbench::Median(times.b);
  state.counters["attach_us"] = attach;
  state.counters["raw_us"] = plain;
  vscbench::Ratio(goal, attach, plain, "us", vscbench::kAtMost, 2.0);
}

// SubmitTask + Attach to the running host (and the session's end), beside
// a raw connect, one round trip of a launch-sized message and close.
// Goal: at most 2 times the raw exchange.
//
// What was found (perf sched timehist, strace, perf record on both sides):
//   - The accepting thread handed each new connection to another thread
//     through the epoll set: a second wake-up before the request was read.
//     Now the thread that accepts reads the connection at once.
//   - The test service wrote a line to a file for every attach and close
//     (three open/write/close); the benchmark's service is silent now.
//   - The client's check of the run folder made 14 calls (two realpath,
//     a walk from "/"): now 6 (openat2 to the platform root, no realpath
//     when no link lies on the path).
//   - The host's CPU time per attach on the way to the answer is about
//     58 us of the raw side's 30: accept, SO_PEERCRED, the peer's start
//     time from /proc/PID/stat (open, read, close), re-arming the listener,
//     recv, the session's start at the service, send. The start time and the
//     service's CONNECTED call must come before the answer: a peer that gets
//     its answer may send its last messages and exit at once, and the
//     service must know its session and identity by then (answering first
//     made the durability test lose track of exiting jobs). The start time
//     alone is about 6.6 us here (openat and close 2.1, the read 3.0: the
//     kernel formats every field of the stat line); no cheaper source of it
//     exists (pidfds and their PIDFD_GET_INFO do not carry it).
//   - The figure moves with where the scheduler puts the threads: on this
//     15-CPU machine the raw exchange measured 45 to 87 us between runs and
//     the ratios 1.3 to 2.6, the host's side being a thread woken from a
//     pool where the raw side is one process blocked in accept.
//   - perf sched timehist: every wake-up waits 25-35 us to run here (an idle
//     vCPU woken through the hypervisor), and the raw exchange is little
//     more than its two. The host's worker then runs about 55 us for an
//     attach where the raw answerer runs 24, and a third of the host's
//     samples are the wake-ups it causes (waking the client in send) and
//     takes (switching back in after epoll_wait).
//   - The client's end was a shutdown and then a close: the host's socket
//     told of the same end twice. Each telling wakes a waiter of the
//     connection's epoll set, as long as the first one woken has not yet
//     taken the event, so the second woke another idle thread of the loop
//     for nothing. Waking an idle vCPU costs the waker about 10 us here
//     (perf record on the client: a third of its time went to the three
//     wake-ups of connect, shutdown and close). A session now shuts its
//     connection down only when its process forked since it connected (a
//     child may hold the descriptor then); otherwise the close alone ends
//     it. Client CPU time per connect fell from about 85 to 65 us, attach
//     from about 100 to 85-92 us, client connect from 115-130 to
//     93-108 us. The close still wakes the host once, where the raw peer
//     closes its side itself and nobody is woken.
//   - On two CPUs (BENCH_CPUS=0,1) both goals are missed by far: the raw
//     exchange takes 26 us there, against 50-80 us on 15 CPUs, as no
//     wake-up has to wake an idle CPU, while an attach stays at 88 us. The
//     host then does two context switches per attach (the accept, the
//     session's end), the fewest it can, and its CPU time (40-60 us) and
//     the client's (about 50 us) no longer overlap.
//   - Spreading connections over event loops (the listener in the first,
//     each connection armed in its own) left the host's calls per attach
//     as they were (strace: accept4, SO_PEERCRED, the start time's openat,
//     read and close, re-arming the listener, recv, send, then the arm in
//     the connection's loop); A/B runs against the single-loop host gave
//     the same spread (attach 1.56-1.76 against 1.69-2.02, connect 1.62-2.02
//     against 1.80-2.07).
void BM_AttachVsRawConnect(benchmark::State& state) {
  CompareWithRawExchange(state, "attach_vs_raw_connect", "TESTSVC", [] {
    TQOnDemandSvcClient client;
    CTqNetwork session;
    return !vsctest::ConnectService("TESTSVC", client, session).IsError();
  });
}
BENCHMARK(BM_AttachVsRawConnect)->Arg(3000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Attach as a job pays it: VSCleanupClient::Connect, with its reads of the
// settings (the service library, the host name) and the launch and attach
// of VSCLEANUP, then the client's end; beside the same raw exchange.
// Goal: at most 2 times the raw exchange.
//
// Beyond the attach above, the client reads settings.ini through the
// trusted open (folder checks, open, fstat, read, close: 14 calls, from 21)
// and checks that the service library exists; nothing of it is cached
// between connects, as a job connects once.
//
// Counted with strace: a connect makes 30 system calls on the client's side
// (settings 14, the library's access and uname 2, the run folder's check 6,
// socket, connect, SO_PEERCRED, send, poll, recv, close 8) and 16 on the
// host's (two epoll wake-ups, accept, SO_PEERCRED, the start time's open,
// read and close, two epoll_ctl, recv, send, and at the end recv,
// shutdown, close); the raw exchange makes 5 and 4. Each check left is one
// the client must make (its own settings and run folder, the listener's
// uid); what brought the figure under its goal was a wake-up fewer at the
// session's end (see the attach above), not fewer checks.
void BM_ClientConnectVsRawConnect(benchmark::State& state) {
  CompareWithRawExchange(state, "client_connect_vs_raw_connect", "VSCLEANUP", [] {
    VSCleanupClient client;
    return client.Connect();
  });
}
BENCHMARK(BM_ClientConnectVsRawConnect)->Arg(3000)->Iterations(1)->Unit(benchmark::kMillisecond);

VirtualServer::VSCleanupRegisterVM RegisterVMRequest() {
  using VirtualServer::VSCleanupProcessInfo;
  using VirtualServer::VSCleanupVMInfo;
  VirtualServer::VSCleanupRegisterVM request;
  RKMessageBase& process = RKObject(request, request.kProcessInfo, true);
  RKSetInt64(process, VSCleanupProcessInfo::kPid, 123456);
  RKSetString(process, VSCleanupProcessInfo::kProcessName, "build-job-runner");
  RKSetInt64(process, VSCleanupProcessInfo::kJobId, 4711);
  RKSetInt64(process, VSCleanupProcessInfo::kAppIdPart1, 17);
  RKSetInt64(process, VSCleanupProcessInfo::kAppIdPart2, 1);
  RKMessageBase& vm = RKObject(request, request.kVmInfo, true);
  RKSetString(vm, VSCleanupVMInfo::kVmHost, "esx-host-3.lab.example.com");
  RKSetString(vm, VSCleanupVMInfo::kVmName, "build agent vm 12");
  RKSetString(vm, VSCleanupVMInfo::kVmGuid, "6695eb01-f6a4-8304-79aa-97f2502e193f");
  RKSetString(vm, VSCleanupVMInfo::kVmCleanup, "snapshot:job-4711-before");
  return request;
}

// Encode + decode (and free) of a register-VM request, as a session does
// for every message. The figure is the median over batches of the mean of
// one batch, so that a batch slowed by something else on the machine does
// not move it. Goal: at most 2 us.
void BM_EncodeDecodeRegisterVM(benchmark::State& state) {
  const char* kGoal = "codec_register_vm";
  const VirtualServer::VSCleanupRegisterVM request = RegisterVMRequest();
  constexpr int kBatches = 41;
  constexpr int kPerBatch = 5000;
  std::string xml;
  std::vector<double> batchUs;
  bool ok = true;
  for (auto _ : state) {
    batchUs.clear();
    for (int batch = 0; batch < kBatches && ok; ++batch) {
      const auto start = vscbench::Clock::now();
      for (int i = 0; i < kPerBatch; ++i) {
        xml.clear();
        RKXmlCodec::Encode(request, xml);
        std::unique_ptr<RKMessageBase> decoded;
        ok = ok && !RKXmlCodec::DecodeInPlace(xml, decoded).IsError();
        benchmark::DoNotOptimize(decoded.get());
      }
      batchUs.push_back(vscbench::MicrosecondsSince(start) / kPerBatch);
    }
  }
  if (!ok) return vscbench::Fail(state, {kGoal}, "the request did not decode");
  const double us = vscbench::Median(batchUs);
  state.counters["us"] = us;
  state.counters["bytes"] = static_cast<double>(RKXmlCodec::Encode(request).size());
  vscbench::Value(kGoal, us, "us", vscbench::kAtMost, 2.0);
}
BENCHMARK(BM_EncodeDecodeRegisterVM)->Iterations(1)->Unit(benchmark::kMillisecond);

// The two halves, for whoever works on the codec.
void BM_Encode(benchmark::State& state) {
  const VirtualServer::VSCleanupRegisterVM request = RegisterVMRequest();
  std::string xml;
  for (auto _ : state) {
    xml.clear();
    RKXmlCodec::Encode(request, xml);
    benchmark::DoNotOptimize(xml.data());
  }
}
BENCHMARK(BM_Encode);

void BM_DecodeAndFree(benchmark::State& state) {
  const std::string xml = RKXmlCodec::Encode(RegisterVMRequest());
  for (auto _ : state) {
    std::unique_ptr<RKMessageBase> decoded;
    RKXmlCodec::Decode(xml, decoded);
    benchmark::DoNotOptimize(decoded.get());
  }
}
BENCHMARK(BM_DecodeAndFree);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // the raw peers write to closed sockets at the end
  const int result = vscbench::Main(argc, argv);
  delete &Root();  // stops the host
  return result;
}
