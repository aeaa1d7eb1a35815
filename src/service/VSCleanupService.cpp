// The service's lifecycle, message dispatch, the cleanup-string handler and
// the shutdown wait.
#include "service/VSCleanupService.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>

#include "platform/base/TqCancel.h"
#include "platform/base/TqClock.h"
#include "platform/base/TqUsers.h"
#include "platform/settings/TQPlatformInfo.h"
#include "platform/settings/TqPaths.h"
#include "platform/settings/TqTrustedFile.h"
#include "vscleanup/vscleanup.h"

using VirtualServer::VSCleanupHandleCleanup;
using ProcessFields = VirtualServer::VSCleanupProcessInfo;

namespace {

constexpr char kInitialize[] =
    "virtual CUxError VSCleanupService::Initialize(int, char**, std::string&, int&, "
    "IOnDemandSvcApp*)";
constexpr char kKillAllJobs[] = "virtual CUxError VSCleanupService::KillAllJobs()";
constexpr char kCallback[] =
    "virtual CUxError VSCleanupService::IncomingMsgXMLCallback(CTqNetworkServer::TqnCallback_e, "
    "CTqNetworkServer*, TqnHandle_t, RKMessageBase*)";
constexpr char kHandleCleanup[] =
    "void VSCleanupService::HandleCleanup(CTqNetwork*, RKMessageBase*)";
constexpr char kCleanUp[] = "virtual void VSCleanupService::CleanUp()";
constexpr char kWait[] = "bool VSCleanupService::WaitForProcessesToUnregister()";

constexpr int kDisconnectReply = 120;
constexpr double kShutdownWaitSeconds = 120.0;
constexpr unsigned int kShutdownPollMs = 15000;
// How long CleanUp waits for requests that run when it stops taking them
// (an unregistration that cleans, say: each provider call has its own
// time-out).
constexpr std::chrono::seconds kHandlerWait{60};
constexpr uint64_t kDefaultMaxBackOffHours = 4;
// The settings' upper bound of nCleanupWorkers and nCleanupsPerHost.
constexpr uint64_t kMostWorkers = 256;

// Frees a callback's message and releases its session on every way out,
// exceptions included.
class CallbackScope {
 public:
  CallbackScope(CTqNetworkServer* server, TqnHandle_t handle) : server_(server), handle_(handle) {}
  ~CallbackScope() {
    if (message_ != nullptr) CTqNetworkServer::CleanXmlBuffer(message_);
    if (held_) server_->ReleaseSession(handle_);
  }
  void Own(RKMessageBase* message) { message_ = message; }
  void Free() {
    if (message_ != nullptr) CTqNetworkServer::CleanXmlBuffer(message_);
  }
  // To be called only after AcquireSession succeeded; until then the destructor does not touch the
  // server, which may be null.
  void Held() { held_ = true; }
  // Releases the session early so that the caller sees the error, which the destructor has to
  // drop. The flag is cleared first so that the session is not released a second time.
  CUxError Release() {
    held_ = false;
    return server_->ReleaseSession(handle_);
  }

 private:
  CTqNetworkServer* server_;
  TqnHandle_t handle_;
  RKMessageBase* message_ = nullptr;
  bool held_ = false;
};

}  // namespace

VSCleanupService::VSCleanupService()
    : log(nullptr),
      stopMonitor(false),
      monitorWakeEvent(false),
      maxBackOffDelayHours(kDefaultMaxBackOffHours),
      counters(TqTime()) {}

VSCleanupService::~VSCleanupService() {
  // The host destroys the service only after CleanUp. Should that not have
  // happened, stop the monitor rather than leave it running on a dead object.
  if (monitorThread && monitorThread->joinable()) {
    // The flag has to be set before the wake-ups, or the monitor could wake, see no reason to stop
    // and go back to waiting. The join is needed because destroying a std::thread that is still
    // joinable ends the program.
    stopMonitor.store(true);
    monitorWakeEvent.set();
    processWatch.Wake();
    monitorThread->join();
  }
}

