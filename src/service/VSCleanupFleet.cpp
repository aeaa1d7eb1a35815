/*
 * Mirrors this agent's cleanup registry into a store shared with other agents, and cleans the VMs
 * of agents that stay unreachable. Note puts changes into lanes and the writer commits them in
 * batches, each conditional on the agent's own alive key. The main loop gains standing through
 * Establish, Reconcile and Resync, in that order, and then polls the peers and starts takeover
 * threads. The keep-alive loop refreshes the lease that carries the alive key and the claims, and
 * extends the deadline MayClean checks. Where mutex_ and a lane's mutex are held together, mutex_
 * is taken first.
 */
#include "service/VSCleanupFleet.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>

#include "platform/appmgr/vsAppMgr.h"
#include "platform/base/TqClock.h"
#include "platform/journal/TqJournal.h"
#include "platform/settings/TQPlatformInfo.h"
#include "service/VSCleanupJournal.h"
#include "vscleanup/vscleanup.h"

using ProcessFields = VirtualServer::VSCleanupProcessInfo;
using VMFields = VirtualServer::VSCleanupVMInfo;
using Fields = TqFleetLayout::Fields;
using Part = TqFleetLayout::Part;

namespace {

// Function names handed to the log calls; kFleet also serves Start, Establish and LoseStanding.
constexpr char kFleet[] = "void VSCleanupFleet::MainLoop()";
constexpr char kMirror[] = "void VSCleanupFleet::WriterLoop()";
constexpr char kTakeover[] = "void VSCleanupFleet::RunTakeover(std::shared_ptr<Takeover>)";
constexpr char kReconcile[] = "void VSCleanupFleet::Reconcile()";

// 1 MiB. The limit is tested before an entry is added, so the last entry of a batch may carry it
// past this size.
constexpr size_t kMaxBatchBytes = 1 << 20;
// The pause after a failed commit, and between the main loop's attempts while the agent has no
// standing.
constexpr int64_t kRetryMs = 500;
// Attempts a takeover makes at one commit while the store gives errors, 200 ms apart, before it
// gives the takeover up.
constexpr int kFencedTries = 5;
constexpr int64_t kStopFlushMs = 2000;

// The little-endian number at |at| of a journal record.
uint64_t ReadU64(std::string_view record, size_t at) {
  // The lowest byte comes first: 05 01 and six zero bytes give 5 + (1 << 8) = 261. A record too
  // short for eight bytes at this place gives 0, so callers that must tell this from a real 0
  // check the size themselves.
  uint64_t value = 0;
  if (record.size() < at + 8) return 0;
  for (int i = 0; i < 8; ++i)
    value |= uint64_t{static_cast<unsigned char>(record[at + i])} << (8 * i);
  return value;
}

std::string Now() { return std::to_string(static_cast<long long>(TqTime())); }

}  // namespace

// One takeover of a member whose alive key is gone: the claim this host
// made and how the member's records are cleaned.
struct VSCleanupFleet::Takeover {
  // Shared by the main loop, which joins the thread, and the takeover thread with its workers. A
  // claimRevision of 0 means the claim has still to be made. lost ends the work early, on a stop
  // as well as on a lost claim; done says the thread is about to return and can be joined without
  // a long wait.
  std::string agent;
  int64_t claimRevision = 0;
  int64_t downSince = 0;  // epoch seconds: when this host first saw the agent gone
  std::atomic<bool> lost{false};
  std::atomic<bool> done{false};
  std::thread thread;
};

// layout_ and self_ read options_ and not the parameter, which has been moved from by then.
// Members are initialised in the order of their declaration, so options_ has to stay declared
// before both.
VSCleanupFleet::VSCleanupFleet(Options options, std::unique_ptr<ITqFleetStore> store,
                               VSCleanupFleetOwner& owner)
    : log_(nullptr),
      options_(std::move(options)),
      layout_(options_.settings.prefix),
      self_(options_.settings.agentName),
      store_(std::move(store)),
      owner_(owner) {}

VSCleanupFleet::~VSCleanupFleet() { Stop(); }

// Records known from an earlier run are marked as stored before a thread starts. MayClean then
// holds their VMs back until this agent has standing again, since a peer may have taken them over
// meanwhile.
void VSCleanupFleet::Start(const std::vector<uint64_t>& storedRecords) {
  for (uint64_t record : storedRecords) {
    Lane& lane = LaneOf(record);
    std::lock_guard<std::mutex> lock(lane.mutex);
    lane.stored.insert(record);
  }
  log_.DebugLvl(kFleet, kEvLevelNotice,
                "Fleet: agent %s in %s under %s (lease %lld s, takeover grace %lld s)",
                self_.c_str(), store_->Describe().c_str(), layout_.Prefix().c_str(),
                static_cast<long long>(options_.settings.leaseSecs),
                static_cast<long long>(options_.settings.graceSecs));
  main_ = std::thread(&VSCleanupFleet::MainLoop, this);
  keepAlive_ = std::thread(&VSCleanupFleet::KeepAliveLoop, this);
  writer_ = std::thread(&VSCleanupFleet::WriterLoop, this);
}

// Shuts down in a fixed order: flush, stop the loops, join the takeovers, give the lease back. The
// claims of the takeovers are put on that same lease, so revoking it earlier would pull them away
// from threads still cleaning. A call before Start or after an earlier Stop returns at once.
void VSCleanupFleet::Stop() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!main_.joinable() || stop_) return;
    // What waits goes out first, while the agent still holds its key.
    const int64_t until = TqMonotonicMs() + kStopFlushMs;
    // Without standing the writer sends nothing, so waiting would be useless. With it, the wait
    // ends when the lanes are empty and no commit is under way, or after kStopFlushMs.
    while ((waiting_ > 0 || writing_) && aliveRevision_ != 0 && reconciled_ &&
           TqMonotonicMs() < until) {
      writerWake_.notify_all();
      wake_.wait_for(lock, std::chrono::milliseconds(20));
    }
    stop_ = true;
  }
  wake_.notify_all();
  writerWake_.notify_all();
  // The main loop is joined before the map is emptied, because it is the thread that adds
  // takeovers to it.
  main_.join();
  keepAlive_.join();
  writer_.join();
  std::map<std::string, std::shared_ptr<Takeover>> takeovers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out under the lock but joined without it: the takeover threads lock mutex_ themselves
    // and could not end while it is held here.
    takeovers.swap(takeovers_);
  }
  for (auto& entry : takeovers) {
    if (entry.second->thread.joinable()) entry.second->thread.join();
  }
  int64_t lease = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lease = lease_;
    lease_ = 0;
    aliveRevision_ = 0;
  }
  // Peers start counting the grace now rather than when the lease runs out.
  if (lease != 0) store_->Revoke(lease);
}

