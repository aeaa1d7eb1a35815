// The cleanup service's registry: memory per record, the monitor's walk
// over live processes, the cost of one registration as the registry grows
// (through the real host), and request throughput from 64 job processes
// through the host beside a raw peer that decodes the same messages.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "../tests/service/ServiceTestSupport.h"
#include "BenchMain.h"
#include "HostTestSupport.h"
#include "platform/base/TqProcess.h"
#include "platform/messages/RKXmlCodec.h"
#include "platform/sessions/TqFrame.h"
#include "platform/sessions/TqSocket.h"
#include "vscleanup/VSCleanupClient.h"

namespace {

using VirtualServer::VSCleanupHandleCleanup;
using VirtualServer::VSCleanupRegisterProcess;
using VirtualServer::VSCleanupRegisterVM;
using VirtualServer::VSCleanupUnregisterProcess;
using VirtualServer::VSCleanupUnregisterVM;

size_t HeapInUse() { return mallinfo2().uordblks; }

std::string Guid(int process, int vm) {
  char text[40];
  std::snprintf(text, sizeof text, "6695eb01-f6a4-%04x-79aa-%012x", vm, process);
  return text;
}

// 10,000 processes with 10 VMs each, registered through the handlers.
void BM_RegistryMemory(benchmark::State& state) {
  constexpr int kProcesses = 10000;
  constexpr int kVMs = 10;
  for (auto _ : state) {
    vsctest::ServiceFixture fixture;
    EvLogFile::SetLevel(kEvLevelError);
    const size_t empty = HeapInUse();
    for (int p = 0; p < kProcesses; ++p) {
      fixture.Deliver(vsctest::ProcessRequest(VSCleanupRegisterProcess::kTagId, 100000 + p,
                                              4711000 + p, 17, 1, "build-job-runner"));
    }
    const size_t withProcesses = HeapInUse();
    for (int p = 0; p < kProcesses; ++p) {
      for (int v = 0; v < kVMs; ++v) {
        fixture.Deliver(
            vsctest::VMRequest(VSCleanupRegisterVM::kTagId, 100000 + p, 4711000 + p,
                               "esx-host-" + std::to_string(p % 40) + ".lab.example.com",
                               "build agent vm " + std::to_string(p * kVMs + v), Guid(p, v),
                               "snapshot:job-" + std::to_string(4711000 + p) + "-before"));
      }
    }
    const size_t withVMs = HeapInUse();
    const double perProcess = static_cast<double>(withProcesses - empty) / kProcesses;
    const double perVM = static_cast<double>(withVMs - withProcesses) / (kProcesses * kVMs);
    state.counters["bytes_per_process"] = perProcess;
    state.counters["bytes_per_vm"] = perVM;
    vscbench::Value("registry_bytes_per_process", perProcess, "bytes", vscbench::kAtMost, 1024);
    vscbench::Value("registry_bytes_per_vm", perVM, "bytes", vscbench::kAtMost, 512);
  }
}
BENCHMARK(BM_RegistryMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Live processes for the benchmarks to register: children of a small
// spawner process, forked when first asked for, each only waiting. The
// spawner is made first thing in main, while this process is small, so
// that thousands of forks stay cheap; when this process ends, however it
// ends, the spawner kills and reaps them all.
class Sleepers {
 public:
  static void Start() {
    int commands[2];
    int replies[2];
    if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0) return;
    const pid_t spawner = fork();
    if (spawner == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(commands[1]);
      close(replies[0]);
      Serve(commands[0], replies[1]);
    }
    close(commands[0]);
    close(replies[1]);
    Get().spawner_ = spawner;
    Get().commands_ = commands[1];
    Get().replies_ = replies[0];
  }
  static void Stop() {
    Sleepers& self = Get();
    if (self.spawner_ <= 0) return;
    close(self.commands_);  // the spawner kills its children and ends
    close(self.replies_);
    waitpid(self.spawner_, nullptr, 0);
    self.spawner_ = 0;
  }
  // At least |count| live processes, fewer when no more could be made.
  static const std::vector<pid_t>& Pids(size_t count) {
    Sleepers& self = Get();
    if (self.pids_.size() < count && self.spawner_ > 0) {
      const uint32_t more = static_cast<uint32_t>(count - self.pids_.size());
      if (write(self.commands_, &more, sizeof more) == sizeof more) {
        for (uint32_t i = 0; i < more; ++i) {
          int32_t pid = -1;
          if (read(self.replies_, &pid, sizeof pid) != sizeof pid || pid <= 0) break;
          self.pids_.push_back(pid);
        }
      }
    }
    return self.pids_;
  }

 private:
  static Sleepers& Get() {
    static Sleepers sleepers;
    return sleepers;
  }
  [[noreturn]] static void Serve(int commands, int replies) {
    const pid_t self = getpid();
    std::vector<pid_t> children;
    uint32_t count = 0;
    while (read(commands, &count, sizeof count) == sizeof count) {
      for (uint32_t i = 0; i < count; ++i) {
        const pid_t child = fork();
        if (child == 0) {
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          if (getppid() != self) _exit(0);
          for (;;) pause();
        }
        const int32_t reply = child > 0 ? child : -1;
        if (write(replies, &reply, sizeof reply) != sizeof reply || child < 0) break;
        children.push_back(child);
      }
    }
    for (pid_t child : children) kill(child, SIGKILL);
    for (pid_t child : children) waitpid(child, nullptr, 0);
    _exit(0);
  }

  pid_t spawner_ = 0;
  int commands_ = -1;
  int replies_ = -1;
  std::vector<pid_t> pids_;
};

constexpr size_t kLiveProcesses = 10000;

// The monitor's walk over 10,000 records of 10,000 distinct running
// processes, once they are watched (every walk after the first). The walk
// holds each shard's lock while it looks at that shard's records. Goal: at
// most 2 us per record.
void BM_MonitorWalk(benchmark::State& state) {
  const char* kGoal = "monitor_walk_per_record";
  const std::vector<pid_t>& pids = Sleepers::Pids(kLiveProcesses);
  if (pids.size() < kLiveProcesses) {
    return vscbench::Fail(state, {kGoal}, "could not start 10,000 processes");
  }
  vsctest::ServiceFixture fixture;
  EvLogFile::SetLevel(kEvLevelError);
  for (size_t r = 0; r < kLiveProcesses; ++r) {
    fixture.RegisterProcess(static_cast<uint64_t>(pids[r]), static_cast<TQJobID>(r));
  }
  fixture.service().MonitorProcesses();  // the first walk starts watching them
  std::vector<double> walkUs;
  for (auto _ : state) {
    const auto start = vscbench::Clock::now();
    fixture.service().MonitorProcesses();
    walkUs.push_back(vscbench::MicrosecondsSince(start));
  }
  if (fixture.Records() != kLiveProcesses) {
    return vscbench::Fail(state, {kGoal}, "the walk dropped records of running processes");
  }
  const double perRecordUs = vscbench::Median(walkUs) / kLiveProcesses;
  state.counters["records"] = kLiveProcesses;
  state.counters["us_per_record"] = perRecordUs;
  vscbench::Value(kGoal, perRecordUs, "us", vscbench::kAtMost, 2.0);
}
BENCHMARK(BM_MonitorWalk)->Iterations(50)->Unit(benchmark::kMillisecond);

// The first walk after a burst of 10,000 registrations of running
// processes: the walk that finds them all new (a fresh service each time).
// Goal: at most 2 us per record, as for any walk.
void BM_MonitorFirstWalkAfterBurst(benchmark::State& state) {
  const char* kGoal = "monitor_first_walk_per_record";
  const std::vector<pid_t>& pids = Sleepers::Pids(kLiveProcesses);
  if (pids.size() < kLiveProcesses) {
    return vscbench::Fail(state, {kGoal}, "could not start 10,000 processes");
  }
  std::vector<double> walkUs;
  for (auto _ : state) {
    state.PauseTiming();
    auto fixture = std::make_unique<vsctest::ServiceFixture>();
    EvLogFile::SetLevel(kEvLevelError);
    for (size_t r = 0; r < kLiveProcesses; ++r) {
      fixture->RegisterProcess(static_cast<uint64_t>(pids[r]), static_cast<TQJobID>(r));
    }
    state.ResumeTiming();
    const auto start = vscbench::Clock::now();
    fixture->service().MonitorProcesses();
    walkUs.push_back(vscbench::MicrosecondsSince(start));
    state.PauseTiming();
    const size_t records = fixture->Records();
    fixture.reset();
    state.ResumeTiming();
    if (records != kLiveProcesses) {
      return vscbench::Fail(state, {kGoal}, "the walk dropped records of running processes");
    }
  }
  const double perRecordUs = vscbench::Median(walkUs) / kLiveProcesses;
  state.counters["us_per_record"] = perRecordUs;
  vscbench::Value(kGoal, perRecordUs, "us", vscbench::kAtMost, 2.0);
}
BENCHMARK(BM_MonitorFirstWalkAfterBurst)->Iterations(7)->Unit(benchmark::kMillisecond);

// For comparison: a record looked up in /proc, as without a process watch.
void BM_ProcLookupPerRecord(benchmark::State& state) {
  const std::vector<pid_t>& pids = Sleepers::Pids(100);
  if (pids.size() < 100) return state.SkipWithError("could not start 100 processes");
  size_t i = 0;
  for (auto _ : state) {
    std::string name;
    benchmark::DoNotOptimize(GetProcessName(std::to_string(pids[i++ % 100]), name));
  }
}
BENCHMARK(BM_ProcLookupPerRecord);

// A host of its own holding |records| process records, each with one VM.
// A process may register only itself, so the records come from helper
// processes (at most 1,000, each registering its share in the real order:
// itself, then its VM, again and again), which stay alive: the host's
// monitor finds nothing to clean while it is measured.
class FilledHost {
 public:
  explicit FilledHost(size_t records) {
    root_.WriteSettings("[Host]\nnMaxConnections = 100000\nnMaxConnectionsPerUid = 100000\n",
                        "sLNVSCLEANUP = " + vsctest::LibraryDir() + "/libvscleanup.so\n", 0);
    ok_ = !Connect().IsError();
    const size_t helpers = std::min<size_t>(records, 1000);
    for (size_t h = 0; ok_ && h < helpers; ++h) {
      const size_t share = records / helpers + (h < records % helpers ? 1 : 0);
      ok_ = StartHelper(h, share);
    }
    if (!ok_) {  // what the host said about it
      const std::string log = root_.Log();
      std::fprintf(stderr, "bench_service: the host's log ends:\n%s\n",
                   log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
    }
  }
  ~FilledHost() {
    session_.reset();
    client_.reset();
    Use();
    root_.StopHost(SIGKILL);  // nobody waits for the helpers' records
    for (pid_t helper : helpers_) kill(helper, SIGKILL);
    for (pid_t helper : helpers_) waitpid(helper, nullptr, 0);
  }
  bool ok() const { return ok_; }

  // One-way requests, then a request with an answer: when it comes, the
  // host has handled all that were sent before on the session.
  bool Send(const RKMessageBase& message) { return SendOn(*session_, message); }
  bool Fence() { return FenceOn(*session_); }

 private:
  static bool SendOn(CTqNetwork& session, const RKMessageBase& message) {
    bool lost = false;
    RKMessageBase copy(message);
    return !session.SendXMLMessage(copy, 0, -1, lost).IsError();
  }
  static bool FenceOn(CTqNetwork& session) {
    VSCleanupHandleCleanup request;
    RKSetString(request, VSCleanupHandleCleanup::kCleanupString, "");  // refused at once
    if (!SendOn(session, request)) return false;
    RKMessageBase* answer = nullptr;
    bool lost = false;
    const bool ok = !session.ReceiveXMLMessage(nullptr, answer, nullptr, 0, -1, lost).IsError();
    delete answer;
    return ok;
  }

  // A helper registers |share| records of its own and stays.
  bool StartHelper(size_t index, size_t share) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    const pid_t helper = fork();
    if (helper == 0) {
      close(ready[0]);
      TQOnDemandSvcClient client;
      CTqNetwork session;
      CUxError connected = vsctest::ConnectService("VSCLEANUP", client, session);
      if (connected.IsError()) {
        std::fprintf(stderr, "bench_service: a helper cannot connect: %s\n",
                     connected.AsString().c_str());
        _exit(1);
      }
      const uint64_t self = static_cast<uint64_t>(getpid());
      for (size_t r = 0; r < share; ++r) {
        const TQJobID job = static_cast<TQJobID>(index * 100000 + r);
        if (!SendOn(session, vsctest::ProcessRequest(VSCleanupRegisterProcess::kTagId, self, job,
                                                     17, 1, "build-job-runner")) ||
            !SendOn(session,
                    vsctest::VMRequest(VSCleanupRegisterVM::kTagId, self, job,
                                       "esx-host-" + std::to_string(r % 40) + ".lab.example.com",
                                       "build agent vm " + std::to_string(r),
                                       Guid(static_cast<int>(index), static_cast<int>(r)),
                                       "snapshot:before-job"))) {
          _exit(2);
        }
      }
      if (!FenceOn(session)) _exit(3);
      (void)!write(ready[1], "x", 1);
      for (;;) pause();
    }
    close(ready[1]);
    if (helper < 0) {
      close(ready[0]);
      return false;
    }
    helpers_.push_back(helper);
    char byte = 0;
    const bool ready_ = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return ready_;
  }

