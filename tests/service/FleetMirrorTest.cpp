// The fleet's logic against an in-memory store behind the same seam: the
// mirror's backlog while the store is away, the fencing of the agent's own
// cleanups, what a peer cleaned dropped on return, and a takeover's
// commits fenced by the claim.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "HostTestSupport.h"
#include "ServiceTestSupport.h"
#include "platform/fleet/ITqFleetStore.h"
#include "platform/fleet/TqFleetLayout.h"
#include "service/VSCleanupFleet.h"
#include "service/VSCleanupJournal.h"

namespace {

using ProcessFields = VirtualServer::VSCleanupProcessInfo;

// etcd's semantics that the fleet relies on, in memory: revisions, leases
// whose keys go with them, conditional commits. |down| makes every call
// fail as an unreachable cluster would.
class FakeStore final : public ITqFleetStore {
 public:
  struct State {
    std::mutex mutex;
    std::map<std::string, TqFleetKeyValue> keys;
    std::map<int64_t, bool> leases;  // id -> alive
    int64_t revision = 1;
    int64_t nextLease = 100;
    std::atomic<bool> down{false};
    std::atomic<int> commits{0};
  };
  explicit FakeStore(State& state) : state_(state) {}

  CUxError Grant(int64_t, int64_t& lease) override {
    if (state_.down) return Down();
    std::lock_guard<std::mutex> lock(state_.mutex);
    lease = state_.nextLease++;
    state_.leases[lease] = true;
    return CUxError::Success();
  }
  CUxError KeepAlive(int64_t lease, int64_t& ttl) override {
    if (state_.down) return Down();
    std::lock_guard<std::mutex> lock(state_.mutex);
    ttl = state_.leases[lease] ? 2 : 0;
    return CUxError::Success();
  }
  CUxError Revoke(int64_t lease) override {
    Expire(state_, lease);
    return CUxError::Success();
  }
  CUxError Commit(const std::vector<TqFleetCondition>& conditions,
                  const std::vector<TqFleetOp>& ops, bool& applied,
                  int64_t* revision = nullptr) override {
    if (state_.down) return Down();
    std::lock_guard<std::mutex> lock(state_.mutex);
    ++state_.commits;
    applied = true;
    for (const TqFleetCondition& condition : conditions) {
      auto found = state_.keys.find(condition.key);
      const int64_t created = found == state_.keys.end() ? 0 : found->second.createRevision;
      const int64_t wanted =
          condition.kind == TqFleetCondition::Kind::kAbsent ? 0 : condition.revision;
      if (created != wanted) applied = false;
    }
    if (applied) {
      const int64_t at = ++state_.revision;
      for (const TqFleetOp& op : ops) {
        if (op.kind == TqFleetOp::Kind::kPut) {
          TqFleetKeyValue& kv = state_.keys[op.key];
          if (kv.key.empty()) kv.createRevision = at;
          kv.key = op.key;
          kv.value = op.value;
          kv.modRevision = at;
          kv.lease = op.lease;
        } else if (op.kind == TqFleetOp::Kind::kDelete) {
          state_.keys.erase(op.key);
        } else {
          for (auto it = state_.keys.lower_bound(op.key);
               it != state_.keys.end() && it->first.compare(0, op.key.size(), op.key) == 0;) {
            it = state_.keys.erase(it);
          }
        }
      }
    }
    if (revision != nullptr) *revision = state_.revision;
    return CUxError::Success();
  }
  CUxError List(const std::string& prefix, std::vector<TqFleetKeyValue>& found) override {
    if (state_.down) return Down();
    std::lock_guard<std::mutex> lock(state_.mutex);
    found.clear();
    for (auto it = state_.keys.lower_bound(prefix);
         it != state_.keys.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      found.push_back(it->second);
    }
    return CUxError::Success();
  }
  CUxError GetMany(const std::vector<std::string>& keys,
                   std::vector<TqFleetKeyValue>& found) override {
    if (state_.down) return Down();
    std::lock_guard<std::mutex> lock(state_.mutex);
    found.clear();
    for (const std::string& key : keys) {
      auto it = state_.keys.find(key);
      found.push_back(it == state_.keys.end() ? TqFleetKeyValue() : it->second);
    }
    return CUxError::Success();
  }
  std::string Describe() const override { return "fake store"; }