// Waits up to |ms| and returns false once the fleet stops. Just stop_ ends the wait early; other
// notifications on wake_ find the predicate false and the sleep goes on. The caller holds |lock|
// before and after, but not during the wait.
bool VSCleanupFleet::Sleep(std::unique_lock<std::mutex>& lock, int64_t ms) {
  wake_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(1, ms)),
                 [this] { return stop_; });
  return !stop_;
}

// A tenth of the grace in milliseconds, at least one second: a grace of 60 s gives 6000, one of 5
// s gives 1000 instead of 500. It is taken off the time in which this agent may clean, so that it
// stops before a peer may begin.
int64_t VSCleanupFleet::SafeMarginMs() const {
  return std::max<int64_t>(1000, options_.settings.graceSecs * 100);
}

// --- The mirror ---

std::string VSCleanupFleet::StoreKey(const Key& key) const {
  // Part 0 is the process record, 1 its retry state and 2 one of its VMs. Note and Resync build
  // their keys with the same numbers.
  switch (key.part) {
    case 0:
      return layout_.Record(self_, key.record);
    case 1:
      return layout_.Retry(self_, key.record);
    default:
      return layout_.Vm(self_, key.record, key.vm);
  }
}

// Subtracts the smaller size from the larger, since both are unsigned and a negative difference
// would wrap.
void VSCleanupFleet::CountWaiting(size_t before, size_t after) {
  if (after > before) {
    waiting_ += after - before;
  } else if (before > after) {
    waiting_ -= before - after;
  }
}

// Turns a journal record into a waiting change and returns without touching the store. Byte 1 is
// the type, bytes 2 to 9 the record id and, for V and W, bytes 10 to 17 the VM id. Changes under
// one key replace each other, so only the latest state is sent. All changes of a record fall into
// the same lane and are ordered by its lock.
void VSCleanupFleet::Note(std::string_view record) {
  if (record.size() < 10) return;
  const char type = record[1];
  const uint64_t id = ReadU64(record, 2);
  Lane& lane = LaneOf(id);
  {
    std::lock_guard<std::mutex> lock(lane.mutex);
    std::map<Key, Change>& waiting = lane.waiting;
    const size_t before = waiting.size();
    switch (type) {
      case 'P':
        waiting[Key{id, 0, 0}] = Change{Change::kPut, std::string(record), false};
        break;
      case 'B':
        waiting[Key{id, 1, 0}] = Change{Change::kPut, std::string(record), false};
        break;
      case 'V':
        waiting[Key{id, 2, ReadU64(record, 10)}] = Change{Change::kPut, std::string(record), false};
        break;
      // A VM that goes. Whether the store needs a delete is told by the waiting change's
      // maybeStored or, without one, by whether the record was ever sent. A VM noted and removed
      // before the writer came by costs no store operation.
      case 'W': {
        const Key key{id, 2, ReadU64(record, 10)};
        auto found = waiting.find(key);
        const bool stored =
            found != waiting.end() ? found->second.maybeStored : lane.stored.count(id) > 0;
        if (found != waiting.end()) waiting.erase(found);
        if (stored) waiting[key] = Change{Change::kDelete, "", true};
        break;
      }
      // The whole record goes. Its waiting changes lie side by side in the map, so they are erased
      // in one run from its lowest key. A single kDeleteRecord replaces them, if something of the
      // record may have reached the store.
      case 'X': {
        auto first = waiting.lower_bound(Key{id, 0, 0});
        bool stored = lane.stored.erase(id) > 0;
        while (first != waiting.end() && first->first.record == id) {
          stored = stored || first->second.maybeStored;
          first = waiting.erase(first);
        }
        if (stored) waiting[Key{id, 0, 0}] = Change{Change::kDeleteRecord, "", true};
        break;
      }
      default:
        return;
    }
    CountWaiting(before, waiting.size());
  }
  // The writer says it sleeps before it looks at the count one last time,
  // and this looks after counting: one of the two sees the other.
  if (writerSleeping_) {
    // Taking mutex_ before the notification keeps it from falling between the writer's last look
    // at the count and its wait, where it would be missed.
    std::lock_guard<std::mutex> lock(mutex_);
    writerWake_.notify_one();
  }
}

// Returns a batch that failed or was refused to its lanes. The caller holds mutex_, and the lanes
// were open to Note during the commit, so each entry is checked against what has been noted since.
// The batch is empty afterwards.
void VSCleanupFleet::PutBackLocked(std::vector<std::pair<Key, Change>>& batch) {
  // What changed meanwhile is newer; a record erased meanwhile stays erased.
  for (auto& entry : batch) {
    Lane& lane = LaneOf(entry.first.record);
    std::lock_guard<std::mutex> lock(lane.mutex);
    std::map<Key, Change>& waiting = lane.waiting;
    if (waiting.count(entry.first) > 0) continue;
    auto record = waiting.find(Key{entry.first.record, 0, 0});
    // A kDeleteRecord waiting under the record's first key covers the retry and VM keys too;
    // putting this entry back would bring part of an erased record to life again.
    if (record != waiting.end() && record->second.kind == Change::kDeleteRecord) continue;
    if (entry.second.kind != Change::kDeleteRecord && entry.first.part == 0 &&
        lane.stored.count(entry.first.record) == 0) {
      continue;  // erased while it was being written, and its erasure sent
    }
    entry.second.maybeStored = true;  // the commit may have been applied
    waiting.emplace(entry.first, std::move(entry.second));
    ++waiting_;
  }
  batch.clear();
}

