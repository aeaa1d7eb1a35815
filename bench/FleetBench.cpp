// Fleet mode against real etcd members started here (three members on free
// loopback ports, each with its own data folder, stopped by pid): how many
// registrations a host handles while its registry is mirrored to etcd
// beside one that keeps it to itself, how soon after a dead agent's lease
// runs out a peer cleans the first of its VMs, and how long a peer takes
// over 1,000 records. The agents run with the test settings (lease 2 s,
// takeover grace 2 s). Without an etcd server (/usr/bin/etcd) the program
// says so and measures nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "../tests/e2e/E2ESupport.h"
#include "../tests/e2e/FleetAgent.h"
#include "../tests/service/ServiceTestSupport.h"
#include "BenchMain.h"
#include "EtcdCluster.h"
#include "platform/fleet/TqFleetLayout.h"
#include "platform/messages/RKXmlCodec.h"
#include "platform/sessions/TqFrame.h"

namespace {

using VirtualServer::VSCleanupHandleCleanup;
using VirtualServer::VSCleanupRegisterProcess;
using VirtualServer::VSCleanupRegisterVM;
using VirtualServer::VSCleanupUnregisterProcess;
using VirtualServer::VSCleanupUnregisterVM;
using vsctest::EtcdCluster;
using vsctest::FleetAgent;

constexpr char kEtcdServer[] = "/usr/bin/etcd";
const TqFleetLayout kLayout("/vscleanup/v1");
// The agents' test settings (FleetAgent).
constexpr double kGraceSeconds = 2;

double RealSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

double SecondsBetween(vscbench::Clock::time_point from, vscbench::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Whether the etcd module is there to measure with; reports |goals|
// without a figure when it is not (etcd is installed, so it should be).
bool HaveModule(benchmark::State& state, const std::vector<std::string>& goals) {
  if (vsctest::HaveEtcd()) return true;
  vscbench::Fail(state, goals,
                 "the fleet module tqagent/fleet/etcd.so is missing: its build needs gRPC, "
                 "protobuf and etcd's .proto files");
  return false;
}

std::string Frame(const RKMessageBase& message) {
  std::string frame(kFrameHeaderBytes, '\0');
  RKXmlCodec::Encode(message, frame);
  return frame;
}

// Sends |frames| on |fd|, then a request that is answered (refused) once
// everything before it on the session was handled, and waits for that
// answer.
bool SendAndFence(int fd, std::vector<std::string>& frames) {
  VSCleanupHandleCleanup fence;
  RKSetString(fence, VSCleanupHandleCleanup::kCleanupString, "");
  std::string fenceFrame = Frame(fence);
  for (std::string& frame : frames) {
    if (TqSendFrame(fd, frame).IsError()) return false;
  }
  if (TqSendFrame(fd, fenceFrame).IsError()) return false;
  TqFrameReader reader;
  std::string answer;
  return !reader.Read(fd, answer).IsError();
}

// Attaches |session| to the cleanup service of the host of |root|.
bool Attach(const std::string& root, TQOnDemandSvcClient& client, CTqNetwork& session) {
  setenv("AGENT_ROOT", root.c_str(), 1);
  return !vsctest::ConnectService("VSCLEANUP", client, session).IsError();
}

// Reads one byte from each of |count| writers of |fd|, each within
// |timeoutMs|; true when every one wrote '+'.
bool AllSaidYes(int fd, size_t count, int timeoutMs) {
  bool yes = true;
  for (size_t got = 0; got < count;) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, timeoutMs) <= 0) return false;
    char bytes[256];
    const ssize_t n = read(fd, bytes, std::min(sizeof bytes, count - got));
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) yes = yes && bytes[i] == '+';
    got += static_cast<size_t>(n);
  }
  return yes;
}