  // AGENT_ROOT names this host's root while the client finds and launches
  // it; the session stays with it afterwards.
  void Use() { setenv("AGENT_ROOT", root_.Path().c_str(), 1); }
  CUxError Connect() {
    Use();
    client_ = std::make_unique<TQOnDemandSvcClient>();
    session_ = std::make_unique<CTqNetwork>();
    return vsctest::ConnectService("VSCLEANUP", *client_, *session_);
  }

  vsctest::HostRoot root_;
  std::unique_ptr<TQOnDemandSvcClient> client_;
  std::unique_ptr<CTqNetwork> session_;
  std::vector<pid_t> helpers_;
  bool ok_ = false;
};

// Puts AGENT_ROOT back as it was when it goes.
class RootKeeper {
 public:
  RootKeeper() {
    const char* root = std::getenv("AGENT_ROOT");
    had_ = root != nullptr;
    if (had_) root_ = root;
  }
  ~RootKeeper() {
    if (had_) {
      setenv("AGENT_ROOT", root_.c_str(), 1);
    } else {
      unsetenv("AGENT_ROOT");
    }
  }

 private:
  bool had_ = false;
  std::string root_;
};

// The cost of one registration request through the host with 1,000,
// 10,000 and 50,000 records present: a new process registers and then
// kVMs VMs, each request one-way, followed by a request with an answer (the
// fence). The fence alone is timed as well; (batch - fence) / (kVMs + 1) is
// the host's cost per registration request. The three hosts and the fence
// take turns in one loop. Goal: with 50,000 records at most 2 times the
// cost with 1,000.
void BM_RegistrationCostByRecords(benchmark::State& state) {
  const char* kGoal = "register_vm_50000_vs_1000_records";
  constexpr int kVMs = 50;
  constexpr int kRounds = 40;
  const RootKeeper keeper;                               // the hosts switch AGENT_ROOT between them
  const uint64_t job = static_cast<uint64_t>(getpid());  // a job registers itself
  const size_t sizes[] = {1000, 10000, 50000};
  std::vector<std::unique_ptr<FilledHost>> hosts;
  for (size_t records : sizes) {
    hosts.push_back(std::make_unique<FilledHost>(records));
    if (!hosts.back()->ok()) return vscbench::Fail(state, {kGoal}, "a host failed to fill");
  }
  std::vector<std::vector<double>> batchUs(hosts.size());
  std::vector<double> fenceUs;
  bool ok = true;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && ok; ++round) {
      for (size_t h = 0; h < hosts.size() && ok; ++h) {
        FilledHost& host = *hosts[h];
        auto start = vscbench::Clock::now();
        ok = host.Send(vsctest::ProcessRequest(VSCleanupRegisterProcess::kTagId, job, 1));
        for (int v = 0; v < kVMs && ok; ++v) {
          ok = host.Send(vsctest::VMRequest(VSCleanupRegisterVM::kTagId, job, 1, "esx-07",
                                            "vm " + std::to_string(v), Guid(round, v),
                                            "snapshot:before-job"));
        }
        ok = ok && host.Fence();
        batchUs[h].push_back(vscbench::MicrosecondsSince(start));
        // Taken back again, untimed, so that every round starts alike.
        for (int v = 0; v < kVMs && ok; ++v) {
          ok = host.Send(vsctest::VMRequest(VSCleanupUnregisterVM::kTagId, job, 1, "esx-07",
                                            "vm " + std::to_string(v), Guid(round, v),
                                            "snapshot:before-job"));
        }
        ok = ok && host.Send(vsctest::ProcessRequest(VSCleanupUnregisterProcess::kTagId, job, 1)) &&
             host.Fence();
      }
      const auto start = vscbench::Clock::now();
      ok = ok && hosts[0]->Fence();
      fenceUs.push_back(vscbench::MicrosecondsSince(start));
    }
  }
  hosts.clear();
  if (!ok) return vscbench::Fail(state, {kGoal}, "a request failed");
  const double fence = vscbench::Median(fenceUs);
  std::vector<double> perRequest;
  for (size_t h = 0; h < batchUs.size(); ++h) {
    perRequest.push_back((vscbench::Median(batchUs[h]) - fence) / (kVMs + 1));
    state.counters["us_at_" + std::to_string(sizes[h])] = perRequest.back();
  }
  state.counters["fence_us"] = fence;
  vscbench::Ratio(kGoal, perRequest[2], perRequest[0], "us", vscbench::kAtMost, 2.0);
}
BENCHMARK(BM_RegistrationCostByRecords)->Iterations(1)->Unit(benchmark::kSecond);