// Sends the waiting changes in batches, with mutex_ released during the commit. Batches need
// standing; without it the lanes just fill up, and Resync later replaces their contents by
// comparing the registry with the store.
void VSCleanupFleet::WriterLoop() {
  // No key of the agent's records is longer than a VM's (ids have 20 digits).
  const size_t maxKeyBytes = layout_.Vm(self_, 0, 0).size();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // While the agent stands and nothing waits, Note wakes the writer; it
    // says so before it looks at the count one last time (see Note).
    const bool standing = aliveRevision_ != 0 && reconciled_;
    // Set only with standing. Otherwise a wake-up from Note would find nothing the writer may
    // send; Resync or Stop wakes it then.
    writerSleeping_ = standing;
    if (!standing || waiting_ == 0) {
      writerWake_.wait(lock);
      continue;
    }
    writerSleeping_ = false;
    // A batch from the lanes in turn, beginning where the last one ended.
    std::vector<std::pair<Key, Change>> batch;
    size_t bytes = 0;
    auto full = [&] {
      return batch.size() >= ITqFleetStore::kMaxOpsPerCommit || bytes >= kMaxBatchBytes;
    };
    for (size_t turn = 0; turn < kLanes && !full(); ++turn) {
      const size_t number = (nextLane_ + turn) % kLanes;
      Lane& lane = lanes_[number];
      // Lane locks are taken under mutex_ here, so no code may take mutex_ while it holds a lane.
      std::lock_guard<std::mutex> laneLock(lane.mutex);
      size_t taken = 0;
      for (auto it = lane.waiting.begin(); it != lane.waiting.end() && !full(); ++taken) {
        bytes += maxKeyBytes + it->second.value.size();
        if (it->second.kind == Change::kPut && it->first.part == 0) {
          // Marked when the record is taken and not when the commit succeeds. If it is erased
          // during the commit, Note then knows that a delete has to follow.
          lane.stored.insert(it->first.record);
        }
        batch.emplace_back(it->first, std::move(it->second));
        it = lane.waiting.erase(it);
      }
      waiting_ -= taken;
      // A lane that still has entries when the batch is full comes first next time, otherwise its
      // neighbour does. With the batch full in lane 3, the next one begins at 3 or at 4, so a busy
      // lane cannot starve those behind it.
      if (full()) nextLane_ = lane.waiting.empty() ? (number + 1) % kLanes : number;
    }
    // Remembered before the lock is released. The commit applies only if the alive key still has
    // this creation revision, so a batch begun under an old standing cannot change the store after
    // the key has gone.
    const int64_t alive = aliveRevision_;
    writing_ = true;
    lock.unlock();
    std::vector<TqFleetOp> ops;
    ops.reserve(batch.size());
    for (const auto& entry : batch) {
      const std::string key = StoreKey(entry.first);
      switch (entry.second.kind) {
        case Change::kPut:
          ops.push_back(TqFleetOp::Put(key, entry.second.value));
          break;
        case Change::kDelete:
          ops.push_back(TqFleetOp::Delete(key));
          break;
        case Change::kDeleteRecord:
          ops.push_back(TqFleetOp::DeletePrefix(key));
          break;
      }
    }
    bool applied = false;
    CUxError error =
        store_->Commit({TqFleetCondition::CreatedAt(layout_.Alive(self_), alive)}, ops, applied);
    lock.lock();
    writing_ = false;
    wake_.notify_all();
    // Three results are told apart: applied, refused because the condition did not hold, and an
    // error, after which the batch may or may not have been applied. The last two put the batch
    // back.
    if (!error.IsError() && applied) continue;
    PutBackLocked(batch);
    if (!error.IsError()) {
      // The alive key is not ours any more: the lease ran out.
      lock.unlock();
      // LoseStanding locks mutex_ itself, so the lock is released around the call.
      LoseStanding("its alive key is gone");
      lock.lock();
      continue;
    }
    // Logged for the first failure only; lastProblem_ stays set until Establish succeeds.
    if (lastProblem_.empty()) {
      log_.Error(kMirror,
                 "Fleet: cannot write the registry to %s (%s); %zu changes wait and go when it "
                 "answers again",
                 store_->Describe().c_str(), error.Message().c_str(), waiting_.load());
    }
    lastProblem_ = error.Message();
    wake_.wait_for(lock, std::chrono::milliseconds(kRetryMs), [this] { return stop_; });
  }
}

// --- The agent's standing ---

void VSCleanupFleet::LoseStanding(const char* why) {
  // Callers must not hold mutex_. The writer and the keep-alive loop can both notice the loss, and
  // the second finds nothing left to clear, so it is logged once. Clearing lease_ makes Establish
  // ask for a new one and stops running takeovers from starting further VMs.
  std::lock_guard<std::mutex> lock(mutex_);
  if (aliveRevision_ == 0 && lease_ == 0) return;
  log_.Error(kFleet,
             "Fleet: agent %s lost its standing in the farm (%s); it cleans no VM the farm "
             "knows of until it is back",
             self_.c_str(), why);
  aliveRevision_ = 0;
  reconciled_ = false;
  lease_ = 0;
  wake_.notify_all();
}