// Starts |count| job processes of |agent|: job |firstJob| + i registers
// itself for application 4:2 (the agents' "E2E") with |vms| VMs on esx-07
// ("vm<job>-<v>", GUID "g<job>-<v>", cleanup text "domain"), leaves its
// session once the host handled them, and stays until killed. They become
// the agent's jobs. False when one was not registered within 30 s.
bool StartJobs(FleetAgent& agent, int firstJob, int count, int vms) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return false;
  int started = 0;
  for (; started < count; ++started) {
    const pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(ready[0]);
      bool ok = false;
      {
        TQOnDemandSvcClient client;
        CTqNetwork session;
        if (Attach(agent.Root(), client, session)) {
          const uint64_t self = static_cast<uint64_t>(getpid());
          const TQJobID job = firstJob + started;
          std::vector<std::string> frames = {Frame(vsctest::ProcessRequest(
              VSCleanupRegisterProcess::kTagId, self, job, 4, 2, "bench-job"))};
          for (int v = 0; v < vms; ++v) {
            const std::string id = std::to_string(job) + "-" + std::to_string(v);
            frames.push_back(Frame(vsctest::VMRequest(VSCleanupRegisterVM::kTagId, self, job,
                                                      "esx-07", "vm" + id, "g" + id, "domain")));
          }
          ok = SendAndFence(session.fd(), frames);
        }
      }
      (void)!write(ready[1], ok ? "+" : "-", 1);
      for (;;) pause();
    }
    if (child < 0) break;
    agent.AdoptJob(child);
  }
  close(ready[1]);
  const bool ok = started == count && AllSaidYes(ready[0], static_cast<size_t>(count), 30000);
  close(ready[0]);
  return ok;
}

// How many of |agent|'s VMs the store holds (-1 when it cannot be read).
long StoredVms(ITqFleetStore& store, const std::string& agent) {
  std::vector<TqFleetKeyValue> found;
  if (store.List(kLayout.Records(agent), found).IsError()) return -1;
  return std::count_if(found.begin(), found.end(), [](const TqFleetKeyValue& kv) {
    return kv.key.find("/vms/") != std::string::npos;
  });
}

bool KeyExists(ITqFleetStore& store, const std::string& key) {
  std::vector<TqFleetKeyValue> found;
  return !store.GetMany({key}, found).IsError() && !found[0].key.empty();
}

// A cleanup command that notes each VM with the moment it was called:
// "host|name|guid|job|cleanup|epoch-seconds".
constexpr char kTimedCleanup[] =
    "#!/bin/bash\necho \"$1|$2|$3|$4|$5|$EPOCHREALTIME\" >> \"$AGENT_ROOT/cleaned\"\n";

// What |agents| cleaned: the GUID of each line and its time, sorted by time.
std::vector<std::pair<double, std::string>> CleanedAt(
    const std::vector<std::unique_ptr<FleetAgent>>& agents) {
  std::vector<std::pair<double, std::string>> cleaned;
  for (const auto& agent : agents) {
    for (const std::string& line : agent->Cleaned()) {
      std::vector<std::string> fields;
      std::istringstream in(line);
      for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
      if (fields.size() == 6) cleaned.emplace_back(std::atof(fields[5].c_str()), fields[2]);
    }
  }
  std::sort(cleaned.begin(), cleaned.end());
  return cleaned;
}