// Runs |clients| processes doing |work|: each gets ready (connects), then
// waits for the common start, which comes once all are ready (forking many
// processes from a big one takes a while), and works for |seconds|. The sum
// of what they counted, and the longest time one took from the start (its
// work ends with a request that waits for everything before it to be
// handled).
struct Throughput {
  long messages = 0;
  double seconds = 0;
  int clientsOk = 0;
};
template <typename Work>
Throughput RunClients(int clients, double seconds, Work work) {
  struct Report {
    long messages;
    double seconds;
  };
  int ready[2];
  int go[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) return Throughput();
  const auto length =
      std::chrono::duration_cast<vscbench::Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::pair<pid_t, int>> children;
  for (int c = 0; c < clients; ++c) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) break;
    const pid_t child = fork();
    if (child == 0) {
      close(out[0]);
      close(go[1]);
      bool signalled = false;
      vscbench::Clock::time_point start;
      // Called by |work| once ready: the time its run ends.
      auto startAndDeadline = [&] {
        signalled = true;
        char byte = 0;
        (void)!write(ready[1], "r", 1);
        (void)!read(go[0], &byte, 1);  // the parent closes its end: go
        start = vscbench::Clock::now();
        return start + length;
      };
      Report report{work(c, startAndDeadline), 0};
      if (!signalled) (void)!write(ready[1], "r", 1);
      report.seconds = std::chrono::duration<double>(vscbench::Clock::now() - start).count();
      (void)!write(out[1], &report, sizeof report);
      _exit(0);
    }
    close(out[1]);
    children.emplace_back(child, out[0]);
  }
  close(ready[1]);
  close(go[0]);
  for (size_t waiting = children.size(); waiting > 0;) {
    pollfd poll{ready[0], POLLIN, 0};
    char bytes[64];
    if (::poll(&poll, 1, 60000) <= 0) break;  // a child that never gets ready
    const ssize_t got = read(ready[0], bytes, std::min<size_t>(waiting, sizeof bytes));
    if (got <= 0) break;
    waiting -= static_cast<size_t>(got);
  }
  close(go[1]);
  close(ready[0]);
  Throughput total;
  for (auto& child : children) {
    Report report{0, 0};
    if (read(child.second, &report, sizeof report) == sizeof report && report.messages > 0) {
      total.messages += report.messages;
      total.seconds = std::max(total.seconds, report.seconds);
      ++total.clientsOk;
    }
    close(child.second);
    waitpid(child.first, nullptr, 0);
  }
  return total;
}