CUxError VSCleanupService::Initialize(int, char**, std::string&, int&, IOnDemandSvcApp*) {
  try {
    log.Debug(kInitialize, "Initialize");
    {
      TQPlatformInfo settings;
      if (settings.getNumber("VirtualServer", "nMaxExponentialBackOffDelayHrs",
                             maxBackOffDelayHours) != 0) {
        log.Debug(kInitialize,
                  "MaxExponentialBackOffDelay additional setting is set to [%lu] hours",
                  static_cast<unsigned long>(maxBackOffDelayHours));
      }
      VSCleanupQuotas::Limits limits;
      uint64_t number = 0;
      if (settings.getNumber("VSCLEANUP", "nMaxProcessesPerUid", number) != 0 && number > 0) {
        limits.processes = number;
      }
      if (settings.getNumber("VSCLEANUP", "nMaxVMsPerUid", number) != 0 && number > 0) {
        limits.vms = number;
      }
      quotas.SetLimits(limits);
      std::string admins;
      if (settings.getString("Host", "sAdminGroup", admins) != 0 && !admins.empty() &&
          !TqUsers::GroupId(admins, adminGroup)) {
        adminGroup = TqUsers::kNoGroup;
        log.Error(kInitialize,
                  "Group [%s] of setting [Host] sAdminGroup does not exist; ignoring it",
                  admins.c_str());
      }
    }
    VSCleanupWorkers::Limits limits;
    {
      TQPlatformInfo settings;
      uint64_t number = 0;
      if (settings.getNumber("VSCLEANUP", "nCleanupWorkers", number) != 0 && number >= 1) {
        limits.workers = static_cast<size_t>(std::min<uint64_t>(number, kMostWorkers));
      }
      if (settings.getNumber("VSCLEANUP", "nCleanupsPerHost", number) != 0 && number >= 1) {
        limits.perHost = static_cast<size_t>(std::min<uint64_t>(number, kMostWorkers));
      }
    }
    workers.Configure(limits);
    log.Debug(kInitialize, "Cleanups run on up to [%zu] workers, [%zu] at once on one host",
              limits.workers, limits.perHost);
    // A stop of an earlier service of this process asked running commands
    // to give up; this one's are to run.
    TqCancel::Lower();
    CUxError restored = Restore();
    if (restored.IsError()) return restored;
    StartFleet();
    useWorkers = true;
    monitorThread = std::make_unique<std::thread>(&VSCleanupService::MonitorThread, this);
    return CUxError::Success();
  } catch (const std::exception& e) {
    log.Debug(kInitialize, "Exception - %s", e.what());
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, -1);
  }
}

// Starts nothing: the request and the mode are ignored, and the service reports itself as running.
// Its work arrives as messages in IncomingMsgXMLCallback.
CUxError VSCleanupService::SubmitJob(std::string&, RKSession::OnDemandServiceStatusType& status,
                                     RKSession::OnDemandServiceMode) {
  status = RKSession::kOnDemandServiceRunning;
  return CUxError::Success();
}

// Only logs. The registered processes keep their records, and CleanUp does the waiting for them.
CUxError VSCleanupService::KillAllJobs() {
  log.Debug(kKillAllJobs, "KillAllJobs");
  return CUxError::Success();
}

CUxError VSCleanupService::IncomingMsgXDRCallback(CTqNetworkServer::TqnCallback_e,
                                                  CTqNetworkServer*, TqnHandle_t, unsigned long,
                                                  tqsDatabuf_v2*) {
  return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, 95, "XDR messages are not supported");
}

CUxError VSCleanupService::IncomingMsgXMLCallback(CTqNetworkServer::TqnCallback_e kind,
                                                  CTqNetworkServer* server, TqnHandle_t handle,
                                                  RKMessageBase* message) {
  const bool isMessage = kind == CTqNetworkServer::TQN_CALLBACK_MESSAGE;
  CallbackScope scope(server, handle);
  // A message of a callback belongs to the service, whatever happens next
  // (the line below may run out of memory already).
  if (isMessage) scope.Own(message);
  log.DebugLvl(kCallback, 2, "Received Msg [%s]",
               message != nullptr ? message->getTagName().c_str() : "no message");
  // Once CleanUp closes the journal no message is handled: what it changed
  // could not be kept. CleanUp waits for the handlers already running.
  RunningHandler running(*this, isMessage);
  if (isMessage && !running.Admitted()) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ESHUTDOWN,
                                   "the service is stopping: message not handled");
  }
  if (server == nullptr) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, 22, "SessionServer argument is invalid");
  }
  CTqNetwork* session = nullptr;
  CUxError acquired = server->AcquireSession(handle, &session);
  if (acquired.IsError()) return acquired;
  scope.Held();
  if (kind == CTqNetworkServer::TQN_CALLBACK_CONNECTED) SessionStarted(session);
  if (kind == CTqNetworkServer::TQN_CALLBACK_DISCONNECTED) SessionEnded(session);
  if (isMessage && message != nullptr) {
    switch (message->getTagID()) {
      case RKSession::DisconnectReq::kTagId: {
        bool lost = false;
        session->ReplyDisconnect(kDisconnectReply, lost);
        break;
      }
      case VirtualServer::VSCleanupRegisterVM::kTagId:
        RegisterVM(session, message);
        break;
      case VirtualServer::VSCleanupUnregisterVM::kTagId:
        UnregisterVM(session, message);
        break;
      case VirtualServer::VSCleanupRegisterProcess::kTagId:
        RegisterProcess(session, message);
        break;
      case VSCleanupHandleCleanup::kTagId:
        HandleCleanup(session, message);
        break;
      case VirtualServer::VSCleanupUnregisterProcess::kTagId:
        UnregisterProcess(session, message);
        break;
      case VirtualServer::VSCleanupStatusRequest::kTagId:
        HandleStatus(session, message);
        break;
      case VirtualServer::VSCleanupRunCleanup::kTagId:
        HandleRun(session, message);
        break;
      default:
        break;
    }
    scope.Free();
  }
  CUxError released = scope.Release();
  return released.IsError() ? released : CUxError::Success();
}