// Registration requests per second from 64 job processes through a host
// whose registry is mirrored to etcd beside a host without [Fleet], the
// same requests, turns taken (vscbench::Interleave), medians compared. In
// a turn each process registers a job and kVMs VMs of it; untimed, they
// are taken back again, and after the mirrored host's turn its registry is
// first seen whole in etcd and then gone from it again, so that what the
// mirror still had to write weighs on neither side's next turn. Every VM
// is a key the mirror must write, as with jobs that live longer than a
// commit takes. Goal: with the mirror at least half the rate without it.
void BM_MirrorRegistrationThroughput(benchmark::State& state) {
  const std::vector<std::string> goals = {"fleet_registration_throughput"};
  if (!HaveModule(state, goals)) return;
  constexpr int kClients = 64;
  constexpr int kVMs = 120;
  constexpr int kRounds = 10;
  constexpr size_t kRequests = kClients * (kVMs + 1);
  EtcdCluster cluster(3);
  if (!cluster.Start()) return vscbench::Fail(state, goals, "etcd: " + cluster.LastError());
  std::unique_ptr<ITqFleetStore> store = cluster.Store();
  if (!store) return vscbench::Fail(state, goals, "etcd: " + cluster.LastError());
  // Their hosts are stopped, and AGENT_ROOT is put back, when they go.
  vsctest::HostRoot mirrored;
  vsctest::HostRoot plain;
  const std::string library = "sLNVSCLEANUP = " + vsctest::LibraryDir() + "/libvscleanup.so\n";
  mirrored.WriteSettings("[Fleet]\nsEndpoints = " + cluster.Endpoints() + "\nsAgentName = bench\n",
                         library, 0);
  plain.WriteSettings("", library, 0);
  for (vsctest::HostRoot* root : {&mirrored, &plain}) {
    TQOnDemandSvcClient client;  // launch the host before the clock runs
    CTqNetwork session;
    if (!Attach(root->Path(), client, session)) {
      return vscbench::Fail(state, goals, "cannot connect to VSCLEANUP");
    }
  }
  if (!vsctest::WaitFor([&] { return KeyExists(*store, kLayout.Alive("bench")); }, 15000)) {
    return vscbench::Fail(state, goals, "the mirrored host did not join the farm within 15 s");
  }

  // The job processes: each attached to both hosts, doing what it is told
  // ('M'/'P' register on the mirrored/plain host, 'm'/'p' take it back)
  // and answering '+' on |done| when its requests were handled.
  int done[2];
  if (pipe2(done, O_CLOEXEC) != 0) return vscbench::Fail(state, goals, "pipe failed");
  std::vector<std::pair<pid_t, int>> clients;
  for (int c = 0; c < kClients; ++c) {
    int orders[2];
    if (pipe2(orders, O_CLOEXEC) != 0) break;
    const pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(orders[1]);
      close(done[0]);
      // The others' orders are not its own: each sees the end of its own
      // when the parent closes it.
      for (auto& other : clients) close(other.second);
      TQOnDemandSvcClient mirroredClient;
      TQOnDemandSvcClient plainClient;
      CTqNetwork toMirrored;
      CTqNetwork toPlain;
      const bool attached = Attach(mirrored.Path(), mirroredClient, toMirrored) &&
                            Attach(plain.Path(), plainClient, toPlain);
      const uint64_t self = static_cast<uint64_t>(getpid());
      const TQJobID job = 1000 + c;
      std::vector<std::string> add = {
          Frame(vsctest::ProcessRequest(VSCleanupRegisterProcess::kTagId, self, job))};
      std::vector<std::string> takeBack;
      for (int v = 0; v < kVMs; ++v) {
        char guid[40];
        std::snprintf(guid, sizeof guid, "6695eb01-f6a4-%04x-79aa-%012x", v, c);
        const std::string name = "build agent vm " + std::to_string(v);
        add.push_back(Frame(vsctest::VMRequest(VSCleanupRegisterVM::kTagId, self, job,
                                               "esx-host-1.lab.example.com", name, guid,
                                               "snapshot:before-job")));
        takeBack.push_back(Frame(vsctest::VMRequest(VSCleanupUnregisterVM::kTagId, self, job,
                                                    "esx-host-1.lab.example.com", name, guid,
                                                    "snapshot:before-job")));
      }
      takeBack.push_back(
          Frame(vsctest::ProcessRequest(VSCleanupUnregisterProcess::kTagId, self, job)));
      (void)!write(done[1], attached ? "+" : "-", 1);
      char order = 0;
      while (attached && read(orders[0], &order, 1) == 1) {
        const int fd = order == 'M' || order == 'm' ? toMirrored.fd() : toPlain.fd();
        const bool ok = SendAndFence(fd, order == 'M' || order == 'P' ? add : takeBack);
        (void)!write(done[1], ok ? "+" : "-", 1);
      }
      _exit(0);
    }
    close(orders[0]);
    if (child < 0) {
      close(orders[1]);
      break;
    }
    clients.emplace_back(child, orders[1]);
  }
  close(done[1]);
  struct Clients {
    std::vector<std::pair<pid_t, int>>& all;
    int done;
    ~Clients() {
      for (auto& client : all) {
        close(client.second);  // the end of its orders
        waitpid(client.first, nullptr, 0);
      }
      close(done);
    }
  } reap{clients, done[0]};
  if (clients.size() != static_cast<size_t>(kClients) ||
      !AllSaidYes(done[0], clients.size(), 60000)) {
    return vscbench::Fail(state, goals, "a job process could not attach to both hosts");
  }
  auto order = [&](char what) {
    for (auto& client : clients) {
      if (write(client.second, &what, 1) != 1) return false;
    }
    return AllSaidYes(done[0], clients.size(), 60000);
  };

  std::vector<double> catchUpSeconds;
  std::string failure;
  auto settle = [&](bool afterMirrored) {
    if (!afterMirrored) return order('p');
    const vscbench::Clock::time_point registered = vscbench::Clock::now();
    if (!vsctest::WaitFor(
            [&] { return StoredVms(*store, "bench") == static_cast<long>(kClients) * kVMs; },
            60000)) {
      failure = "the mirror did not write the registry to etcd within 60 s";
      return false;
    }
    catchUpSeconds.push_back(SecondsBetween(registered, vscbench::Clock::now()));
    // Gone from etcd twice in a row: nothing of it is on its way any more.
    bool emptyBefore = false;
    if (!order('m') || !vsctest::WaitFor(
                           [&] {
                             const bool empty = StoredVms(*store, "bench") == 0;
                             const bool twice = empty && emptyBefore;
                             emptyBefore = empty;
                             if (!twice) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                             return twice;
                           },
                           60000)) {
      failure = "the mirror did not take the registry back from etcd within 60 s";
      return false;
    }
    return true;
  };
  vscbench::Interleaved times;
  for (auto _ : state) {
    times = vscbench::Interleave(
        kRounds, [&] { return order('M'); }, [&] { return order('P'); }, settle);
  }
  if (!times.complete) {
    return vscbench::Fail(state, goals, failure.empty() ? "a job process failed" : failure);
  }
  const double with = kRequests / (vscbench::Median(times.a) / 1e6);
  const double without = kRequests / (vscbench::Median(times.b) / 1e6);
  state.counters["mirrored_per_s"] = with;
  state.counters["plain_per_s"] = without;
  state.counters["etcd_catch_up_ms"] = vscbench::Median(catchUpSeconds) * 1000;
  std::printf(
      "fleet_registration_throughput: %.0f requests/s mirrored to etcd, %.0f without; etcd "
      "held the %d VMs %.0f ms after their registration (median of %d)\n",
      with, without, kClients * kVMs, vscbench::Median(catchUpSeconds) * 1000, kRounds);
  vscbench::Ratio("fleet_registration_throughput", with, without, "requests/s", vscbench::kAtLeast,
                  0.5);
}
BENCHMARK(BM_MirrorRegistrationThroughput)->Iterations(1)->Unit(benchmark::kSecond);