// A raw peer of 64 job processes in another process: a thread per
// connection that reads each frame and decodes the message in it, and
// answers a cleanup-string request with one byte (the fence).
class DecodingPeer {
 public:
  DecodingPeer(const std::string& path, int connections) : path_(path) {
    TqFd listener;
    if (TqSocket::Listen(path, 256, listener).IsError()) return;
    child_ = fork();
    if (child_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::vector<std::thread> threads;
      for (int c = 0; c < connections; ++c) {
        TqFd connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) break;
        threads.emplace_back([fd = connection.release()] {
          TqFrameReader frames;
          std::string payload;
          while (!frames.Read(fd, payload).IsError()) {
            std::unique_ptr<RKMessageBase> message;
            if (RKXmlCodec::DecodeInPlace(payload, message).IsError()) break;
            if (message->getTagID() == VSCleanupHandleCleanup::kTagId && write(fd, "!", 1) != 1) {
              break;
            }
          }
          close(fd);
        });
      }
      for (auto& thread : threads) thread.join();
      _exit(0);
    }
  }
  ~DecodingPeer() {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    unlink(path_.c_str());
  }
  bool ok() const { return child_ > 0; }

 private:
  std::string path_;
  pid_t child_ = -1;
};

std::string Frame(const RKMessageBase& message) {
  std::string frame(kFrameHeaderBytes, '\0');
  RKXmlCodec::Encode(message, frame);
  return frame;
}