// Gets a lease if there is none and puts the alive key on it, unless a peer holds a claim on this
// agent. True means that the alive key is ours; standing also needs reconciled_, which Resync
// sets. A failed call keeps the lease for the next attempt.
bool VSCleanupFleet::Establish() {
  int64_t lease = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lease = lease_;
  }
  // Measured before the request leaves. The store starts the lease later than this, so the time
  // counted from here ends early rather than late.
  const int64_t sentMs = TqMonotonicMs();
  if (lease == 0) {
    CUxError error = store_->Grant(options_.settings.leaseSecs, lease);
    if (error.IsError()) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (lastProblem_ != error.Message()) {
        log_.Error(kFleet,
                   "Fleet: cannot reach %s (%s); the registry is kept locally and written there "
                   "once it answers",
                   store_->Describe().c_str(), error.Message().c_str());
        lastProblem_ = error.Message();
      }
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    lease_ = lease;
    lastAckSentMs_ = sentMs;
  }
  Fields info{{"started", Now()}, {"lease_secs", std::to_string(options_.settings.leaseSecs)}};
  TQPlatformInfo platform;
  info["host"] = platform.getPhysicalMachine();
  bool applied = false;
  // All three changes depend on there being no claim. The alive key goes with the lease, while the
  // member key is put without one and stays, which is how peers still find the agent after it has
  // gone.
  CUxError error =
      store_->Commit({TqFleetCondition::Absent(layout_.Claim(self_))},
                     {TqFleetOp::Put(layout_.Alive(self_), TqFleetLayout::Format(info), lease),
                      TqFleetOp::Put(layout_.Member(self_), TqFleetLayout::Format(info)),
                      TqFleetOp::Delete(layout_.Down(self_))},
                     applied);
  std::vector<TqFleetKeyValue> found;
  if (!error.IsError())
    error = store_->GetMany({layout_.Alive(self_), layout_.Claim(self_)}, found);
  if (error.IsError()) return false;
  // Not applied means that a peer's claim exists. An alive key on another lease is not this run's
  // either. In both cases the agent waits and asks again, and logs this once per wait.
  if (!applied || found[0].lease != lease) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!waitingForClaim_) {
      Fields claim;
      TqFleetLayout::Parse(found[1].value, claim);
      log_.DebugLvl(kFleet, kEvLevelNotice,
                    "Fleet: agent %s is being taken over by agent %s; it waits until that ends",
                    self_.c_str(), claim.count("agent") ? claim["agent"].c_str() : "(unknown)");
      waitingForClaim_ = true;
    }
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  waitingForClaim_ = false;
  // The creation revision serves as the fence for later commits: a key that vanished and was made
  // anew has another one.
  aliveRevision_ = found[0].createRevision;
  if (!lastProblem_.empty()) {
    log_.DebugLvl(kFleet, kEvLevelNotice, "Fleet: %s answers again", store_->Describe().c_str());
  }
  lastProblem_.clear();
  return true;
}

// Reads the markers left by whoever cleaned for this agent and has the owner forget those VMs and
// records. It has to come before Resync, which would otherwise take them from the registry and
// write them to the store again.
void VSCleanupFleet::Reconcile() {
  std::vector<TqFleetKeyValue> markers;
  if (store_->List(layout_.Cleaned(self_), markers).IsError()) return;
  struct Cleaned {
    std::vector<uint64_t> vms;
    bool recordDone = false;
    Fields fields;
  };
  std::map<uint64_t, Cleaned> records;
  const size_t skip = layout_.Cleaned(self_).size();
  for (const TqFleetKeyValue& marker : markers) {
    uint64_t record = 0;
    uint64_t vm = 0;
    const Part part = TqFleetLayout::ReadRecordKey(marker.key.substr(skip), record, vm);
    Fields fields;
    if (part == Part::kNone || part == Part::kRetry ||
        !TqFleetLayout::Parse(marker.value, fields)) {
      continue;
    }
    // Markers come one per VM or record and are gathered by record, so that the owner is asked
    // once for each. The first marker's fields speak for the whole group in the log.
    Cleaned& entry = records[record];
    if (part == Part::kVm) entry.vms.push_back(vm);
    if (part == Part::kRecord) entry.recordDone = true;
    if (entry.fields.empty()) entry.fields = fields;
  }
  for (auto& entry : records) {
    TQJobID job = 0;
    if (!owner_.ForgetCleaned(entry.first, entry.second.vms, entry.second.recordDone, job))
      continue;
    if (entry.second.vms.empty()) continue;
    // Without a usable "down" field the present time stands in, and the log then says about 0 s.
    const int64_t down = TqFleetLayout::Number(entry.second.fields, "down", TqTime());
    const std::string by =
        entry.second.fields.count("by") ? entry.second.fields["by"] : std::string("(unknown)");
    log_.DebugLvl(kReconcile, kEvLevelNotice, job,
                  "VMs of job %lld were cleaned by agent %s while this agent was unreachable for "
                  "%lld s",
                  static_cast<long long>(job), by.c_str(),
                  static_cast<long long>(std::max<int64_t>(0, TqTime() - down)));
  }
  if (!markers.empty()) {
    bool applied = false;
    int64_t alive = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      alive = aliveRevision_;
    }
    // Conditional on this agent's alive key. If it is not applied, the markers stay and are read
    // again the next time.
    store_->Commit({TqFleetCondition::CreatedAt(layout_.Alive(self_), alive)},
                   {TqFleetOp::DeletePrefix(layout_.Cleaned(self_))}, applied);
  }
}