bool VSCleanupService::MayRunCleanupString(CTqNetwork* session, const std::string& cleanupString,
                                           std::string& why, const char* function) {
  if (vsAppAccess::Unrestricted(session->Peer())) return true;
  // The application it names decides; a string that cannot be read names
  // none, and fails as it would have.
  vscleanup reader;
  if (!reader.ParseVSCleanupString(cleanupString)) return true;
  if (!MayUseApplication(session, reader.AppIdStr(), why, function)) return false;
  // A cleanup started recently is not done again (its key is the job, the
  // GUID and the cleanup text): one user's string naming another user's
  // job would have the real cleanup of that job's VM skipped. A string may
  // name only jobs of its sender's own registered processes, or none.
  const uint32_t uid = session->Peer().uid;
  const TQJobID job = reader.JobId();
  for (VSCleanupShard& shard : shards) {
    TqCriticalSectionLock lock(shard.lock);
    for (const VSCleanupProcessInfo& record : shard.records) {
      if (ProcessFields::JobId(record) != job || record.uid == uid) continue;
      why = "job " + std::to_string(job) + " is a job of " +
            TqTrustedFile::DescribeUser(record.uid) + ", not of the sender's " +
            TqTrustedFile::DescribeUser(uid) + ": a cleanup string may name only its sender's jobs";
      ++counters.refusedAccess;
      log.Error(function, "Refusing the cleanup string sent by process [%d]: %s",
                static_cast<int>(session->Peer().pid), why.c_str());
      return false;
    }
  }
  return true;
}

void VSCleanupService::HandleCleanup(CTqNetwork* session, RKMessageBase* message) {
  Bex::GenericResp response;
  const std::string cleanupString = RKGetString(*message, VSCleanupHandleCleanup::kCleanupString);
  log.Debug(kHandleCleanup, "Handle Cleanup [%s]", cleanupString.c_str());
  std::string refusal;
  bool cleaned = false;
  if (MayRunCleanupString(session, cleanupString, refusal, kHandleCleanup)) {
    vscleanup engine;
    cleaned = engine.ProcessVSCleanupString(cleanupString);
    ++counters.cleanupStrings;
    for (const VSCleanupVMOutcome& outcome : engine.Outcomes()) counters.Count(outcome);
  } else {
    RKSetString(response, Bex::GenericResp::kReason, refusal);
  }
  RKSetInt64(response, Bex::GenericResp::kStatus, cleaned ? 0 : 1);
  bool lost = false;
  CUxError sent = session->SendXMLMessage(response, 0, 0, lost);
  if (sent.IsError()) {
    log.Error(kHandleCleanup, "Failed to send Handle cleanup response - %s",
              sent.AsString().c_str());
  }
}

size_t VSCleanupService::RecordsToWaitFor() {
  const bool all = !journalOpen || !journal.Durable();
  size_t count = 0;
  for (VSCleanupShard& shard : shards) {
    TqCriticalSectionLock lock(shard.lock);
    if (all) {
      count += shard.records.size();
      continue;
    }
    for (const VSCleanupProcessInfo& record : shard.records) {
      if (processWatch.Check(record.recordId, ProcessFields::Pid(record), record.startTime) !=
          TqProcessState::kGone) {
        ++count;
      }
    }
  }
  return count;
}

void VSCleanupService::CleanUp() {
  log.Debug(kCleanUp, "Cleanup");
  WaitForProcessesToUnregister();
  stopMonitor.store(true, std::memory_order_seq_cst);
  monitorWakeEvent.set();
  processWatch.Wake();
  if (monitorThread && monitorThread->joinable()) monitorThread->join();
  // No message is taken in from now on: what it changed could not be kept
  // once the journal closes.
  messagesStopped.store(true, std::memory_order_seq_cst);
  // The monitor waited for the cleanups of its last walk within the stop's
  // limits. What still runs is told to give up (commands are killed, the
  // record stays for the next host); what is queued is left to the next
  // host; what cannot give up in time is left running, and the host leaves
  // without waiting for it.
  if (useWorkers.exchange(false)) {
    if (!workers.WaitIdle(0)) TqCancel::Raise();
    const size_t left = workers.Stop(giveUpMs);
    if (left > 0) {
      log.Error(kCleanUp, "%zu cleanups did not end when told to give up; leaving them", left);
    }
  }
  // Requests that still run (an unregistration waiting for its cleanup)
  // end now that the workers did: they are journaled before it closes.
  WaitForHandlers();
  // Nothing changes the registry any more: the farm gets its last batch.
  if (fleet) fleet->Stop();
  if (journalOpen.exchange(false)) {
    size_t kept = 0;
    for (VSCleanupShard& shard : shards) {
      TqCriticalSectionLock lock(shard.lock);
      kept += shard.records.size();
    }
    journal.Close();
    stateLock.Unlock();
    if (kept > 0) {
      log.DebugLvl(kCleanUp, kEvLevelNotice,
                   "%zu processes stay in the journal; the next host goes on tracking them", kept);
    }
  }
}