// The four requests of a job's life (register process, register VM,
// unregister VM, unregister process) for the calling process, as frames.
std::vector<std::string> JobFrames() {
  const uint64_t pid = static_cast<uint64_t>(getpid());
  const std::string guid = Guid(static_cast<int>(pid), 0);
  return {
      Frame(vsctest::ProcessRequest(VSCleanupRegisterProcess::kTagId, pid, 1)),
      Frame(vsctest::VMRequest(VSCleanupRegisterVM::kTagId, pid, 1, "esx-host-1.lab.example.com",
                               "build agent vm", guid, "snapshot:job-before")),
      Frame(vsctest::VMRequest(VSCleanupUnregisterVM::kTagId, pid, 1, "esx-host-1.lab.example.com",
                               "build agent vm", guid, "snapshot:job-before")),
      Frame(vsctest::ProcessRequest(VSCleanupUnregisterProcess::kTagId, pid, 1))};
}

std::string FenceFrame() {
  VSCleanupHandleCleanup request;
  RKSetString(request, VSCleanupHandleCleanup::kCleanupString, "");  // refused at once
  return Frame(request);
}

// Sends the job's four requests on |fd| in turn until |deadline|, then the
// fence, and waits for its answer; the requests sent, 0 on failure.
template <typename Start, typename Answer>
long DriveJob(int fd, Start start, Answer answer) {
  std::vector<std::string> frames = JobFrames();
  std::string fence = FenceFrame();
  const vscbench::Clock::time_point deadline = start();
  long done = 0;
  while (vscbench::Clock::now() < deadline) {
    for (std::string& frame : frames) {
      if (TqSendFrame(fd, frame).IsError()) return 0;
    }
    done += 4;
  }
  if (TqSendFrame(fd, fence).IsError() || !answer(fd)) return 0;
  return done;
}