// Works out what the store needs to match the registry, replaces the waiting changes with that,
// and gives the agent standing. If the store holds VMs 1 and 2 of a record and the registry 2 and
// 3, it queues a put for 3 and a delete for 1, and nothing for 2 if its value is equal. When the
// listing fails the agent stays without standing and the main loop starts again.
void VSCleanupFleet::Resync() {
  std::vector<TqFleetKeyValue> listed;
  if (store_->List(layout_.Records(self_), listed).IsError()) return;
  std::map<Key, std::string> inStore;
  const size_t skip = layout_.Records(self_).size();
  for (TqFleetKeyValue& kv : listed) {
    uint64_t record = 0;
    uint64_t vm = 0;
    const Part part = TqFleetLayout::ReadRecordKey(kv.key.substr(skip), record, vm);
    if (part == Part::kNone) continue;
    const uint8_t number = part == Part::kRecord ? 0 : part == Part::kRetry ? 1 : 2;
    inStore[Key{record, number, vm}] = std::move(kv.value);
  }
  owner_.WithSnapshot([&](const std::vector<std::string>& records) {
    std::lock_guard<std::mutex> lock(mutex_);
    // All lanes stay locked until the comparison is finished, so a change noted meanwhile lands
    // after the new contents and is not lost in the clearing.
    std::vector<std::unique_lock<std::mutex>> laneLocks;
    for (Lane& lane : lanes_) {
      laneLocks.emplace_back(lane.mutex);
      lane.waiting.clear();
      lane.stored.clear();
    }
    std::set<Key> wanted;
    for (const std::string& record : records) {
      if (record.size() < 10) continue;
      const uint64_t id = ReadU64(record, 2);
      Key key{id, 0, 0};
      if (record[1] == 'V')
        key = Key{id, 2, ReadU64(record, 10)};
      else if (record[1] != 'P')
        continue;
      wanted.insert(key);
      Lane& lane = LaneOf(id);
      lane.stored.insert(id);
      auto have = inStore.find(key);
      // An equal value needs no write, so after a short outage little is sent.
      if (have != inStore.end() && have->second == record) continue;
      lane.waiting[key] = Change{Change::kPut, record, have != inStore.end()};
    }
    // What the registry no longer holds goes; a whole record at once.
    for (const auto& kv : inStore) {
      if (wanted.count(kv.first) > 0) continue;
      const bool recordWanted = wanted.count(Key{kv.first.record, 0, 0}) > 0;
      Lane& lane = LaneOf(kv.first.record);
      if (!recordWanted) {
        // Several keys of a lost record lead to this same entry, which leaves one delete for the
        // whole record.
        lane.waiting[Key{kv.first.record, 0, 0}] = Change{Change::kDeleteRecord, "", true};
        lane.stored.insert(kv.first.record);
      } else {
        lane.waiting[kv.first] = Change{Change::kDelete, "", true};
      }
    }
    size_t waiting = 0;
    for (const Lane& lane : lanes_) waiting += lane.waiting.size();
    waiting_ = waiting;
    reconciled_ = true;
    // Counted from the last acknowledged request. With a lease of 15 s and a grace of 60 s the
    // agent may clean for 75000 - 6000 = 69000 ms after it, while a peer waits for the lease to
    // run out and then for the whole grace.
    safeUntilMs_ = lastAckSentMs_ +
                   (options_.settings.leaseSecs + options_.settings.graceSecs) * 1000 -
                   SafeMarginMs();
  });
  writerWake_.notify_all();
}

// Asked before a VM of this agent is cleaned, so that two hosts do not clean the same one. The
// lane lock is released before mutex_ is taken, because the writer takes them the other way round.
bool VSCleanupFleet::MayClean(uint64_t recordId) {
  {
    // A record never written to the store is this agent's alone.
    Lane& lane = LaneOf(recordId);
    std::lock_guard<std::mutex> lock(lane.mutex);
    if (lane.stored.count(recordId) == 0) return true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return reconciled_ && aliveRevision_ != 0 && TqMonotonicMs() < safeUntilMs_;
}

void VSCleanupFleet::KeepAliveLoop() {
  // Three refreshes per lease time, but not more often than every 200 ms: a lease of 15 s is
  // refreshed every 5 s.
  const int64_t every = std::max<int64_t>(200, options_.settings.leaseSecs * 1000 / 3);
  std::unique_lock<std::mutex> lock(mutex_);
  while (Sleep(lock, every)) {
    const int64_t lease = lease_;
    if (lease == 0) continue;
    lock.unlock();
    const int64_t sentMs = TqMonotonicMs();
    int64_t ttl = 0;
    CUxError error = store_->KeepAlive(lease, ttl);
    lock.lock();
    // The lease was lost or replaced while the request was under way; this answer says nothing
    // about the new one.
    if (lease_ != lease) continue;
    if (!error.IsError() && ttl > 0) {
      lastAckSentMs_ = sentMs;
      // Without standing the deadline is left alone; Resync sets it from lastAckSentMs_.
      if (aliveRevision_ != 0 && reconciled_) {
        safeUntilMs_ = sentMs + (options_.settings.leaseSecs + options_.settings.graceSecs) * 1000 -
                       SafeMarginMs();
      }
      continue;
    }
    // An answer without time left means that the store has dropped the lease. An error proves
    // nothing, so standing is kept until more than a full lease time has passed since the last
    // acknowledged request.
    const bool gone =
        !error.IsError() || TqMonotonicMs() - lastAckSentMs_ > options_.settings.leaseSecs * 1000;
    if (gone) {
      lock.unlock();
      LoseStanding(error.IsError() ? "its lease could not be kept alive" : "its lease ran out");
      lock.lock();
    }
  }
}

// --- The main loop and the peers ---

void VSCleanupFleet::MainLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    // Takeovers that ended.
    for (auto it = takeovers_.begin(); it != takeovers_.end();) {
      if (it->second->done) {
        std::shared_ptr<Takeover> ended = it->second;
        // The entry leaves the map before the lock is released for the join. The iterator stays
        // good meanwhile, because no other thread changes the map while this loop runs.
        it = takeovers_.erase(it);
        lock.unlock();
        ended->thread.join();
        lock.lock();
      } else {
        ++it;
      }
    }
    const bool standing = aliveRevision_ != 0 && reconciled_;
    lock.unlock();
    // An exception that left the thread's function would end the process; here it costs one round.
    try {
      if (!standing) {
        if (Establish()) {
          Reconcile();
          Resync();
        }
      } else {
        PollPeers();
      }
    } catch (const std::exception& e) {
      log_.Error(kFleet, "Fleet: %s", e.what());
    }
    lock.lock();
    const bool nowStanding = aliveRevision_ != 0 && reconciled_;
    Sleep(lock, nowStanding ? options_.pollMs : kRetryMs);
  }
}

