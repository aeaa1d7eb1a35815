// VSCleanupFleet: the cleanup service's part in a farm of agents that
// share a fleet store (etcd), so that when an agent machine dies a peer
// cleans its jobs' VMs.
//
// Mirror. Every change the service journals is noted here (Note) and
// written to the store under the agent's own keys (TqFleetLayout), by a
// writer thread, one commit of at most kMaxOpsPerCommit changes at a time:
// the store lags the registry by at most the batch in flight. What waits
// is kept per key, the latest change only (a VM added and taken back while
// the store is away costs nothing), so a backlog is bounded by what the
// registry and the store hold, not by how much changed. It waits in lanes
// by record id, each under a lock of its own, so that the registry's
// shards noting changes at once do not queue at one lock; a record's keys
// are all in its lane. Every commit holds only while the agent's own alive
// key is the one it made: an agent that lost its lease writes nothing
// until it has come back (below).
//
// Liveness. The agent holds a lease (nLeaseSecs), kept alive every third of
// it, and its alive key on it. It makes the key only when no peer claims
// it (a takeover runs): then it waits until the claim is gone. Each time it
// (re)gains the key it first reconciles: the VMs a peer cleaned for it
// (P/cleaned/<agent>/) are dropped from the registry without being cleaned
// again, one line per job; then the store is brought to what the registry
// holds (the local journal is the truth).
//
// Fencing of its own cleanups. A record that may be in the store may be
// taken over by a peer once the agent's alive key has been gone for the
// grace. So the agent cleans such a record only while it holds its alive
// key, reconciled, and less than lease + grace (less a margin) has passed
// since its last keep-alive was sent (MayClean); a record never written to
// the store is its own alone and may always be cleaned. A cleanup that
// started in time may still run past that moment.
//
// Takeover. While alive, it looks at every member's alive key a few times a
// second. A member whose key has been gone for nTakeoverGraceSecs (by this
// host's own clock, from when it first saw it gone) is claimed with a
// create-if-absent commit of P/takeover/<agent> on this agent's lease,
// conditioned on the member's alive key being absent, so an agent coming
// back and a peer claiming it never both succeed. The winner cleans the
// member's records through its own engine and providers, several at once;
// each VM cleaned is deleted from the store together with a marker for its
// owner in one commit conditioned on still holding the claim; a VM that
// fails keeps its back-off in the store. A record of an application this
// host does not know stays, with a line. When nothing is left the
// member's keys go and a summary stays (P/takeovers/<agent>). A winner that
// dies loses the claim with its lease and another host goes on from the
// store.
//
// Owner. The service hands in what the fleet needs of the registry
// (VSCleanupFleetOwner); the fleet never calls it with its own locks held,
// and the service calls Note under a shard's lock, so the order is: shard
// locks, then the fleet's lock, then a lane's. Note takes its lane's lock
// alone, and the fleet's lock only to wake a sleeping writer.
//
// Thread-safety: Note, MayClean and StatusLine from any thread; Start and
// Stop by the service, once each. The fleet owns its store and threads.
#ifndef VSCLEANUP_SERVICE_VSCLEANUPFLEET_H
#define VSCLEANUP_SERVICE_VSCLEANUPFLEET_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/TqTypes.h"
#include "platform/fleet/ITqFleetStore.h"
#include "platform/fleet/TqFleetLayout.h"
#include "platform/fleet/TqFleetSettings.h"
#include "platform/log/EvDebug.h"

// What the fleet needs of the registry it mirrors.
class VSCleanupFleetOwner {
 public:
  virtual ~VSCleanupFleetOwner() = default;
  // Calls |take| with the journal records that rebuild the whole registry,
  // while no change of it can happen (so that a Note follows the snapshot).
  virtual void WithSnapshot(const std::function<void(const std::vector<std::string>&)>& take) = 0;
  // Drops the VMs |vmIds| of record |recordId| without cleaning them (a
  // peer did), and the record too when |recordDone| and it has no VM left.
  // |job| receives the record's job; false when there is no such record.
  virtual bool ForgetCleaned(uint64_t recordId, const std::vector<uint64_t>& vmIds, bool recordDone,
                             TQJobID& job) = 0;
};

class VSCleanupFleet {
 public:
  struct Options {
    TqFleetSettings settings;
    uint64_t maxBackOffHours = 4;
    // How often the members' alive keys are looked at.
    unsigned int pollMs = 250;
    // How many records of a taken-over agent are cleaned at once.
    size_t takeoverWorkers = 16;
  };

