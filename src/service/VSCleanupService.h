// VSCleanupService: the on-demand service VSCLEANUP.
//
// Keeps the registry of job processes and their VMs, answers the register
// and unregister requests, runs cleanup strings sent for immediate
// execution, and watches the registered processes from a monitor thread: it
// cleans up the VMs of a process the moment the process ends (a pidfd
// tells), walks the registry about every 5 seconds for what is left, and
// retries failures with an exponential back-off capped at
// maxBackOffDelayHours.
//
// A process speaks only for itself: register and unregister requests are
// honoured only when the pid they carry is the sender's own (the host
// takes it from the connection). A process is known by its pid and its
// start time, so a pid reused by another process counts as gone.
//
// Jobs of many users share one service. Each record keeps the uid of the
// process that registered it; a user sees (status) and unregisters only
// its own, root, the host's user and members of [Host] sAdminGroup see
// all. An application's sAllowedUsers / sAllowedGroups say who may
// register VMs for it or run cleanup strings of it (vsAppAccess), and per
// uid quotas (VSCleanupQuotas) bound what one user's jobs may hold.
// Refusals are logged and counted.
//
// The registry is split by pid into kShards shards (VSCleanupShard.h),
// each with its own lock, records and indexes: the records of one pid are
// always in one shard, so requests of different jobs do not wait for each
// other. kShards is a fixed power of two (pids are handed out in turn, so
// their low bits spread them evenly): with a few dozen jobs busy at once,
// two of them seldom share a shard, and a walk or a status that visits
// every shard in turn stays cheap. Record and VM ids are unique across
// shards; what a walk finds due is cleaned, and the status lists records,
// in id order (registration order), as one list would hold them.
//
// No provider work happens under a shard's lock: a cleanup takes a copy of
// its record's VMs under the lock (marking the record as being cleaned, so
// nobody starts another meanwhile), cleans them with the lock released and
// puts the results back under the lock. Lookups by pid and by VM go through
// indexes kept beside each shard's list.
//
// Cleanups run on a bounded pool of workers (VSCleanupWorkers.h, sized by
// [VSCLEANUP] nCleanupWorkers and nCleanupsPerHost): the monitor hands it
// what it finds due and goes on at once, so a hypervisor that hangs holds
// up only the cleanups on it. An unregistration hands its cleanup to the
// pool ahead of the others and waits for it, its shard's lock released.
// Before Initialize and once CleanUp stopped the pool, cleanups run on the
// thread that found them.
//
// The journal mirrors every change, appended under the lock of the changed
// record's shard. Compaction takes every shard's lock (so that no shard
// appends meanwhile and the snapshot holds exactly what was appended
// before it); a thread that finds the journal wants it compacts once it
// holds no shard's lock (CompactIfWanted).
//
// One instance per process, made by GetOnDemandSvcLibInstance and never
// deleted by the library. The host calls Initialize once, then the
// callbacks on its threads (any number at once), then CleanUp once.
// Lock order: one shard's lock, or every shard's lock taken in index order
// by a thread that held none (AllShards); then sessionsLock; then the
// engine's recent-cleanup lock. The journal's, the process watch's and the
// workers' own locks are taken last and briefly (the workers run their jobs
// and drop what a stop leaves queued with none of theirs held).
#ifndef VSCLEANUP_SERVICE_VSCLEANUPSERVICE_H
#define VSCLEANUP_SERVICE_VSCLEANUPSERVICE_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/appmgr/vsAppAccess.h"
#include "platform/base/TqCriticalSection.h"
#include "platform/base/TqEvent.h"
#include "platform/base/TqLockFile.h"
#include "platform/base/TqProcessWatch.h"
#include "platform/journal/TqJournal.h"
#include "platform/log/EvDebug.h"
#include "platform/sessions/CTqNetwork.h"
#include "platform/sessions/CTqNetworkServer.h"
#include "platform/sessions/IOnDemandSvcInterface.h"
#include "service/VSCleanupCounters.h"
#include "service/VSCleanupFleet.h"
#include "service/VSCleanupQuotas.h"
#include "service/VSCleanupRecords.h"
#include "service/VSCleanupShard.h"
#include "service/VSCleanupWorkers.h"
#include "vscleanup/VSCleanupExport.h"

class VSCleanupServiceInspector;  // tests' window into the registry
class ITqFleetStore;
struct TqFleetConnection;