// DriveJob on a session of the host attached to VSCLEANUP, as a job has it.
template <typename Start>
long DriveHostJob(Start start) {
  TQOnDemandSvcClient client;
  CTqNetwork session;
  if (vsctest::ConnectService("VSCLEANUP", client, session).IsError()) return 0L;
  return DriveJob(session.fd(), start, [](int fd) {
    TqFrameReader reader;
    std::string answer;
    return !reader.Read(fd, answer).IsError();
  });
}

// The same requests from 64 job processes through the real host (each
// attached to VSCLEANUP) and to a raw peer that decodes them, each process
// sending the same frames; so the two differ only in the peer. Every
// process ends its run with a request that is answered, so that what is
// counted was handled, not just sent; the sides take turns, kRounds runs
// each, and the median rates are compared. Goal: the host handles at least
// half the raw peer's rate. For comparison, the rate of 64 processes using
// VSCleanupClient (which also builds, encodes and reads /proc for every
// request) is shown as well.
//
// What was found (perf record with DWARF call graphs, perf stat on the
// host's system calls, perf annotate), and what it took to go from 0.07 of
// the peer (450,000-480,000 requests/s on 15 CPUs) to about 0.5 (2.9-3.3
// million):
//   - Every shared lock on a request's way was handed between up to 64
//     worker threads, and on this VM every hand-over to a sleeping thread
//     costs a wake-up of 25-35 us. One after the other, each became the
//     bottleneck once the one before it was gone: the host's table of
//     sessions (acquired and released by every message), the kernel's lock
//     of the one epoll set (epoll_wait and every re-arm: with a service that
//     did nothing the host reached only 0.8-1.5 million requests/s), the
//     registry lock, the journal's mutex, the process watch's lock. Now the
//     session table is in shards, connections are spread over event loops
//     (one per two CPUs), the registry (32 shards) and the process watch
//     (64 parts: with 16, 64 busy jobs still queued at their locks, 0.49-0.51
//     of the peer against 0.55-0.59) are split by pid, and journal records
//     go to lanes by pid.
//   - Then shared counters: every append wrote the journal's record number
//     and byte counts, and each such write fetched the cache line from
//     another CPU (perf annotate: two thirds of the time in Append on one
//     lock xadd). Records are now numbered per lane and the byte counts
//     gathered a KiB per lane at a time.
//   - Where the host's time goes now (5.3 CPUs busy, 1.7 us of CPU a
//     request, the machine 86% busy with the clients): a third in the
//     kernel's receive path (copies, socket buffer accounting: one frame is
//     one send of the job), a tenth in decoding, a third in the service's
//     handlers and the journal, the rest in wake-ups and malloc. About ten
//     frames come with each receive and 150 with each wake-up.
//   - With [Host] nMaxWorkers = 4 the single-loop host did better than with
//     64 (fewer threads at the one lock); the default stays 64, as fewer
//     workers would queue slow requests (a cleanup through a slow provider,
//     a status stream to a slow reader) behind each other.
//   - Fixed on the way earlier: a pidfd opened and closed for every
//     registration of the same process (now it lingers while the process
//     runs); the frame buffer grown to the whole read budget and given back
//     after each read (malloc, mmap, munmap); the messages read and the
//     sender checked under the registry lock (now before it).
//   - The goal is met here: 0.52-0.58 in six full runs on 15 CPUs, and 0.72
//     on 2 CPUs (taskset), where the host has one event loop.
void BM_RequestThroughput(benchmark::State& state) {
  const char* kGoal = "throughput_host_vs_decoding_peer";
  constexpr int kClients = 64;
  constexpr double kSeconds = 1.5;
  constexpr int kRounds = 3;
  vsctest::HostRoot root;
  root.WriteSettings("", "sLNVSCLEANUP = " + vsctest::LibraryDir() + "/libvscleanup.so\n", 0);
  {
    VSCleanupClient warm;  // launch the host before the clock runs
    if (!warm.Connect()) return vscbench::Fail(state, {kGoal}, "cannot connect to VSCLEANUP");
  }
  const std::string path = root.Path() + "/run/raw-peer.sock";
  auto failed = [](const char* side, const Throughput& run) {
    return std::to_string(kClients - run.clientsOk) + " of " + std::to_string(kClients) +
           " job processes failed " + side;
  };
  std::vector<double> hostRates;
  std::vector<double> rawRates;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const Throughput host =
          RunClients(kClients, kSeconds, [&](int, auto start) { return DriveHostJob(start); });
      if (host.clientsOk != kClients) return vscbench::Fail(state, {kGoal}, failed("(host)", host));
      DecodingPeer peer(path, kClients);
      if (!peer.ok()) return vscbench::Fail(state, {kGoal}, "cannot start the raw peer");
      const Throughput raw = RunClients(kClients, kSeconds, [&](int, auto start) {
        TqFd fd;
        if (TqSocket::Connect(path, fd).IsError()) return 0L;
        return DriveJob(fd.get(), start, [](int socket) {
          char ack = 0;
          return read(socket, &ack, 1) == 1;
        });
      });
      if (raw.clientsOk != kClients) return vscbench::Fail(state, {kGoal}, failed("(raw)", raw));
      hostRates.push_back(static_cast<double>(host.messages) / host.seconds);
      rawRates.push_back(static_cast<double>(raw.messages) / raw.seconds);
    }
    const Throughput jobs = RunClients(kClients, kSeconds, [&](int c, auto start) {
      VSCleanupClient client;
      if (!client.Connect()) return 0L;
      const std::string vmGuid = Guid(c, 0);
      const vscbench::Clock::time_point deadline = start();
      long done = 0;
      while (vscbench::Clock::now() < deadline) {
        if (!client.RegisterProcess(c, 17, 1) ||
            !client.RegisterVM("esx-host-1.lab.example.com", "build agent vm", vmGuid,
                               "snapshot:job-before") ||
            !client.UnregisterVM("esx-host-1.lab.example.com", "build agent vm", vmGuid,
                                 "snapshot:job-before") ||
            !client.UnregisterProcess(c, 17, 1)) {
          return 0L;
        }
        done += 4;
      }
      client.HandleCleanupString("");  // answered (refused) once all before are handled
      return done;
    });
    state.counters["client_per_s"] =
        jobs.seconds > 0 ? static_cast<double>(jobs.messages) / jobs.seconds : 0;
  }
  const double hostRate = vscbench::Median(hostRates);
  const double rawRate = vscbench::Median(rawRates);
  state.counters["host_per_s"] = hostRate;
  state.counters["raw_per_s"] = rawRate;
  vscbench::Ratio(kGoal, hostRate, rawRate, "requests/s", vscbench::kAtLeast, 0.5);
}
BENCHMARK(BM_RequestThroughput)->Iterations(1)->Unit(benchmark::kSecond);