// Three rounds: agent v<n> with two jobs of two VMs each, mirrored, has its
// host and jobs SIGKILLed; b and c race to take it over. The figure is
// the time from the moment its lease ran out (its alive key gone from
// etcd, which the test sees as the peers do) to the first call of a
// peer's cleanup command for one of its VMs, the longest of the rounds.
// Goal: at most the grace (2 s) + 1 s.
void BM_LeaseExpiryToFirstCleanup(benchmark::State& state) {
  const std::vector<std::string> goals = {"fleet_lease_expiry_to_first_cleanup"};
  if (!HaveModule(state, goals)) return;
  constexpr int kRounds = 3;
  constexpr int kJobs = 2;
  constexpr int kVMs = 2;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  EtcdCluster cluster(3);
  if (!cluster.Start()) return vscbench::Fail(state, goals, "etcd: " + cluster.LastError());
  std::unique_ptr<ITqFleetStore> store = cluster.Store();
  if (!store) return vscbench::Fail(state, goals, "etcd: " + cluster.LastError());
  std::vector<std::unique_ptr<FleetAgent>> peers;
  for (const char* name : {"b", "c"}) {
    peers.push_back(std::make_unique<FleetAgent>(name, cluster.Endpoints()));
    peers.back()->Write("cleanup.sh", kTimedCleanup, 0755);
    if (!peers.back()->StartHost()) return vscbench::Fail(state, goals, "a host did not start");
  }
  std::vector<double> delays;
  std::vector<double> expiries;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string name = "v" + std::to_string(round);
      FleetAgent victim(name, cluster.Endpoints());
      const int firstJob = 100 * (round + 1);
      if (!victim.StartHost() || !StartJobs(victim, firstJob, kJobs, kVMs)) {
        return vscbench::Fail(state, goals, "agent " + name + " did not register its jobs");
      }
      if (!vsctest::WaitFor([&] { return StoredVms(*store, name) == kJobs * kVMs; }, 15000)) {
        return vscbench::Fail(state, goals, "agent " + name + "'s VMs did not reach etcd");
      }
      const double killedAt = RealSeconds();
      victim.KillAll();
      double expiredAt = 0;
      if (!vsctest::WaitFor(
              [&] {
                if (KeyExists(*store, kLayout.Alive(name))) return false;
                expiredAt = RealSeconds();
                return true;
              },
              10000)) {
        return vscbench::Fail(state, goals, "agent " + name + "'s lease did not run out");
      }
      std::set<std::string> guids;
      for (int job = firstJob; job < firstJob + kJobs; ++job) {
        for (int v = 0; v < kVMs; ++v) {
          guids.insert("g" + std::to_string(job) + "-" + std::to_string(v));
        }
      }
      double first = 0;
      size_t cleaned = 0;
      vsctest::WaitFor(
          [&] {
            first = 0;
            cleaned = 0;
            for (const auto& entry : CleanedAt(peers)) {
              if (guids.count(entry.second) == 0) continue;
              if (cleaned++ == 0) first = entry.first;
            }
            return cleaned >= guids.size() && !KeyExists(*store, kLayout.Alive(name)) &&
                   !KeyExists(*store, kLayout.Member(name));
          },
          20000);
      if (cleaned != guids.size()) {
        return vscbench::Fail(state, goals,
                              std::to_string(cleaned) + " cleanups of agent " + name + "'s " +
                                  std::to_string(guids.size()) +
                                  " VMs within 20 s of its lease's end (each once)");
      }
      delays.push_back(first - expiredAt);
      expiries.push_back(expiredAt - killedAt);
    }
  }
  const double longest = *std::max_element(delays.begin(), delays.end());
  state.counters["longest_s"] = longest;
  state.counters["median_s"] = vscbench::Median(delays);
  state.counters["kill_to_lease_end_s"] = vscbench::Median(expiries);
  std::printf(
      "fleet_lease_expiry_to_first_cleanup: a dead agent's first VM cleaned %.2f s after its "
      "lease ran out (longest of %d rounds, median %.2f s); bound: the grace %.0f s + 1 s = "
      "%.0f s; kill to the lease's end %.2f s (lease 2 s)\n",
      longest, kRounds, vscbench::Median(delays), kGraceSeconds, kGraceSeconds + 1,
      vscbench::Median(expiries));
  vscbench::Value("fleet_lease_expiry_to_first_cleanup", longest, "s", vscbench::kAtMost,
                  kGraceSeconds + 1);
}
BENCHMARK(BM_LeaseExpiryToFirstCleanup)->Iterations(1)->Unit(benchmark::kSecond);