class VSCLEANUP_EXPORT VSCleanupService : public IOnDemandSvcInterface, public IOnDemandSvcStatus {
 public:
  VSCleanupService();
  ~VSCleanupService() override;
  VSCleanupService(const VSCleanupService&) = delete;
  VSCleanupService& operator=(const VSCleanupService&) = delete;

  // --- The host's interface ---
  CUxError Initialize(int argc, char** argv, std::string& text, int& number,
                      IOnDemandSvcApp* app) override;
  CUxError SubmitJob(std::string& text, RKSession::OnDemandServiceStatusType& status,
                     RKSession::OnDemandServiceMode mode) override;
  CUxError IncomingMsgXMLCallback(CTqNetworkServer::TqnCallback_e kind, CTqNetworkServer* server,
                                  TqnHandle_t handle, RKMessageBase* message) override;
  CUxError IncomingMsgXDRCallback(CTqNetworkServer::TqnCallback_e kind, CTqNetworkServer* server,
                                  TqnHandle_t handle, unsigned long length,
                                  tqsDatabuf_v2* buffer) override;
  CUxError KillAllJobs() override;
  void CleanUp() override;
  // What the registry holds, in one line.
  std::string StatusLine() override;
  // Cleanups that a stop could not wait for and that still run.
  size_t WorkStillRunning() override;

  // --- Request handlers ---
  // A registration whose texts are too long for one journal record (see
  // TqJournal::kMaxRecordBytes) is refused with an error line.
  void RegisterProcess(CTqNetwork* session, RKMessageBase* message);
  // Runs the cleanup of the VMs left with its shard's lock released.
  void UnregisterProcess(CTqNetwork* session, RKMessageBase* message);
  void RegisterVM(CTqNetwork* session, RKMessageBase* message);
  void UnregisterVM(CTqNetwork* session, RKMessageBase* message);
  // Runs a cleanup string and answers with Bex::GenericResp; takes no lock.
  void HandleCleanup(CTqNetwork* session, RKMessageBase* message);
  // Answers with the registry and the counters (a status stream); holds
  // each shard's lock only while it copies that shard's records.
  void HandleStatus(CTqNetwork* session, RKMessageBase* message);
  // Runs a cleanup string and answers with each VM's outcome (a run
  // stream); takes no lock.
  void HandleRun(CTqNetwork* session, RKMessageBase* message);

  // --- Registry ---
  static constexpr size_t kShards = 32;
  // The first record of |pid|, or null. The caller holds the lock of
  // |pid|'s shard.
  VSCleanupProcessInfo* FindProcess(uint32_t pid);
  // Cleans every VM of |record| through a fresh engine, erasing each one
  // cleaned from its vmList; true when all were. Takes no lock: it runs on
  // a detached copy of a record (or on a record the caller holds locked).
  bool CleanupProcess(VSCleanupProcessInfo& record);
  // The same, telling |reporter| (may be null) which VM it cleans and
  // which hosts its provider reached.
  bool CleanupProcess(VSCleanupProcessInfo& record, VSCleanupWorkers::Reporter* reporter);

  // --- Monitor and shutdown ---
  void MonitorThread();
  // One walk over the registry, one shard (and its lock) at a time: cleans
  // the records of processes that are gone and due, their shard's lock
  // released while they are cleaned.
  void MonitorProcesses();
  // Waits for the registry to empty: true when it did, false after 120 s.
  bool WaitForProcessesToUnregister();

  // --- Fleet (VSCleanupFleetLink.cpp) ---
  // Makes the fleet stores of services started from now on (tests; null
  // restores the etcd module).
  using FleetStoreFactory =
      std::function<std::unique_ptr<ITqFleetStore>(const TqFleetConnection&, std::string& why)>;
  static void SetFleetStoreFactoryForTesting(FleetStoreFactory factory);

 private:
  friend class VSCleanupServiceInspector;

  using RecordIt = VSCleanupShard::RecordIt;
  using VMIt = VSCleanupShard::VMIt;

  // Why AddRecord or AddVM added nothing.
  struct Refused {
    size_t tooLongBytes = 0;  // its journal record would take that many bytes
    bool overQuota = false;   // its user holds as many as the quota allows
    bool noMemory = false;    // the journal could not take it
  };

  // A cleanup to run with the lock released: a copy of a record and the
  // VMs it had when it was taken. Its shard is that of the copy's pid.
  struct CleanupWork {
    uint64_t recordId = 0;
    VSCleanupProcessInfo copy;
    std::vector<uint64_t> taken;
    std::vector<std::string> hosts;  // of the VMs taken, each once
  };

