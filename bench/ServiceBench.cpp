// The cleanup service's registry: memory per record, the monitor's walk,
// and request throughput through the real host.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

using VirtualServer::VSCleanupRegisterProcess;
using VirtualServer::VSCleanupRegisterVM;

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
    state.counters["bytes_per_process"] = static_cast<double>(withProcesses - empty) / kProcesses;
    state.counters["bytes_per_vm"] =
        static_cast<double>(withVMs - withProcesses) / (kProcesses * kVMs);
  }
}
BENCHMARK(BM_RegistryMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Children that only wait, so their pids are live processes.
class Sleepers {
 public:
  explicit Sleepers(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        for (;;) pause();
      }
      pids_.push_back(child);
    }
  }
  ~Sleepers() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
};

// One walk over 10,000 records of running processes (1,000 processes, ten
// records each). The walk holds the registry lock throughout.
void BM_MonitorWalk(benchmark::State& state) {
  constexpr int kRecords = 10000;
  Sleepers sleepers(1000);
  vsctest::ServiceFixture fixture;
  EvLogFile::SetLevel(kEvLevelError);
  for (int r = 0; r < kRecords; ++r) {
    fixture.RegisterProcess(static_cast<uint64_t>(sleepers.pids()[r % sleepers.pids().size()]), r);
  }
  fixture.service().MonitorProcesses();  // the first walk starts watching them
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) fixture.service().MonitorProcesses();
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  state.counters["records"] = kRecords;
  state.counters["ns_per_record"] = ns / (static_cast<double>(state.iterations()) * kRecords);
}
BENCHMARK(BM_MonitorWalk)->Unit(benchmark::kMillisecond);

// For comparison: the same records looked up in /proc one by one.
void BM_ProcLookupPerRecord(benchmark::State& state) {
  Sleepers sleepers(100);
  size_t i = 0;
  for (auto _ : state) {
    std::string name;
    benchmark::DoNotOptimize(GetProcessName(std::to_string(sleepers.pids()[i++ % 100]), name));
  }
}
BENCHMARK(BM_ProcLookupPerRecord);

// Runs |clients| processes doing |work| until the deadline; the sum of what
// they counted.
template <typename Work>
long RunClients(int clients, double seconds, Work work) {
  std::vector<std::pair<pid_t, int>> children;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (int c = 0; c < clients; ++c) {
    int out[2];
    if (pipe(out) != 0) break;
    const pid_t child = fork();
    if (child == 0) {
      close(out[0]);
      const long done = work(c, deadline);
      (void)!write(out[1], &done, sizeof done);
      _exit(0);
    }
    close(out[1]);
    children.emplace_back(child, out[0]);
  }
  long total = 0;
  for (auto& child : children) {
    long done = 0;
    if (read(child.second, &done, sizeof done) == sizeof done) total += done;
    close(child.second);
    waitpid(child.first, nullptr, 0);
  }
  return total;
}

// Register process, register VM, unregister VM, unregister process cycles
// from 64 job processes through the real host, beside raw one-way frames of
// the same size from 64 processes to a reader per connection.
void BM_RequestThroughput(benchmark::State& state) {
  constexpr int kClients = 64;
  constexpr double kSeconds = 3;
  for (auto _ : state) {
    vsctest::HostRoot root;
    root.WriteSettings("", "sLNVSCLEANUP = " + vsctest::LibraryDir() + "/libvscleanup.so\n", 0);
    {
      VSCleanupClient warm;  // launch the host before the clock runs
      warm.Connect();
    }
    const long requests = RunClients(kClients, kSeconds, [](int c, auto deadline) {
      VSCleanupClient client;
      long done = 0;
      const std::string guid = Guid(c, 0);
      while (std::chrono::steady_clock::now() < deadline) {
        if (!client.RegisterProcess(c, 17, 1) ||
            !client.RegisterVM("esx-host-1.lab.example.com", "build agent vm", guid,
                               "snapshot:job-before") ||
            !client.UnregisterVM("esx-host-1.lab.example.com", "build agent vm", guid,
                                 "snapshot:job-before") ||
            !client.UnregisterProcess(c, 17, 1)) {
          break;
        }
        done += 4;
      }
      return done;
    });
    // Raw: the same number of connections, frames of a register-VM size.
    std::string frame(kFrameHeaderBytes, '\0');
    RKXmlCodec::Encode(
        vsctest::VMRequest(VSCleanupRegisterVM::kTagId, 1234, 1, "esx-host-1.lab.example.com",
                           "build agent vm", Guid(1, 0), "snapshot:job-before"),
        frame);
    const std::string path = root.Path() + "/run/raw.sock";
    TqFd listener;
    TqSocket::Listen(path, 128, listener);
    const pid_t reader = fork();
    if (reader == 0) {
      std::vector<std::thread> threads;
      for (int c = 0; c < kClients; ++c) {
        TqFd connection(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        threads.emplace_back([fd = connection.release()] {
          TqFrameReader frames;
          std::string payload;
          while (!frames.Read(fd, payload).IsError()) {
          }
          close(fd);
        });
      }
      for (auto& thread : threads) thread.join();
      _exit(0);
    }
    const long raw = RunClients(kClients, kSeconds, [&](int, auto deadline) {
      TqFd fd;
      if (TqSocket::Connect(path, fd).IsError()) return 0L;
      long done = 0;
      std::string copy = frame;
      while (std::chrono::steady_clock::now() < deadline) {
        if (TqSendFrame(fd.get(), copy).IsError()) break;
        ++done;
      }
      return done;
    });
    waitpid(reader, nullptr, 0);
    state.counters["host_requests_per_s"] = requests / kSeconds;
    state.counters["raw_messages_per_s"] = raw / kSeconds;
    state.counters["ratio"] = raw > 0 ? static_cast<double>(requests) / raw : 0;
  }
}
BENCHMARK(BM_RequestThroughput)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

VSC_BENCH_MAIN({{"BM_RegistryMemory/iterations:1:bytes_per_vm", "", 512},
                {"BM_RegistryMemory/iterations:1:bytes_per_process", "", 1024},
                {"BM_MonitorWalk:ns_per_record", "", 2000}});