// A mass death: 300 jobs with one VM each on 10 hosts, all killed at once,
// a provider call that takes 100 ms. The figure is the time from the kills
// to the end of the last cleanup; with 8 workers the ideal is 300 x 100 ms
// / 8 = 3.75 s. Goal: within 1.3 times that, at most 4.9 s.
void BM_MassDeath(benchmark::State& state) {
  constexpr int kJobs = 300;
  constexpr int kHosts = 10;
  constexpr int kCallMs = 100;
  constexpr double kIdealSeconds = kJobs * kCallMs / 1000.0 / 8;
  for (auto _ : state) {
    vsctest::ServiceFixture fixture;
    EvLogFile::SetLevel(kEvLevelError);
    std::mutex mutex;
    std::vector<vscbench::Clock::time_point> ended;
    fixture.provider.script().onCleanup = [&](const MountCtx&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kCallMs));
      std::lock_guard<std::mutex> lock(mutex);
      ended.push_back(vscbench::Clock::now());
    };
    std::string text;
    int number = 0;
    if (fixture.service().Initialize(0, nullptr, text, number, nullptr).IsError()) {
      return vscbench::Fail(state, {"mass_death_300_jobs"}, "the service did not start");
    }
    std::vector<pid_t> jobs;
    for (int i = 0; i < kJobs; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        for (;;) pause();
      }
      if (child < 0) break;
      jobs.push_back(child);
      const uint32_t pid = static_cast<uint32_t>(child);
      const TqnHandle_t session = fixture.OpenSession(pid);
      fixture.DeliverOn(session, vsctest::ProcessRequest(VSCleanupRegisterProcess::kTagId, pid,
                                                         5000 + i, 17, 1, "job"));
      fixture.DeliverOn(session, vsctest::VMRequest(VSCleanupRegisterVM::kTagId, pid, 5000 + i,
                                                    "esx-" + std::to_string(i % kHosts), "vm",
                                                    Guid(i, 0), "snapshot:before"));
    }
    const vscbench::Clock::time_point killed = vscbench::Clock::now();
    for (pid_t job : jobs) kill(job, SIGKILL);
    for (pid_t job : jobs) waitpid(job, nullptr, 0);
    const auto deadline = killed + std::chrono::seconds(60);
    size_t done = 0;
    while (vscbench::Clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        done = ended.size();
      }
      if (done >= jobs.size()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fixture.service().CleanUp();
    if (jobs.size() != static_cast<size_t>(kJobs) || done < jobs.size()) {
      return vscbench::Fail(
          state, {"mass_death_300_jobs"},
          std::to_string(done) + " of " + std::to_string(kJobs) + " VMs cleaned within 60 s");
    }
    const double seconds =
        std::chrono::duration<double>(*std::max_element(ended.begin(), ended.end()) - killed)
            .count();
    state.counters["last_cleaned_s"] = seconds;
    state.counters["ideal_s"] = kIdealSeconds;
    std::printf(
        "mass_death_300_jobs: the last VM cleaned %.2f s after the kills; ideal %d x %d ms "
        "/ 8 workers = %.2f s (%.2fx)\n",
        seconds, kJobs, kCallMs, kIdealSeconds, seconds / kIdealSeconds);
    vscbench::Value("mass_death_300_jobs", seconds, "s", vscbench::kAtMost, 1.3 * kIdealSeconds);
  }
}
BENCHMARK(BM_MassDeath)->Iterations(1)->Unit(benchmark::kSecond);