  // Leaves a lock the thread holds once for its own life.
  class Unlocked {
   public:
    explicit Unlocked(TqCriticalSection& section);
    ~Unlocked();
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

   private:
    TqCriticalSection& section_;
  };

  // Holds every shard's lock, taken in index order, for its life. The
  // thread holds none when it makes one (or holds them all already).
  class AllShards {
   public:
    explicit AllShards(VSCleanupService& service);
    ~AllShards();
    AllShards(const AllShards&) = delete;
    AllShards& operator=(const AllShards&) = delete;

   private:
    VSCleanupService& service_;
  };

  VSCleanupShard& ShardOf(uint32_t pid) { return shards[pid % kShards]; }
  VSCleanupShard& ShardOf(const CleanupWork& work);

  // Registry changes in |shard|, each keeping its indexes in step (the
  // caller holds the shard's lock; a record's shard is that of its pid). An
  // index that cannot take an entry undoes the change and the exception
  // goes on. A record or VM whose journal record would be too long for the
  // journal (see TqJournal::kMaxRecordBytes), or that its user's quota has
  // no room for, is not added: AddRecord gives shard.records.end(), AddVM
  // false, and |refused| says why. The limit holds whether or not the
  // journal is open, so that what is tracked never depends on it.
  RecordIt AddRecord(VSCleanupShard& shard, VSCleanupProcessInfo record,
                     Refused* refused = nullptr);
  bool EraseRecord(VSCleanupShard& shard, RecordIt record);
  bool AddVM(VSCleanupShard& shard, VSCleanupProcessInfo& record, VSCleanupVMInfo vm,
             Refused* refused = nullptr);
  // Erases every VM of |record| whose GUID is |guid| (ASCII case folded);
  // how many.
  size_t EraseVMsByGuid(VSCleanupShard& shard, VSCleanupProcessInfo& record,
                        const std::string& guid);
  // The record a request of the sender of |session| about |pid| is for:
  // the first of that process (pid and start time) in |shard| (|pid|'s),
  // once no cleanup runs on it. Waits (lock held) while one does: the
  // process's own requests come after its unregistration's cleanup, as if
  // it had run under the lock.
  RecordIt FindForSender(VSCleanupShard& shard, uint32_t pid, CTqNetwork* session);

  // Mirrors one change of a record of |pid| in the journal (the lock of
  // that record's shard held), and in the farm when there is one. An
  // addition is journaled once made in memory and undone when this fails;
  // an erasure is journaled before it is made, and not made when this
  // fails: so memory never holds what a restart would not bring back, nor
  // lacks what it would. False only when the journal is open and cannot
  // take the record (memory ran out). The journal's lane is the pid: the
  // changes of one record keep their order, those of other processes go
  // their own way.
  bool Journal(uint32_t pid, std::string record);
  // Compacts the journal when it outgrew the registry: takes every shard's
  // lock, so the snapshot holds exactly the changes appended before it.
  // The caller holds no shard's lock.
  void CompactIfWanted();
  // The records that rebuild the whole registry (every shard locked).
  std::vector<std::string> SnapshotLocked();
  // Calls CompactIfWanted when it goes (an exception is logged): made
  // before a shard's lock guard, it runs once that lock is left.
  class CompactAfterwards {
   public:
    explicit CompactAfterwards(VSCleanupService& service) : service_(service) {}
    ~CompactAfterwards();
    CompactAfterwards(const CompactAfterwards&) = delete;
    CompactAfterwards& operator=(const CompactAfterwards&) = delete;

   private:
    VSCleanupService& service_;
  };
  // Takes the state folder (one host at a time), opens the journal there
  // and rebuilds the registry from it. An error (EBUSY) only when another
  // host owns the folder; a folder or journal that cannot be used leaves
  // the service tracking in memory only, with a line saying so.
  CUxError Restore();
  // Record and VM ids past this in a replayed journal are given anew.
  static constexpr uint64_t kMaxReplayedId = uint64_t{1} << 62;
  // The start time given to replayed records of another boot: no process
  // has it, so each counts as gone.
  static constexpr uint64_t kStartedInAnotherBoot = ~uint64_t{0};
  // With [Fleet] set: joins the farm, the registry as Restore rebuilt it.
  void StartFleet();
  // Whether the fleet lets the service clean |record| now (always without
  // a fleet).
  bool FleetAllows(const VSCleanupProcessInfo& record);
  class FleetLink;
  friend class FleetLink;
  // How many records the shutdown waits for: all of them, or, when the
  // journal keeps them for the next host, those whose process runs.
  size_t RecordsToWaitFor();

