// The host under a soak: while 2,000 attached sessions sit idle, 40 stall
// in the middle of a frame and a flood of connections opens and closes as
// fast as it can, one legitimate client does round trips. Reported: the
// client's round-trip p50 and p99 and the host's memory (VmRSS) when idle,
// at its highest during the soak and at the end.
//
// Goals: p99 <= 50 ms; the host grows by at most 64 MiB over its idle size
// with everything above open (a few kB per connection and the threads that
// serve them).
//
// The command provider's cost per VM beside spawning the same command is
// measured by bench_provider.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchMain.h"
#include "HostTestSupport.h"
#include "platform/messages/RKField.h"
#include "platform/sessions/TqSocket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIdleSessions = 2000;
constexpr int kStalledSessions = 40;
constexpr auto kSoakTime = std::chrono::seconds(10);
constexpr double kP99GoalMs = 50;
constexpr double kRssGrowthGoalMiB = 64;

constexpr RKField kSeq{1, 1, 0x63000001ul, 1};

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  const size_t at = std::min(samples.size() - 1, static_cast<size_t>(fraction * samples.size()));
  std::nth_element(samples.begin(), samples.begin() + at, samples.end());
  return samples[at];
}

struct Attached {
  TQOnDemandSvcClient client;
  CTqNetwork session;
};

void BM_Soak(benchmark::State& state) {
  // Room for every connection of the soak in this process.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < kIdleSessions + kStalledSessions + 256) {
    state.SkipWithError("the descriptor limit is too low for the soak");
    return;
  }
  vsctest::HostRoot root("[TestService]\nnQuiet = 1\n");
  Attached legitimate;
  if (vsctest::ConnectService("TESTSVC", legitimate.client, legitimate.session).IsError()) {
    state.SkipWithError("no host");
    return;
  }
  const pid_t host = root.HostPid();
  RKMessageBase request(99, 1);
  RKSetInt64(request, kSeq, 1);
  auto roundTrip = [&]() {
    bool lost = false;
    RKMessageBase* reply = nullptr;
    if (legitimate.session.SendXMLMessage(request, 0, 10, lost).IsError() ||
        legitimate.session.ReceiveXMLMessage(nullptr, reply, nullptr, 0, 10, lost).IsError()) {
      return false;
    }
    delete reply;
    return true;
  };
  roundTrip();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long idleKiB = RssKiB(host);

  std::vector<std::unique_ptr<Attached>> idle;
  for (int i = 0; i < kIdleSessions; ++i) {
    auto made = std::make_unique<Attached>();
    if (vsctest::ConnectService("TESTSVC", made->client, made->session).IsError()) break;
    idle.push_back(std::move(made));
  }
  std::vector<std::unique_ptr<Attached>> stalled;
  const std::string half = std::string("\0\0\0\x64", 4) + "<m ns=\"99\"";
  for (int i = 0; i < kStalledSessions; ++i) {
    auto made = std::make_unique<Attached>();
    if (vsctest::ConnectService("TESTSVC", made->client, made->session).IsError()) break;
    if (write(made->session.fd(), half.data(), half.size()) < 0) break;
    stalled.push_back(std::move(made));
  }
  if (idle.size() != kIdleSessions || stalled.size() != kStalledSessions) {
    state.SkipWithError("could not open every session of the soak");
    return;
  }

  std::atomic<bool> stop{false};
  std::atomic<long> floods{0};
  std::thread flood([&] {
    const std::string path = TQOnDemandSvcClient::HostSocketPath();
    while (!stop) {
      TqFd fd;
      if (!TqSocket::Connect(path, fd).IsError()) ++floods;
    }
  });
  std::atomic<long> peakKiB{RssKiB(host)};
  std::thread sampler([&] {
    while (!stop) {
      peakKiB = std::max(peakKiB.load(), RssKiB(host));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::vector<double> ms;
  bool failed = false;
  for (auto _ : state) {
    const auto end = Clock::now() + kSoakTime;
    while (Clock::now() < end) {
      const auto start = Clock::now();
      if (!roundTrip()) {
        failed = true;
        break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  stop = true;
  flood.join();
  sampler.join();
  if (failed) state.SkipWithError("a round trip of the legitimate client failed");
  const long endKiB = RssKiB(host);
  state.counters["round_trips"] = static_cast<double>(ms.size());
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  state.counters["floods"] = static_cast<double>(floods.load());
  state.counters["rss_idle_mib"] = idleKiB / 1024.0;
  state.counters["rss_peak_mib"] = peakKiB / 1024.0;
  state.counters["rss_end_mib"] = endKiB / 1024.0;
  state.counters["rss_growth_mib"] = (peakKiB - idleKiB) / 1024.0;
}
BENCHMARK(BM_Soak)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

VSC_BENCH_MAIN({{"BM_Soak/iterations:1:p99_ms", "", kP99GoalMs},
                {"BM_Soak/iterations:1:rss_growth_mib", "", kRssGrowthGoalMiB}});