// Registration requests per second from 64 job processes through a host
// whose service keeps the journal, beside a host whose service cannot
// (its state folder is taken by a file: it tracks in memory only), the
// same frames, turns taken, medians compared. Goal: with the journal at
// least half the rate without it.
void BM_JournalRegistrationThroughput(benchmark::State& state) {
  const char* kGoal = "journal_registration_throughput";
  constexpr int kClients = 64;
  constexpr double kSeconds = 1.5;
  constexpr int kRounds = 3;
  const RootKeeper keeper;
  vsctest::HostRoot journaled;
  vsctest::HostRoot inMemory;
  for (vsctest::HostRoot* root : {&journaled, &inMemory}) {
    root->WriteSettings("", "sLNVSCLEANUP = " + vsctest::LibraryDir() + "/libvscleanup.so\n", 0);
  }
  mkdir((inMemory.Path() + "/var").c_str(), 0700);
  mkdir((inMemory.Path() + "/var/lib").c_str(), 0700);
  inMemory.WriteFile("var/lib/tqagent", "not a folder");
  for (vsctest::HostRoot* root : {&journaled, &inMemory}) {
    setenv("AGENT_ROOT", root->Path().c_str(), 1);
    VSCleanupClient warm;  // launch the host before the clock runs
    if (!warm.Connect()) return vscbench::Fail(state, {kGoal}, "cannot connect to VSCLEANUP");
  }
  auto run = [&](vsctest::HostRoot& root) {
    setenv("AGENT_ROOT", root.Path().c_str(), 1);
    return RunClients(kClients, kSeconds, [&](int, auto start) { return DriveHostJob(start); });
  };
  std::vector<double> with;
  std::vector<double> without;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const Throughput a = run(journaled);
      const Throughput b = run(inMemory);
      if (a.clientsOk != kClients || b.clientsOk != kClients) {
        return vscbench::Fail(state, {kGoal}, "a job process failed");
      }
      with.push_back(static_cast<double>(a.messages) / a.seconds);
      without.push_back(static_cast<double>(b.messages) / b.seconds);
    }
  }
  if (!journaled.WaitForLog("Cannot keep the registry", 0) &&
      !inMemory.WaitForLog("Cannot keep the registry", 1000)) {
    return vscbench::Fail(state, {kGoal}, "the host without a state folder kept a journal");
  }
  state.counters["with_per_s"] = vscbench::Median(with);
  state.counters["without_per_s"] = vscbench::Median(without);
  vscbench::Ratio(kGoal, vscbench::Median(with), vscbench::Median(without), "requests/s",
                  vscbench::kAtLeast, 0.5);
  setenv("AGENT_ROOT", journaled.Path().c_str(), 1);
  journaled.StopHost();
  setenv("AGENT_ROOT", inMemory.Path().c_str(), 1);
  inMemory.StopHost();
}
BENCHMARK(BM_JournalRegistrationThroughput)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  vscbench::RaiseDescriptorLimit();  // a pidfd per watched process
  Sleepers::Start();
  const int result = vscbench::Main(argc, argv);
  Sleepers::Stop();
  return result;
}