  // Counts a message handler for its life, and tells whether it may run:
  // not once CleanUp set messagesStopped.
  class RunningHandler {
   public:
    RunningHandler(VSCleanupService& service, bool message);
    ~RunningHandler();
    RunningHandler(const RunningHandler&) = delete;
    RunningHandler& operator=(const RunningHandler&) = delete;
    bool Admitted() const { return admitted_; }

   private:
    VSCleanupService& service_;
    bool counted_;
    bool admitted_ = true;
    std::atomic<int>* slot_ = nullptr;
  };
  // The handlers running now, in all.
  int HandlersRunning() const;
  // Waits (bounded, in real time) for the handlers that run once
  // messagesStopped is set, so that everything handled is journaled before
  // the journal closes.
  void WaitForHandlers();

  // Logs the refusal of a registration that AddRecord or AddVM did not add.
  void RefuseAdd(const Refused& refused, uint32_t uid, TQJobID job, const char* function,
                 const char* what);
  // Whether the texts of |object| (the process or VM a request of
  // |session|'s sender registers) may be registered: none holds a NUL byte,
  // and for a user other than root none is longer than the quota's text
  // limit. Logs (and counts) the refusal.
  bool TextsFit(CTqNetwork* session, const RKMessageBase& object, TQJobID job, const char* function,
                const char* what);
  // Whether the sender of |session| may use the application |part1|:|part2|
  // (or the one named |appIdStr|); logs and counts a refusal, whose reason
  // |why| receives.
  bool MayUseApplication(CTqNetwork* session, uint32_t part1, uint32_t part2, TQJobID job,
                         const char* function, const char* what);
  bool MayUseApplication(CTqNetwork* session, const std::string& appIdStr, std::string& why,
                         const char* function);
  // Whether |record| is the sender's own to change (its uid, or root's
  // sender); logs the refusal.
  bool OwnsRecord(CTqNetwork* session, const VSCleanupProcessInfo& record, const char* function,
                  const char* what);
  // Whether the sender of |session| sees every user's records in status.
  bool SeesAll(CTqNetwork* session) const;
  // Whether the sender of |session| may have |cleanupString| run (the
  // application it names allows it); logs and counts a refusal, whose
  // reason |why| receives.
  bool MayRunCleanupString(CTqNetwork* session, const std::string& cleanupString, std::string& why,
                           const char* function);
  // Whether the request's pid is the sender's own; logs the refusal.
  bool SpeaksForItself(CTqNetwork* session, uint32_t pid, TQJobID job, const char* function,
                       const char* what);

  // Copies |record| into |work| and then marks it as being cleaned (its
  // shard's lock held); a copy that throws leaves no mark.
  void TakeForCleanup(VSCleanupProcessInfo& record, CleanupWork& work);
  // Clears the marks of the works in |due| from |from| on and wakes who
  // waits for them (takes each work's shard lock, so the caller holds no
  // shard's lock; throws nothing). For a collection or a cleanup
  // interrupted by an exception (memory running out): a mark left behind
  // would keep the record from ever being cleaned and hold its process's
  // requests in FindForSender for ever.
  void ReleaseTaken(std::vector<CleanupWork>& due, size_t from) noexcept;
  // The same for one work (which keeps its copy).
  void ReleaseOne(const CleanupWork& work) noexcept;
  // Runs CleanupProcess on the work's copy with its shard's lock released
  // (the caller holds it once); an exception counts as nothing cleaned.
  // With the workers running, a worker runs it (ahead of what the monitor
  // queued) and this thread waits for it.
  bool RunCleanupUnlocked(CleanupWork& work);
  // CleanupProcess on the work's copy, on this thread; an exception counts
  // as nothing cleaned.
  bool CleanCopy(CleanupWork& work, VSCleanupWorkers::Reporter* reporter);
  // Erases from the live record the VMs the work cleaned, clears its mark
  // and wakes who waits for it (the shard's lock held). The live record, or
  // shard.records.end().
  RecordIt FinishCleanup(VSCleanupShard& shard, const CleanupWork& work);