namespace {

// Each thread counts its handlers in a slot of its own: the count is
// changed for every message, by every host thread at once.
size_t ThisThreadsHandlerSlot() {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

}  // namespace

VSCleanupService::RunningHandler::RunningHandler(VSCleanupService& service, bool message)
    : service_(service), counted_(message) {
  if (!counted_) return;
  slot_ = &service_.handlerSlots[ThisThreadsHandlerSlot() % kHandlerSlots].running;
  // Counted before the flag is read, and CleanUp sets the flag before it
  // reads the counts (all sequentially consistent): a handler either sees
  // the flag or is seen by CleanUp's wait.
  slot_->fetch_add(1, std::memory_order_seq_cst);
  admitted_ = !service_.messagesStopped.load(std::memory_order_seq_cst);
}

VSCleanupService::RunningHandler::~RunningHandler() {
  if (!counted_) return;
  slot_->fetch_sub(1, std::memory_order_seq_cst);
  if (service_.messagesStopped.load(std::memory_order_seq_cst)) {
    // CleanUp may wait for this one: it sums the counts under the lock.
    std::lock_guard<std::mutex> lock(service_.handlersLock);
    service_.handlersDone.notify_all();
  }
}

int VSCleanupService::HandlersRunning() const {
  int running = 0;
  for (const HandlerSlot& slot : handlerSlots)
    running += slot.running.load(std::memory_order_seq_cst);
  return running;
}

void VSCleanupService::WaitForHandlers() {
  std::unique_lock<std::mutex> lock(handlersLock);
  // Real time, whatever clock the service's other waits use.
  const auto deadline = std::chrono::steady_clock::now() + kHandlerWait;
  for (int running; (running = HandlersRunning()) != 0;) {
    log.Debug(kCleanUp, "Waiting for [%d] requests that still run", running);
    if (handlersDone.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                             std::chrono::seconds(15))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      log.Error(kCleanUp,
                "%d requests still run after %lld s; what they change from now on is not kept",
                HandlersRunning(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(kHandlerWait).count()));
      return;
    }
  }
}

size_t VSCleanupService::WorkStillRunning() { return workers.Abandoned(); }

std::string VSCleanupService::StatusLine() {
  size_t processes = 0;
  size_t vms = 0;
  size_t failing = 0;
  for (VSCleanupShard& shard : shards) {
    TqCriticalSectionLock lock(shard.lock);
    processes += shard.records.size();
    vms += shard.vmCount;
    for (const VSCleanupProcessInfo& record : shard.records) {
      if (record.lastCleanupAttempt != 0) ++failing;
    }
  }
  std::string line = std::to_string(processes) + " processes, " + std::to_string(vms) +
                     " VMs tracked, " + std::to_string(failing) + " waiting to retry a cleanup";
  const size_t running = workers.Running();
  if (running > 0) line += ", " + std::to_string(running) + " cleanups running";
  if (fleet) line += "; " + fleet->StatusLine();
  return line;
}

// Polls until no record holds up the shutdown, which gives true, or the time limit has passed,
// which gives false. The registry lock is taken only for each count and is free during the sleep,
// so processes can still unregister; with nothing to wait for it returns at once.
bool VSCleanupService::WaitForProcessesToUnregister() {
  const CTimeStamp start = CTimeStamp::Now();
  for (;;) {
    // With the journal, records of processes that are gone stay for the
    // next host; the wait is for jobs that still run.
    const size_t count = RecordsToWaitFor();
    if (count == 0) return true;
    const double elapsed = (CTimeStamp::Now() - start).AsSeconds();
    log.Debug(kWait, "There are still [%zd] processes registered after [%d] seconds",
              static_cast<ssize_t>(count), static_cast<int>(elapsed));
    if (elapsed > kShutdownWaitSeconds) {
      log.Debug(kWait, "timeout exceeded waiting for processes to unregister");
      return false;
    }
    UXSLEEP_InTeRnAl(kShutdownPollMs);
  }
}