  static void Expire(State& state, int64_t lease) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.leases[lease] = false;
    for (auto it = state.keys.begin(); it != state.keys.end();) {
      it = it->second.lease == lease ? state.keys.erase(it) : std::next(it);
    }
  }
  static std::vector<std::string> Keys(State& state, const std::string& prefix) {
    std::lock_guard<std::mutex> lock(state.mutex);
    std::vector<std::string> out;
    for (const auto& kv : state.keys) {
      if (kv.first.compare(0, prefix.size(), prefix) == 0) out.push_back(kv.first);
    }
    return out;
  }

 private:
  static CUxError Down() {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EHOSTUNREACH, "the fake store is down");
  }
  State& state_;
};

// A registry of journal records the fleet mirrors, and what it was asked
// to forget.
class FakeOwner final : public VSCleanupFleetOwner {
 public:
  void WithSnapshot(const std::function<void(const std::vector<std::string>&)>& take) override {
    std::lock_guard<std::mutex> lock(mutex);
    take(snapshot);
  }
  bool ForgetCleaned(uint64_t recordId, const std::vector<uint64_t>& vmIds, bool recordDone,
                     TQJobID& job) override {
    std::lock_guard<std::mutex> lock(mutex);
    forgotten[recordId] = {vmIds.size(), recordDone};
    job = 7;
    return true;
  }
  std::mutex mutex;
  std::vector<std::string> snapshot;
  std::map<uint64_t, std::pair<size_t, bool>> forgotten;
};

VSCleanupProcessInfo Record(uint64_t id, int64_t job) {
  VSCleanupProcessInfo record;
  RKSetInt64(record, ProcessFields::kPid, 4242);
  RKSetInt64(record, ProcessFields::kJobId, job);
  RKSetInt64(record, ProcessFields::kAppIdPart1, 4);
  RKSetInt64(record, ProcessFields::kAppIdPart2, 2);
  record.recordId = id;
  return record;
}

VSCleanupVMInfo Vm(uint64_t id) {
  VSCleanupVMInfo vm;
  RKSetString(vm, VirtualServer::VSCleanupVMInfo::kVmGuid, "g" + std::to_string(id));
  vm.vmId = id;
  return vm;
}

class FleetMirrorTest : public ::testing::Test {
 protected:
  std::unique_ptr<VSCleanupFleet> Make(const std::string& agent, int64_t graceSecs = 2) {
    VSCleanupFleet::Options options;
    options.settings.agentName = agent;
    options.settings.leaseSecs = 2;
    options.settings.graceSecs = graceSecs;
    options.pollMs = 50;
    return std::make_unique<VSCleanupFleet>(options, std::make_unique<FakeStore>(state_), owner_);
  }
  bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
    return vsctest::WaitFor(done, ms);
  }

  void SetUp() override {
    root_.WriteFile("etc/applications.ini", vsctest::FakeApplication("LAB", 4, 2));
  }

  vsctest::ScopedAgentRoot root_;
  FakeStore::State state_;
  FakeOwner owner_;
  const TqFleetLayout layout_{"/vscleanup/v1"};
};