// Looks once at each known member and starts a takeover when its alive key has been gone for the
// grace. Runs on the main loop's thread, and only while this agent has standing.
void VSCleanupFleet::PollPeers() {
  std::vector<TqFleetKeyValue> members;
  if (store_->List(layout_.Members(), members).IsError()) return;
  std::vector<std::string> names;
  std::vector<std::string> keys;
  for (const TqFleetKeyValue& member : members) {
    const std::string name = member.key.substr(layout_.Members().size());
    if (name == self_ || !TqFleetSettings::IsAgentName(name)) continue;
    names.push_back(name);
    // Two keys per name, so the answers for names[i] are found[2 * i] and found[2 * i + 1]. An
    // answer with an empty key means the key does not exist.
    keys.push_back(layout_.Alive(name));
    keys.push_back(layout_.Claim(name));
  }
  std::vector<TqFleetKeyValue> found;
  if (keys.empty() || store_->GetMany(keys, found).IsError()) return;
  const int64_t now = TqMonotonicMs();
  int64_t lease = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lease = lease_;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const TqFleetKeyValue& alive = found[2 * i];
    const TqFleetKeyValue& claim = found[2 * i + 1];
    Peer& peer = peers_[name];
    if (!alive.key.empty()) {
      // Back again: the grace starts afresh at its next absence, and this host may take it over
      // again even if it had left records behind.
      peer = Peer();
      std::lock_guard<std::mutex> lock(mutex_);
      nothingForMe_.erase(name);
      continue;
    }
    // Counted on this host's monotonic clock from the poll that first missed the key, so differing
    // wall clocks do not shorten the grace.
    if (peer.goneSinceMs == 0) peer.goneSinceMs = now;
    if (!peer.stampWritten) {
      bool applied = false;
      // The first host to notice writes the time, and the condition keeps later ones from
      // overwriting it. An answer is enough to stop trying, even one saying that the stamp was
      // there already.
      peer.stampWritten = !store_
                               ->Commit({TqFleetCondition::Absent(layout_.Alive(name)),
                                         TqFleetCondition::Absent(layout_.Down(name))},
                                        {TqFleetOp::Put(layout_.Down(name), Now())}, applied)
                               .IsError();
    }
    bool nothingForMe = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (takeovers_.count(name) > 0) continue;
      nothingForMe = nothingForMe_.count(name) > 0;
    }
    // A claim on our own lease is left from a takeover of ours that ended early. It is resumed at
    // once, with its revision and without waiting for the grace again.
    const bool mine = !claim.key.empty() && claim.lease == lease;
    if (!claim.key.empty() && !mine) continue;  // another host cleans for it
    if (!mine && (nothingForMe || now - peer.goneSinceMs < options_.settings.graceSecs * 1000)) {
      continue;
    }
    auto takeover = std::make_shared<Takeover>();
    takeover->agent = name;
    takeover->claimRevision = mine ? claim.createRevision : 0;
    // The wall clock set back by the time measured: 61500 ms of absence puts it 61 s before now.
    takeover->downSince = TqTime() - (now - peer.goneSinceMs) / 1000;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    takeovers_[name] = takeover;
    // Started under mutex_ with the entry already in the map, so Stop and the main loop find a
    // thread to join. The new thread holds its own reference to the takeover.
    takeover->thread = std::thread(&VSCleanupFleet::RunTakeover, this, takeover);
  }
}