  VSCleanupFleet(Options options, std::unique_ptr<ITqFleetStore> store, VSCleanupFleetOwner& owner);
  ~VSCleanupFleet();
  VSCleanupFleet(const VSCleanupFleet&) = delete;
  VSCleanupFleet& operator=(const VSCleanupFleet&) = delete;

  // Starts the threads. |storedRecords| are the records that may be in the
  // store already (all that came back from the journal).
  void Start(const std::vector<uint64_t>& storedRecords);
  // Writes what waits (for up to two seconds), ends every takeover, revokes
  // the lease and stops the threads.
  void Stop();

  // A change of the registry, as the journal records it.
  void Note(std::string_view record);
  // Whether the service may clean record |recordId| now (see above).
  bool MayClean(uint64_t recordId);
  // One line for the host's status.
  std::string StatusLine();

  // What the tests look at.
  bool Alive();
  size_t Waiting();
  size_t TakeoversRunning();

 private:
  // A key of the agent's own records, as the writer keeps what waits.
  struct Key {
    uint64_t record = 0;
    uint8_t part = 0;  // 0 the record, 1 its retry state, 2 a VM
    uint64_t vm = 0;
    bool operator<(const Key& other) const {
      if (record != other.record) return record < other.record;
      if (part != other.part) return part < other.part;
      return vm < other.vm;
    }
  };
  struct Change {
    enum Kind { kPut, kDelete, kDeleteRecord } kind = kPut;
    std::string value;
    bool maybeStored = false;  // the store may hold the key already
  };
  struct Takeover;

  void MainLoop();
  void KeepAliveLoop();
  void WriterLoop();

  // The agent's own standing, on the main thread.
  bool Establish();
  void Reconcile();
  void Resync();
  void LoseStanding(const char* why);
  // The peers, on the main thread.
  void PollPeers();
  void RunTakeover(std::shared_ptr<Takeover> takeover);

  // What waits for the writer, for the records whose id is the lane's
  // number modulo kLanes (under |mutex|).
  static constexpr size_t kLanes = 32;
  struct alignas(64) Lane {
    std::mutex mutex;
    std::map<Key, Change> waiting;
    std::set<uint64_t> stored;  // records the store may hold
  };
  Lane& LaneOf(uint64_t record) { return lanes_[record % kLanes]; }
  // Notes a change of |waiting| entries in a lane (its lock held).
  void CountWaiting(size_t before, size_t after);

  std::string StoreKey(const Key& key) const;
  // Puts a batch that was not written back in the lanes (mutex_ held).
  void PutBackLocked(std::vector<std::pair<Key, Change>>& batch);
  bool Sleep(std::unique_lock<std::mutex>& lock, int64_t ms);
  int64_t SafeMarginMs() const;

  EvDebug log_;
  Options options_;
  TqFleetLayout layout_;
  std::string self_;
  std::unique_ptr<ITqFleetStore> store_;
  VSCleanupFleetOwner& owner_;

  std::mutex mutex_;
  std::condition_variable wake_;  // the main thread
  std::condition_variable writerWake_;
  bool stop_ = false;
  // The agent's standing (under mutex_).
  int64_t lease_ = 0;
  int64_t aliveRevision_ = 0;  // 0: the agent holds no alive key
  bool reconciled_ = false;
  bool waitingForClaim_ = false;
  int64_t lastAckSentMs_ = 0;  // when the last answered keep-alive was sent
  int64_t safeUntilMs_ = 0;
  std::string lastProblem_;
  // The mirror: the lanes, how many changes wait in them all, whether the
  // writer sleeps (or is about to: Note then wakes it) and whether a
  // commit of it is on its way (under mutex_).
  std::array<Lane, kLanes> lanes_;
  alignas(64) std::atomic<size_t> waiting_{0};
  std::atomic<bool> writerSleeping_{false};
  bool writing_ = false;
  size_t nextLane_ = 0;  // the writer's: where its next batch starts
  // The peers (main thread; the takeovers map under mutex_).
  struct Peer {
    int64_t goneSinceMs = 0;
    bool stampWritten = false;
  };
  std::map<std::string, Peer> peers_;
  // Agents whose last takeover here left only what this host cannot clean
  // (under mutex_): not claimed again until they have been back.
  std::set<std::string> nothingForMe_;
  std::map<std::string, std::shared_ptr<Takeover>> takeovers_;
  std::atomic<uint64_t> vmsTakenOver_{0};

  std::thread main_;
  std::thread keepAlive_;
  std::thread writer_;
};

#endif  // VSCLEANUP_SERVICE_VSCLEANUPFLEET_H