  // The monitor's part: whether a gone process's record is due, and the
  // cleanup of the due ones, each logged as the walk logs it.
  bool IsDue(VSCleanupProcessInfo& record);
  // A session attached or ended. While a session of a process is open, what
  // the process sent may still wait there to be handled (the VMs it took
  // back, say): its death is acted on once its last session ended, or a
  // grace time after the death was seen, should something else hold the
  // connection open.
  void SessionStarted(CTqNetwork* session);
  void SessionEnded(CTqNetwork* session);
  bool HasOpenSession(const VSCleanupProcessInfo& record) const;
  // Hands the works in |due| to the workers in record id order
  // (registration order); without workers, cleans them in that order on
  // this thread. The caller holds no lock.
  void CleanDue(std::vector<CleanupWork>& due);
  // Cleans one due work as a walk does: logs, cleans with its shard's lock
  // released, puts the results back and advances the back-off of a failure.
  // Its mark is cleared whatever happens; an exception goes on.
  void CleanOneDue(CleanupWork& work, VSCleanupWorkers::Reporter* reporter);
  void CleanEnded(const std::vector<uint64_t>& recordIds);

  EvDebug log;
  // The registry: the records of a pid are in ShardOf(pid).
  std::array<VSCleanupShard, kShards> shards;
  std::unique_ptr<std::thread> monitorThread;
  std::atomic<bool> stopMonitor;
  TqEvent monitorWakeEvent;
  uint64_t maxBackOffDelayHours;

  // Which registered processes run; used by the monitor thread.
  TqProcessWatch processWatch;
  // Ids for records and VMs, unique across the shards. Taken under the
  // lock of the shard that gets the record or VM, so they grow in each
  // shard's (and each pid's) order.
  std::atomic<uint64_t> nextRecordId{1};
  std::atomic<uint64_t> nextVmId{1};
  // The open sessions (under sessionsLock): the process at the other end of
  // each (pid and start time), how many each process has, and the pids with
  // records whose session ended since the monitor last looked (each once,
  // however many records and sessions it has: a job that opens and closes
  // sessions in a loop must not outrun the monitor).
  using ProcessKey = std::pair<uint32_t, uint64_t>;
  mutable std::mutex sessionsLock;
  std::unordered_map<const void*, ProcessKey> sessionProcess;
  std::map<ProcessKey, size_t> processSessions;
  std::unordered_set<uint32_t> sessionsEnded;

  // The journal that mirrors the registry (see VSCleanupJournal.h); open
  // from Initialize to CleanUp. Appended to under the changed shard's lock.
  TqJournal journal;
  std::atomic<bool> journalOpen{false};
  // The journal's file system (null: the real one); tests set it.
  ITqJournalEnv* journalEnv = nullptr;
  // Held while the journal is open: the state folder is this host's.
  TqLockFile stateLock;
  // The boot the registry's pids and start times belong to.
  std::string bootId;
  // Message handlers running now, counted by thread in slots of their own
  // cache lines, and whether new ones are refused; each one that ends once
  // they are refused wakes WaitForHandlers.
  struct alignas(64) HandlerSlot {
    std::atomic<int> running{0};
  };
  static constexpr size_t kHandlerSlots = 64;
  std::array<HandlerSlot, kHandlerSlots> handlerSlots;
  std::atomic<bool> messagesStopped{false};
  std::mutex handlersLock;
  std::condition_variable handlersDone;
  // Whether the first walk should come at once (records came back from the
  // journal).
  std::atomic<bool> walkAtStart{false};
  VSCleanupCounters counters;
  // Who may use which application, and what each user may hold.
  vsAppAccess appAccess;
  VSCleanupQuotas quotas;
  // [Host] sAdminGroup: its members see every user's records; read by
  // Initialize.
  gid_t adminGroup = static_cast<gid_t>(-1);
  // The farm, when [Fleet] is set: from Initialize to CleanUp.
  std::unique_ptr<VSCleanupFleetOwner> fleetLink;
  std::unique_ptr<VSCleanupFleet> fleet;
  // Whether cleanups go to the workers: from Initialize until CleanUp
  // stopped them.
  std::atomic<bool> useWorkers{false};
  // How long the stop waits for the cleanups of the monitor's last walk,
  // and then for those it told to give up (ms): with the two minutes the
  // stop waits for jobs and the host's own grace, within the three minutes
  // the unit gives a stop.
  long lastCleanupsMs = 30000;
  long giveUpMs = 5000;
  // The workers; last, so that they end before anything they use.
  VSCleanupWorkers workers;
};

#endif  // VSCLEANUP_SERVICE_VSCLEANUPSERVICE_H