// Claims a gone agent, rebuilds its registry from the store, cleans the VMs with several workers
// and closes with a summary. Each change goes through fenced, so nothing is written once the claim
// has passed to somebody else. The store is kept up to date after each VM, which lets another host
// go on from there.
void VSCleanupFleet::RunTakeover(std::shared_ptr<Takeover> takeover) {
  const std::string agent = takeover->agent;
  // Its destructor marks the takeover done on every return. It is declared ahead of the queue, the
  // workers' data and the locks, so those are gone by then.
  struct Finish {
    Takeover& takeover;
    VSCleanupFleet& fleet;
    ~Finish() {
      takeover.done = true;
      fleet.wake_.notify_all();
    }
  } finish{*takeover, *this};
  int64_t lease = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lease = lease_;
  }
  if (lease == 0) return;
  const std::string claimKey = layout_.Claim(agent);
  if (takeover->claimRevision == 0) {
    bool applied = false;
    Fields claim{{"agent", self_}, {"since", Now()}, {"down", std::to_string(takeover->downSince)}};
    store_->Commit(
        {TqFleetCondition::Absent(layout_.Alive(agent)), TqFleetCondition::Absent(claimKey)},
        {TqFleetOp::Put(claimKey, TqFleetLayout::Format(claim), lease)}, applied);
    // Whatever the answer said, the claim is ours only if the store has it
    // on our lease (an answer lost on the way would say nothing).
    std::vector<TqFleetKeyValue> found;
    // The creation revision read here is the fence for all later commits of this takeover.
    if (store_->GetMany({claimKey}, found).IsError() || found[0].key.empty() ||
        found[0].lease != lease) {
      return;
    }
    takeover->claimRevision = found[0].createRevision;
  }
  const int64_t startedMs = TqMonotonicMs();
  log_.DebugLvl(kTakeover, kEvLevelNotice,
                "Fleet: taking over agent %s, unreachable for %lld s: cleaning its jobs' VMs",
                agent.c_str(), static_cast<long long>(TqTime() - takeover->downSince));

  // Its records, read as the journal is read: the same limits, and each
  // value must be the record its key names.
  std::vector<TqFleetKeyValue> listed;
  if (store_->List(layout_.Records(agent), listed).IsError()) return;
  VSCleanupJournal::Replay replay;
  const size_t skip = layout_.Records(agent).size();
  size_t unreadable = 0;
  for (const TqFleetKeyValue& kv : listed) {
    uint64_t record = 0;
    uint64_t vm = 0;
    const Part part = TqFleetLayout::ReadRecordKey(kv.key.substr(skip), record, vm);
    const char type = part == Part::kRecord ? 'P' : part == Part::kRetry ? 'B' : 'V';
    // The tests run from left to right, and the size is checked before byte 1 and the id are read.
    // A key that names VM 7 but holds the record of VM 8 counts as unreadable and is left in the
    // store.
    const bool matches = part != Part::kNone && kv.value.size() <= TqJournal::kMaxRecordBytes &&
                         kv.value.size() >= 10 && kv.value[1] == type &&
                         ReadU64(kv.value, 2) == record &&
                         (part != Part::kVm || ReadU64(kv.value, 10) == vm);
    if (!matches || !replay.Apply(kv.value)) ++unreadable;
  }
  if (unreadable > 0) {
    log_.Error(kTakeover, "Fleet: %zu keys of agent %s could not be read; they stay", unreadable,
               agent.c_str());
  }
  std::list<VSCleanupProcessInfo> registry = replay.TakeRegistry();

  // Commits |ops| only while the claim is the one this takeover made. A refusal ends the takeover
  // at once; an error is tried again, and kFencedTries errors in a row end it too. False means
  // that the caller has to give up.
  auto fenced = [&](const std::vector<TqFleetOp>& ops) {
    for (int attempt = 0; attempt < kFencedTries && !takeover->lost; ++attempt) {
      bool applied = false;
      CUxError error = store_->Commit(
          {TqFleetCondition::CreatedAt(claimKey, takeover->claimRevision)}, ops, applied);
      if (!error.IsError()) {
        if (!applied) takeover->lost = true;
        return applied;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    takeover->lost = true;
    return false;
  };
  // A VM is started only while the claim is certainly held: the lease was
  // refreshed within two thirds of its time.
  auto holding = [&] {
    // For a lease of 15 s the last acknowledged refresh may be at most 10 s old. The remaining
    // third is room for a cleanup already begun before others can claim the agent.
    std::lock_guard<std::mutex> lock(mutex_);
    return !stop_ && !takeover->lost && lease_ == lease &&
           TqMonotonicMs() - lastAckSentMs_ < options_.settings.leaseSecs * 2000 / 3;
  };

  // A record to clean and the monotonic time from which it may be tried; 0 is due at once.
  struct Work {
    VSCleanupProcessInfo record;
    int64_t dueMs = 0;
  };
  std::deque<Work> queue;
  size_t unknown = 0;
  for (VSCleanupProcessInfo& record : registry) {
    vsAppMgr applications;
    applications.setAppId(ProcessFields::AppIdPart1(record), ProcessFields::AppIdPart2(record));
    // The application's settings are needed for the cleanup. The record stays in the store for a
    // host that has them, and unknown keeps the agent's keys from being removed at the end.
    if (applications.querySettings() == kVsAppNotFound) {
      ++unknown;
      log_.Error(kTakeover,
                 "Fleet: the record of job %lld (application %u:%u) of agent %s stays: no "
                 "application here has these numbers",
                 static_cast<long long>(ProcessFields::JobId(record)),
                 ProcessFields::AppIdPart1(record), ProcessFields::AppIdPart2(record),
                 agent.c_str());
      continue;
    }
    queue.push_back(Work{std::move(record), 0});
  }

  std::mutex queueMutex;
  std::condition_variable queueWake;
  // Records in a worker's hands. They are not in the queue but may return to it, so an empty queue
  // alone does not mean that the work is over.
  size_t busy = 0;
  std::atomic<uint64_t> vmsCleaned{0};
  std::atomic<uint64_t> recordsCleaned{0};
  const std::string down = std::to_string(takeover->downSince);
  // Works through one record. True means it is finished or queued again for later; false means
  // that the claim can no longer be relied on and the whole takeover ends.
  auto cleanOne = [&](Work& work) -> bool {
    VSCleanupProcessInfo& record = work.record;
    const TQJobID job = ProcessFields::JobId(record);
    const Fields marker{{"by", self_}, {"job", std::to_string(job)}, {"down", down}, {"at", Now()}};
    size_t cleanedHere = 0;
    vscleanup engine;
    // If this fails, no VM of the record is tried and the record goes straight to the back-off.
    bool all = engine.CleanupProcess(job, ProcessFields::AppIdPart1(record),
                                     ProcessFields::AppIdPart2(record));
    if (!all) record.lastFailure = engine.FailureReason();
    for (auto vm = record.vmList.begin(); all && vm != record.vmList.end();) {
      if (!holding()) return false;
      if (!engine.CleanupVM(VMFields::VmHost(*vm), VMFields::VmName(*vm), VMFields::VmGuid(*vm),
                            VMFields::VmCleanup(*vm))) {
        record.lastFailure = engine.LastOutcome().reason;
        // A failed VM stays in the list and the next one is tried. What is left in the list later
        // shows that the record needs another attempt.
        ++vm;
        continue;
      }
      // The VM's key goes and its marker appears in one commit, so the owner cannot find the one
      // without the other when it comes back.
      if (!fenced({TqFleetOp::Delete(layout_.Vm(agent, record.recordId, vm->vmId)),
                   TqFleetOp::Put(layout_.CleanedVm(agent, record.recordId, vm->vmId),
                                  TqFleetLayout::Format(marker))})) {
        return false;
      }
      ++vmsCleaned;
      ++vmsTakenOver_;
      ++cleanedHere;
      vm = record.vmList.erase(vm);
    }
    if (all && record.vmList.empty()) {
      Fields done = marker;
      done["vms"] = std::to_string(cleanedHere);
      if (!fenced({TqFleetOp::DeletePrefix(layout_.Record(agent, record.recordId)),
                   TqFleetOp::Put(layout_.CleanedRecord(agent, record.recordId),
                                  TqFleetLayout::Format(done))})) {
        return false;
      }
      ++recordsCleaned;
      return true;
    }
    // The same back-off as the owner's, kept in the store for whoever
    // goes on after this host.
    record.NoteFailedAttempt();
    // The delay runs 1, 2, 4, 8 minutes and so on up to the cap. With a maximum of one hour the
    // step after 32 would be 64 and becomes 60.
    record.backOffDelayMinutes =
        record.backOffDelayMinutes == 0 ? 1 : record.backOffDelayMinutes * 2;
    const uint64_t cap = options_.maxBackOffHours * 60;
    if (record.backOffDelayMinutes >= cap) record.backOffDelayMinutes = static_cast<uint32_t>(cap);
    log_.DebugJob(kTakeover, job,
                  "Fleet: VMs of job %lld of agent %s not cleaned (%s); again in %u minutes",
                  static_cast<long long>(job), agent.c_str(), record.lastFailure.c_str(),
                  record.backOffDelayMinutes);
    // Stored before the record is queued again, so a host that takes over from this one finds the
    // delay and the number of attempts.
    if (!fenced({TqFleetOp::Put(layout_.Retry(agent, record.recordId),
                                VSCleanupJournal::EncodeRetryState(record))})) {
      return false;
    }
    work.dueMs = TqMonotonicMs() + int64_t{record.backOffDelayMinutes} * 60000;
    std::lock_guard<std::mutex> lock(queueMutex);
    queue.push_back(std::move(work));
    return true;
  };
  // Takes due records until none is queued or in hand, or the takeover is lost. queueMutex is
  // released while a record is cleaned.
  auto worker = [&] {
    std::unique_lock<std::mutex> lock(queueMutex);
    for (;;) {
      if (takeover->lost || (queue.empty() && busy == 0)) break;
      {
        // mutex_ is taken under queueMutex here, so queueMutex must not be taken by code that
        // holds mutex_.
        std::lock_guard<std::mutex> stopLock(mutex_);
        if (stop_) takeover->lost = true;
      }
      auto due = std::find_if(queue.begin(), queue.end(),
                              [](const Work& work) { return work.dueMs <= TqMonotonicMs(); });
      if (due == queue.end()) {
        // The time limit lets a sleeping worker notice a record whose back-off has ended, and a
        // stop, neither of which sends a notification.
        queueWake.wait_for(lock, std::chrono::milliseconds(200));
        continue;
      }
      Work work = std::move(*due);
      queue.erase(due);
      ++busy;
      lock.unlock();
      bool kept = false;
      try {
        kept = cleanOne(work);
      } catch (const std::exception& e) {
        log_.Error(kTakeover, "Fleet: cleanup for agent %s failed: %s", agent.c_str(), e.what());
        // After an exception it is unclear what was done to the record, so the takeover ends and
        // the store's state decides how it goes on.
        takeover->lost = true;
      }
      if (!kept) takeover->lost = true;
      lock.lock();
      --busy;
      // Wakes the others for a record put back, or to leave if this was the last one.
      queueWake.notify_all();
    }
    queueWake.notify_all();
  };
  std::vector<std::thread> workers;
  // No more workers than records: a limit of 4 with 2 records gives 2. With none, one worker
  // starts and leaves at once. The size is read before the first worker runs and needs no lock.
  const size_t count = std::max<size_t>(1, std::min(options_.takeoverWorkers, queue.size()));
  for (size_t i = 0; i < count; ++i) workers.emplace_back(worker);
  for (std::thread& thread : workers) thread.join();

  // No summary is written and the claim is not removed here. If our lease still stands, PollPeers
  // finds the claim on it and resumes; otherwise the agent is open to a new claim.
  if (takeover->lost) {
    log_.Error(kTakeover,
               "Fleet: the takeover of agent %s ended before it was done (%llu VMs cleaned); "
               "another host goes on from the store",
               agent.c_str(), static_cast<unsigned long long>(vmsCleaned.load()));
    return;
  }
  const size_t left = unknown + (unreadable > 0 ? 1 : 0);
  // What every winner cleaned for the agent (an earlier one may have done
  // part of it), as the markers for its owner say.
  std::vector<TqFleetKeyValue> markers;
  // This takeover's own counts, used if the markers cannot be listed.
  uint64_t markedVms = vmsCleaned;
  uint64_t markedRecords = recordsCleaned;
  if (!store_->List(layout_.Cleaned(agent), markers).IsError()) {
    markedVms = markedRecords = 0;
    for (const TqFleetKeyValue& marker : markers) {
      const bool vm = marker.key.find("/vms/") != std::string::npos;
      markedVms += vm ? 1 : 0;
      markedRecords += vm ? 0 : 1;
    }
  }
  Fields summary{{"by", self_},
                 {"down", down},
                 {"finished", Now()},
                 {"records", std::to_string(markedRecords)},
                 {"vms", std::to_string(markedVms)},
                 {"left", std::to_string(unknown)},
                 {"secs", std::to_string((TqMonotonicMs() - startedMs) / 1000)}};
  // The summary and the end of the claim go in one commit. With nothing left, the agent's keys and
  // its membership go too, and PollPeers no longer sees it until it registers again.
  std::vector<TqFleetOp> ops = {
      TqFleetOp::Put(layout_.Summary(agent), TqFleetLayout::Format(summary)),
      TqFleetOp::Delete(claimKey)};
  if (left == 0) {
    ops.push_back(TqFleetOp::DeletePrefix(layout_.Agent(agent)));
    ops.push_back(TqFleetOp::Delete(layout_.Member(agent)));
    ops.push_back(TqFleetOp::Delete(layout_.Down(agent)));
  }
  fenced(ops);
  if (left > 0) {
    // Another host may know what this one does not; this one does not try
    // again until the agent has been back.
    std::lock_guard<std::mutex> lock(mutex_);
    // Without this the next poll would find the agent gone and unclaimed and start the same
    // takeover again.
    nothingForMe_.insert(agent);
  }
  log_.DebugLvl(kTakeover, kEvLevelNotice,
                "Fleet: took over agent %s: %llu VMs of %llu jobs cleaned, %zu records left",
                agent.c_str(), static_cast<unsigned long long>(vmsCleaned.load()),
                static_cast<unsigned long long>(recordsCleaned.load()), left);
}

// --- Status ---

bool VSCleanupFleet::Alive() {
  std::lock_guard<std::mutex> lock(mutex_);
  return aliveRevision_ != 0 && reconciled_;
}

size_t VSCleanupFleet::Waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A batch being committed has left the lanes, so it counts as one; 0 therefore means that
  // nothing is queued or under way.
  return waiting_ + (writing_ ? 1 : 0);
}

size_t VSCleanupFleet::TakeoversRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Includes takeovers that have ended but that the main loop has not joined yet.
  return takeovers_.size();
}

std::string VSCleanupFleet::StatusLine() {
  std::lock_guard<std::mutex> lock(mutex_);
  // waitingForClaim_ is looked at only without standing, to tell an agent held back by a peer's
  // claim from one that has not got its place for another reason.
  std::string state = aliveRevision_ != 0 && reconciled_ ? "alive"
                      : waitingForClaim_                 ? "waiting for a takeover of it to end"
                                                         : "not reaching the farm";
  return "fleet agent " + self_ + " " + state + ", " + std::to_string(waiting_.load()) +
         " changes to write, " + std::to_string(takeovers_.size()) + " takeovers running";
}