TEST_F(FleetMirrorTest, ABacklogWhileTheStoreIsAwayIsKeptPerKeyAndSentOnReturn) {
  state_.down = true;
  // What the registry holds once the changes below are made.
  owner_.snapshot = {VSCleanupJournal::EncodeProcess(Record(1, 7)),
                     VSCleanupJournal::EncodeVM(1, Vm(500))};
  auto fleet = Make("a");
  fleet->Start({});
  fleet->Note(VSCleanupJournal::EncodeProcess(Record(1, 7)));
  // A thousand VMs that come and go cost nothing; one stays.
  for (uint64_t v = 1; v <= 1000; ++v) {
    fleet->Note(VSCleanupJournal::EncodeVM(1, Vm(v)));
    if (v != 500) fleet->Note(VSCleanupJournal::EncodeVMErased(1, v));
  }
  EXPECT_EQ(fleet->Waiting(), 2u);  // the record and VM 500
  // A record never written to the store is the agent's own to clean.
  EXPECT_TRUE(fleet->MayClean(1));
  state_.down = false;
  ASSERT_TRUE(WaitFor([&] { return FakeStore::Keys(state_, layout_.Records("a")).size() == 2; }));
  EXPECT_EQ(FakeStore::Keys(state_, layout_.Records("a"))[1], layout_.Vm("a", 1, 500));
  EXPECT_TRUE(fleet->Alive());
  // Erased now that it is stored: the whole record goes.
  {
    std::lock_guard<std::mutex> lock(owner_.mutex);
    owner_.snapshot.clear();
  }
  fleet->Note(VSCleanupJournal::EncodeProcessErased(1));
  ASSERT_TRUE(WaitFor([&] { return FakeStore::Keys(state_, layout_.Records("a")).empty(); }));
  fleet->Stop();
  EXPECT_TRUE(FakeStore::Keys(state_, layout_.Alive("a")).empty()) << "the lease is revoked";
}

// Changes noted by many threads at once, in bursts with pauses between
// (the writer runs dry and sleeps each time, and a change must wake it),
// all reach the store as the registry ends up, and nothing is left waiting.
TEST_F(FleetMirrorTest, ChangesNotedByManyThreadsAtOnceAllReachTheStore) {
  auto fleet = Make("a");
  fleet->Start({});
  ASSERT_TRUE(WaitFor([&] { return fleet->Alive(); }));
  constexpr uint64_t kThreads = 8;
  constexpr uint64_t kBursts = 20;
  constexpr uint64_t kRecords = 5;  // each thread's in a burst
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t burst = 0; burst < kBursts; ++burst) {
        for (uint64_t r = 0; r < kRecords; ++r) {
          const uint64_t id = 1 + (t * kBursts + burst) * kRecords + r;
          fleet->Note(VSCleanupJournal::EncodeProcess(Record(id, 7)));
          fleet->Note(VSCleanupJournal::EncodeVM(id, Vm(1)));
          fleet->Note(VSCleanupJournal::EncodeVM(id, Vm(2)));
          if (id % 3 == 0) fleet->Note(VSCleanupJournal::EncodeVMErased(id, 2));
          if (id % 5 == 0) fleet->Note(VSCleanupJournal::EncodeProcessErased(id));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> expected;
  for (uint64_t id = 1; id <= kThreads * kBursts * kRecords; ++id) {
    if (id % 5 == 0) continue;
    expected.insert(layout_.Record("a", id));
    expected.insert(layout_.Vm("a", id, 1));
    if (id % 3 != 0) expected.insert(layout_.Vm("a", id, 2));
  }
  std::set<std::string> stored;
  EXPECT_TRUE(WaitFor([&] {
    const std::vector<std::string> keys = FakeStore::Keys(state_, layout_.Records("a"));
    stored = std::set<std::string>(keys.begin(), keys.end());
    return stored == expected && fleet->Waiting() == 0;
  })) << stored.size()
      << " keys stored of " << expected.size() << ", " << fleet->Waiting() << " changes waiting";
  fleet->Stop();
}

TEST_F(FleetMirrorTest, StoredRecordsWaitUntilTheAgentStandsAndStopOnceItsLeaseIsGone) {
  state_.down = true;
  owner_.snapshot = {VSCleanupJournal::EncodeProcess(Record(9, 7))};
  auto fleet = Make("a");
  fleet->Start({9});  // came back from the journal: the store may hold it
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fleet->MayClean(9));
  state_.down = false;
  ASSERT_TRUE(WaitFor([&] { return fleet->Alive(); }));
  EXPECT_TRUE(fleet->MayClean(9));
  // Cut off: past lease + grace less the margin nothing the farm knows of
  // is cleaned here.
  state_.down = true;
  ASSERT_TRUE(WaitFor([&] { return !fleet->MayClean(9); }, 6000));
  EXPECT_TRUE(fleet->MayClean(10));
  state_.down = false;
  ASSERT_TRUE(WaitFor([&] { return fleet->MayClean(9); }, 6000));
}