// Agent a with 1,000 records (a job process each, one VM each) has its
// host and jobs SIGKILLed; b and c race for the claim, and the winner
// cleans through a command that takes 10 ms (sleep 0.01). The figure is
// the time from the claim appearing in etcd to the takeover's summary
// (the last VM cleaned, a's keys gone). Goal: at most 5 s.
void BM_TakeoverOf1000Records(benchmark::State& state) {
  const std::vector<std::string> goals = {"fleet_takeover_1000_records"};
  if (!HaveModule(state, goals)) return;
  constexpr int kRecords = 1000;
  constexpr int kWorkers = 16;  // a takeover's cleanups at once
  constexpr double kCallSeconds = 0.01;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  vscbench::RaiseDescriptorLimit();
  EtcdCluster cluster(3);
  if (!cluster.Start()) return vscbench::Fail(state, goals, "etcd: " + cluster.LastError());
  std::unique_ptr<ITqFleetStore> store = cluster.Store();
  if (!store) return vscbench::Fail(state, goals, "etcd: " + cluster.LastError());
  std::vector<std::unique_ptr<FleetAgent>> peers;
  for (const char* name : {"b", "c"}) {
    peers.push_back(std::make_unique<FleetAgent>(name, cluster.Endpoints()));
    peers.back()->Write("cleanup.sh",
                        "#!/bin/sh\necho \"$1|$2|$3|$4|$5|0\" >> \"$AGENT_ROOT/cleaned\"\n"
                        "exec sleep 0.01\n",
                        0755);
    if (!peers.back()->StartHost()) return vscbench::Fail(state, goals, "a host did not start");
  }
  for (auto _ : state) {
    FleetAgent victim("a", cluster.Endpoints());
    if (!victim.StartHost() || !StartJobs(victim, 1, kRecords, 1)) {
      return vscbench::Fail(state, goals, "agent a did not register its jobs");
    }
    if (!vsctest::WaitFor([&] { return StoredVms(*store, "a") == kRecords; }, 60000)) {
      return vscbench::Fail(state, goals, "agent a's VMs did not reach etcd within 60 s");
    }
    const vscbench::Clock::time_point killed = vscbench::Clock::now();
    victim.KillAll();
    vscbench::Clock::time_point claimed{};
    vscbench::Clock::time_point finished{};
    vsctest::WaitFor(
        [&] {
          std::vector<TqFleetKeyValue> found;
          if (store->GetMany({kLayout.Claim("a"), kLayout.Summary("a")}, found).IsError()) {
            return false;
          }
          const vscbench::Clock::time_point now = vscbench::Clock::now();
          if (!found[0].key.empty() && claimed == vscbench::Clock::time_point{}) claimed = now;
          if (!found[1].key.empty()) finished = now;
          return finished != vscbench::Clock::time_point{};
        },
        60000);
    std::vector<std::string> cleaned;
    std::vector<size_t> byPeer;
    for (const auto& peer : peers) {
      const std::vector<std::string> lines = peer->Cleaned();
      byPeer.push_back(lines.size());
      cleaned.insert(cleaned.end(), lines.begin(), lines.end());
    }
    const size_t distinct = std::set<std::string>(cleaned.begin(), cleaned.end()).size();
    std::vector<TqFleetKeyValue> left;
    const bool gone = !store->List(kLayout.Agent("a"), left).IsError() && left.empty();
    if (finished == vscbench::Clock::time_point{} || claimed == vscbench::Clock::time_point{} ||
        cleaned.size() != kRecords || distinct != kRecords || !gone) {
      return vscbench::Fail(state, goals,
                            std::to_string(cleaned.size()) + " cleanups (" +
                                std::to_string(distinct) + " distinct VMs) of agent a's " +
                                std::to_string(kRecords) + " within 60 s of its death, its keys " +
                                (gone ? "gone" : "not gone"));
    }
    const double seconds = SecondsBetween(claimed, finished);
    const double ideal = kRecords * kCallSeconds / kWorkers;
    state.counters["takeover_s"] = seconds;
    state.counters["kill_to_claim_s"] = SecondsBetween(killed, claimed);
    state.counters["vms_by_b"] = static_cast<double>(byPeer[0]);
    state.counters["vms_by_c"] = static_cast<double>(byPeer[1]);
    std::printf(
        "fleet_takeover_1000_records: %d records cleaned in %.2f s from the claim (%zu by b, "
        "%zu by c); ideal %d x %.0f ms / %d at once = %.2f s; kill to claim %.2f s (lease 2 s "
        "+ grace 2 s)\n",
        kRecords, seconds, byPeer[0], byPeer[1], kRecords, kCallSeconds * 1000, kWorkers, ideal,
        SecondsBetween(killed, claimed));
    vscbench::Value("fleet_takeover_1000_records", seconds, "s", vscbench::kAtMost, 5);
  }
}
BENCHMARK(BM_TakeoverOf1000Records)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (access(kEtcdServer, X_OK) != 0) {
    std::printf(
        "bench_fleet: no etcd server (%s, Debian's etcd-server): the fleet benchmarks are "
        "skipped\n",
        kEtcdServer);
    return 0;
  }
  return vscbench::Main(argc, argv);
}