TEST_F(FleetMirrorTest, BackAfterATakeoverItDropsWhatThePeerCleanedAndWaitsForAClaim) {
  // A peer claims "a" and has cleaned one VM of record 3 and all of record 4.
  int64_t peerLease = 0;
  FakeStore peer(state_);
  peer.Grant(2, peerLease);
  bool applied = false;
  peer.Commit({}, {TqFleetOp::Put(layout_.Claim("a"), "agent=b", peerLease)}, applied);
  const std::string marker = "by=b;down=" + std::to_string(TqTime() - 30) + ";job=7";
  peer.Commit({},
              {TqFleetOp::Put(layout_.CleanedVm("a", 3, 5), marker),
               TqFleetOp::Put(layout_.CleanedVm("a", 4, 6), marker),
               TqFleetOp::Put(layout_.CleanedRecord("a", 4), marker)},
              applied);
  vsctest::CapturingLog log;
  owner_.snapshot = {VSCleanupJournal::EncodeProcess(Record(3, 7)),
                     VSCleanupJournal::EncodeProcess(Record(4, 7))};
  auto fleet = Make("a");
  fleet->Start({3, 4});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(fleet->Alive()) << "the claim holds it back";
  EXPECT_FALSE(fleet->MayClean(3));
  FakeStore::Expire(state_, peerLease);  // the peer is done or gone
  ASSERT_TRUE(WaitFor([&] { return fleet->Alive(); }));
  {
    std::lock_guard<std::mutex> lock(owner_.mutex);
    EXPECT_EQ(owner_.forgotten[3], std::make_pair(size_t{1}, false));
    EXPECT_EQ(owner_.forgotten[4], std::make_pair(size_t{1}, true));
  }
  size_t lines = 0;
  for (const std::string& line : log.Messages()) {
    lines += line.find(
                 "VMs of job 7 were cleaned by agent b while this agent was unreachable for "
                 "3") != std::string::npos;
  }
  EXPECT_EQ(lines, 2u);
  EXPECT_TRUE(FakeStore::Keys(state_, layout_.Cleaned("a")).empty());
}

TEST_F(FleetMirrorTest, APeerGoneForTheGraceIsClaimedOnceAndItsRecordsReadWithTheJournalsLimits) {
  auto b = Make("b", 0);
  b->Start({});
  ASSERT_TRUE(WaitFor([&] { return b->Alive(); }));
  // Agent "a": a member without an alive key, with a record of an
  // application nobody here knows and a key whose value is not its record.
  FakeStore store(state_);
  bool applied = false;
  VSCleanupProcessInfo unknown = Record(1, 5);
  RKSetInt64(unknown, ProcessFields::kAppIdPart1, 99);
  store.Commit(
      {},
      {TqFleetOp::Put(layout_.Member("a"), "started=1"),
       TqFleetOp::Put(layout_.Record("a", 1), VSCleanupJournal::EncodeProcess(unknown)),
       TqFleetOp::Put(layout_.Record("a", 2), VSCleanupJournal::EncodeProcess(Record(3, 6)))},
      applied);
  ASSERT_TRUE(WaitFor([&] { return !FakeStore::Keys(state_, layout_.Summary("a")).empty(); }));
  // Nothing it could clean: both records stay, and it does not claim again.
  EXPECT_EQ(FakeStore::Keys(state_, layout_.Records("a")).size(), 2u);
  EXPECT_TRUE(FakeStore::Keys(state_, layout_.Claim("a")).empty());
  const int commits = state_.commits;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(FakeStore::Keys(state_, layout_.Claim("a")).empty());
  EXPECT_LT(state_.commits - commits, 20) << "no claim after claim";
  b->Stop();
}

}  // namespace
