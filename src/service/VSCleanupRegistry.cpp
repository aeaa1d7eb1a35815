// The registry of job processes and their VMs: the four request handlers,
// the indexes kept beside each shard's list, the journal's compaction, and
// the cleanup of one process record.
#include <strings.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/base/TqClock.h"
#include "platform/base/TqLockFile.h"
#include "platform/base/TqProcess.h"
#include "platform/log/EvLogScope.h"
#include "platform/messages/RKField.h"
#include "platform/settings/TqPaths.h"
#include "platform/settings/TqTrustedFile.h"
#include "service/VSCleanupJournal.h"
#include "service/VSCleanupService.h"
#include "vscleanup/vscleanup.h"

using VirtualServer::VSCleanupRegisterProcess;
using VirtualServer::VSCleanupRegisterVM;
using VirtualServer::VSCleanupUnregisterProcess;
using VirtualServer::VSCleanupUnregisterVM;
using ProcessFields = VirtualServer::VSCleanupProcessInfo;
using VMFields = VirtualServer::VSCleanupVMInfo;

namespace {

constexpr char kRegisterProcess[] =
    "void VSCleanupService::RegisterProcess(CTqNetwork*, RKMessageBase*)";
constexpr char kUnregisterProcess[] =
    "void VSCleanupService::UnregisterProcess(CTqNetwork*, RKMessageBase*)";
constexpr char kRegisterVM[] = "void VSCleanupService::RegisterVM(CTqNetwork*, RKMessageBase*)";
constexpr char kUnregisterVM[] = "void VSCleanupService::UnregisterVM(CTqNetwork*, RKMessageBase*)";
constexpr char kCleanupProcess[] = "bool VSCleanupService::CleanupProcess(VSCleanupProcessInfo&)";
constexpr char kRestore[] = "void VSCleanupService::Restore()";
constexpr char kCompact[] = "void VSCleanupService::CompactIfWanted()";
constexpr char kJournal[] = "bool VSCleanupService::Journal(uint32_t, string)";

// The key of a record's VMs of one GUID in the VM index: the record and
// the GUID with ASCII letters folded, as unregistering compares them.
uint64_t VMKey(uint64_t recordId, const std::string& guid) {
  // Starting from the record id keeps two records with the same GUID apart, and folding makes
  // "AB-1" and "ab-1" of one record share a key. It is still only a hash, so different VMs can
  // meet under one key: whoever walks an equal_range of vmIndex has to check which entry is really
  // meant.
  uint64_t hash = 1469598103934665603ull ^ recordId;  // FNV-1a over the folded GUID
  for (unsigned char c : guid) {
    if (c == '\0') break;  // strcasecmp stops there too
    hash ^= static_cast<unsigned char>(std::tolower(c));
    hash *= 1099511628211ull;
  }
  return hash;
}

// What the registry keeps of a request's process or VM: the class's own
// fields, as a record read back from the journal has them. A message may
// carry more (fields the class does not have, objects inside it), which
// would take memory past what the quotas bound.
void KeepFields(const RKMessageBase& from, VSCleanupProcessInfo& to) {
  RKSetInt64(to, ProcessFields::kPid, static_cast<long long>(ProcessFields::Pid(from)));
  RKSetString(to, ProcessFields::kProcessName, ProcessFields::ProcessName(from));
  RKSetInt64(to, ProcessFields::kJobId, ProcessFields::JobId(from));
  RKSetInt64(to, ProcessFields::kAppIdPart1,
             static_cast<long long>(ProcessFields::AppIdPart1(from)));
  RKSetInt64(to, ProcessFields::kAppIdPart2,
             static_cast<long long>(ProcessFields::AppIdPart2(from)));
}

void KeepFields(const RKMessageBase& from, VSCleanupVMInfo& to) {
  RKSetString(to, VMFields::kVmHost, VMFields::VmHost(from));
  RKSetString(to, VMFields::kVmName, VMFields::VmName(from));
  RKSetString(to, VMFields::kVmGuid, VMFields::VmGuid(from));
  RKSetString(to, VMFields::kVmCleanup, VMFields::VmCleanup(from));
}

}  // namespace

// The reverse of a lock guard: leaves the section on construction and enters it again on
// destruction. The creator must hold the section, and whatever it knew of the registry may be out
// of date once this object is gone.
VSCleanupService::Unlocked::Unlocked(TqCriticalSection& section) : section_(section) {
  section_.Leave();
}

VSCleanupService::Unlocked::~Unlocked() { section_.Enter(); }

VSCleanupService::AllShards::AllShards(VSCleanupService& service) : service_(service) {
  for (VSCleanupShard& shard : service_.shards) shard.lock.Enter();
}

VSCleanupService::AllShards::~AllShards() {
  for (auto shard = service_.shards.rbegin(); shard != service_.shards.rend(); ++shard) {
    shard->lock.Leave();
  }
}

VSCleanupShard& VSCleanupService::ShardOf(const CleanupWork& work) {
  return ShardOf(ProcessFields::Pid(work.copy));
}

VSCleanupProcessInfo* VSCleanupService::FindProcess(uint32_t pid) {
  VSCleanupShard& shard = ShardOf(pid);
  auto entry = shard.FindFirst(pid, 0);
  return entry != shard.records.end() ? &*entry : nullptr;
}

VSCleanupService::RecordIt VSCleanupService::AddRecord(VSCleanupShard& shard,
                                                       VSCleanupProcessInfo record,
                                                       Refused* refused) {
  record.recordId = nextRecordId++;
  record.vmList.clear();
  std::string journaled = VSCleanupJournal::EncodeProcess(record);
  if (journaled.size() > TqJournal::kMaxRecordBytes) {
    if (refused != nullptr) refused->tooLongBytes = journaled.size();
    return shard.records.end();
  }
  const uint32_t uid = record.uid;
  if (!quotas.TakeProcess(uid)) {
    if (refused != nullptr) refused->overQuota = true;
    return shard.records.end();
  }
  RecordIt added = shard.records.end();
  try {
    shard.records.push_back(std::move(record));
    added = std::prev(shard.records.end());
    shard.pidIndex[ProcessFields::Pid(*added)].push_back(added);
    try {
      shard.idIndex.emplace(added->recordId, added);
    } catch (...) {
      shard.pidIndex[ProcessFields::Pid(*added)].pop_back();
      throw;
    }
  } catch (...) {
    if (added != shard.records.end()) shard.records.erase(added);
    quotas.ReturnProcess(uid);
    throw;
  }
  if (!Journal(ProcessFields::Pid(*added), std::move(journaled))) {
    // Kept in memory alone it would be gone after a restart: refused.
    shard.pidIndex[ProcessFields::Pid(*added)].pop_back();
    if (shard.pidIndex[ProcessFields::Pid(*added)].empty()) {
      shard.pidIndex.erase(ProcessFields::Pid(*added));
    }
    shard.idIndex.erase(added->recordId);
    shard.records.erase(added);
    quotas.ReturnProcess(uid);
    if (refused != nullptr) refused->noMemory = true;
    return shard.records.end();
  }
  return added;
}

bool VSCleanupService::Journal(uint32_t pid, std::string record) {
  if (journalOpen) {
    const CUxError appended = journal.Append(record, pid);
    if (appended.IsError()) {
      log.Error(kJournal, "The journal cannot take a change now (%s); it is not made",
                appended.Message().c_str());
      return false;
    }
  }
  if (fleet) {
    try {
      fleet->Note(record);
    } catch (const std::exception& e) {
      log.Error(kJournal, "The farm misses a change for now: %s", e.what());
    }
  }
  return true;
}

std::vector<std::string> VSCleanupService::SnapshotLocked() {
  std::vector<std::string> records;
  if (!bootId.empty()) records.push_back(VSCleanupJournal::EncodeBoot(bootId));
  for (const VSCleanupShard& shard : shards) {
    std::vector<std::string> part = VSCleanupJournal::EncodeSnapshot(shard.records);
    records.insert(records.end(), std::make_move_iterator(part.begin()),
                   std::make_move_iterator(part.end()));
  }
  return records;
}

void VSCleanupService::CompactIfWanted() {
  if (!journalOpen || !journal.WantsCompaction()) return;
  AllShards locked(*this);
  // Another thread may have compacted meanwhile.
  if (journal.WantsCompaction()) journal.Compact(SnapshotLocked());
}

VSCleanupService::CompactAfterwards::~CompactAfterwards() {
  try {
    service_.CompactIfWanted();
  } catch (const std::exception& e) {
    // The journal still wants it: the next change tries again.
    service_.log.Error(kCompact, "Cannot compact the journal now: %s", e.what());
  }
}

bool VSCleanupService::EraseRecord(VSCleanupShard& shard, RecordIt record) {
  const uint32_t pid = ProcessFields::Pid(*record);
  // Journaled first: an erasure the journal could not take would come back
  // after a restart, and its VMs be cleaned from under their job.
  if (!Journal(pid, VSCleanupJournal::EncodeProcessErased(record->recordId))) return false;
  auto byPid = shard.pidIndex.find(pid);
  if (byPid != shard.pidIndex.end()) {
    auto& records = byPid->second;
    for (auto it = records.begin(); it != records.end(); ++it) {
      if (*it == record) {
        records.erase(it);
        break;
      }
    }
    if (records.empty()) shard.pidIndex.erase(byPid);
  }
  for (const VSCleanupVMInfo& vm : record->vmList) {
    auto range = shard.vmIndex.equal_range(VMKey(record->recordId, VMFields::VmGuid(vm)));
    for (auto it = range.first; it != range.second;) {
      it = it->second.first == record->recordId ? shard.vmIndex.erase(it) : std::next(it);
    }
  }
  shard.vmCount -= record->vmList.size();
  quotas.ReturnVMs(record->uid, record->vmList.size());
  quotas.ReturnProcess(record->uid);
  const uint64_t recordId = record->recordId;
  shard.idIndex.erase(recordId);
  processWatch.Forget(recordId, pid);
  shard.records.erase(record);
  return true;
}

bool VSCleanupService::AddVM(VSCleanupShard& shard, VSCleanupProcessInfo& record,
                             VSCleanupVMInfo vm, Refused* refused) {
  vm.vmId = nextVmId++;
  std::string journaled = VSCleanupJournal::EncodeVM(record.recordId, vm);
  if (journaled.size() > TqJournal::kMaxRecordBytes) {
    if (refused != nullptr) refused->tooLongBytes = journaled.size();
    return false;
  }
  if (!quotas.TakeVMs(record.uid, 1)) {
    if (refused != nullptr) refused->overQuota = true;
    return false;
  }
  const uint64_t key = VMKey(record.recordId, VMFields::VmGuid(vm));
  bool listed = false;
  try {
    record.vmList.push_back(std::move(vm));
    listed = true;
    shard.vmIndex.emplace(key, std::make_pair(record.recordId, std::prev(record.vmList.end())));
  } catch (...) {
    if (listed) record.vmList.pop_back();
    quotas.ReturnVMs(record.uid, 1);
    throw;
  }
  if (!Journal(ProcessFields::Pid(record), std::move(journaled))) {
    auto range = shard.vmIndex.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.second == std::prev(record.vmList.end())) {
        shard.vmIndex.erase(it);
        break;
      }
    }
    record.vmList.pop_back();
    quotas.ReturnVMs(record.uid, 1);
    if (refused != nullptr) refused->noMemory = true;
    return false;
  }
  ++shard.vmCount;
  return true;
}

size_t VSCleanupService::EraseVMsByGuid(VSCleanupShard& shard, VSCleanupProcessInfo& record,
                                        const std::string& guid) {
  size_t erased = 0;
  auto range = shard.vmIndex.equal_range(VMKey(record.recordId, guid));
  for (auto it = range.first; it != range.second;) {
    if (it->second.first == record.recordId &&
        strcasecmp(VMFields::VmGuid(*it->second.second).c_str(), guid.c_str()) == 0) {
      const uint64_t vmId = it->second.second->vmId;
      // Journaled first: one the journal cannot take stays registered.
      if (!Journal(ProcessFields::Pid(record),
                   VSCleanupJournal::EncodeVMErased(record.recordId, vmId))) {
        break;
      }
      record.vmList.erase(it->second.second);
      it = shard.vmIndex.erase(it);
      ++erased;
      --shard.vmCount;
      quotas.ReturnVMs(record.uid, 1);
    } else {
      ++it;
    }
  }
  return erased;
}

// Compares the pid named in the message with the pid of the connection's peer. A missing session
// counts as sender 0 and is refused, which is why the handlers may use the session without a null
// check once this has returned true.
bool VSCleanupService::SpeaksForItself(CTqNetwork* session, uint32_t pid, TQJobID job,
                                       const char* function, const char* what) {
  const pid_t sender = session != nullptr ? session->Peer().pid : 0;
  if (sender > 0 && static_cast<uint32_t>(sender) == pid) return true;
  log.Error(function,
            "Refusing %s for process [%u] (job %lld) sent by process [%d]: a process may only "
            "register and unregister itself and its own VMs",
            what, pid, static_cast<long long>(job), static_cast<int>(sender));
  return false;
}

void VSCleanupService::RefuseAdd(const Refused& refused, uint32_t uid, TQJobID job,
                                 const char* function, const char* what) {
  if (refused.noMemory) {
    log.Error(function, "Refusing %s of job %lld: memory ran short for its journal record", what,
              static_cast<long long>(job));
    return;
  }
  if (refused.overQuota) {
    ++counters.refusedQuota;
    const VSCleanupQuotas::Limits limits = quotas.GetLimits();
    log.Error(function,
              "Refusing %s of job %lld: %s holds %zu processes and %zu VMs, as many as its quota "
              "allows (settings [VSCLEANUP] nMaxProcessesPerUid = %zu, nMaxVMsPerUid = %zu)",
              what, static_cast<long long>(job), TqTrustedFile::DescribeUser(uid).c_str(),
              quotas.Processes(uid), quotas.VMs(uid), limits.processes, limits.vms);
    return;
  }
  log.Error(function,
            "Refusing %s of job %lld: its texts take %zu bytes, more than a registry record can "
            "hold (%zu)",
            what, static_cast<long long>(job), refused.tooLongBytes,
            static_cast<size_t>(TqJournal::kMaxRecordBytes));
}

bool VSCleanupService::TextsFit(CTqNetwork* session, const RKMessageBase& object, TQJobID job,
                                const char* function, const char* what) {
  const uint32_t uid = session->Peer().uid;
  const bool limited = VSCleanupQuotas::Limited(uid);
  for (size_t i = 0; i < object.FieldCount(); ++i) {
    const RKMessageBase::FieldInfo field = object.Field(i);
    if (field.kind != RKMessageBase::kText) continue;
    // A provider gets texts as C strings: one cut at a NUL byte would name
    // another VM, host or action than the job registered.
    if (field.text.find('\0') != std::string_view::npos) {
      log.Error(function,
                "Refusing %s of job %lld by %s: a text of it holds a NUL byte, which no provider "
                "can be given",
                what, static_cast<long long>(job), TqTrustedFile::DescribeUser(uid).c_str());
      return false;
    }
    if (!limited || field.text.size() <= VSCleanupQuotas::kMaxTextBytes) continue;
    ++counters.refusedQuota;
    log.Error(function,
              "Refusing %s of job %lld by %s: a text of it takes %zu bytes, more than the %zu a "
              "user other than root may register",
              what, static_cast<long long>(job), TqTrustedFile::DescribeUser(uid).c_str(),
              field.text.size(), VSCleanupQuotas::kMaxTextBytes);
    return false;
  }
  return true;
}

bool VSCleanupService::MayUseApplication(CTqNetwork* session, uint32_t part1, uint32_t part2,
                                         TQJobID job, const char* function, const char* what) {
  const TqPeer& peer = session->Peer();
  std::string why;
  if (appAccess.AllowsIds(part1, part2, peer, why)) return true;
  ++counters.refusedAccess;
  log.Error(function, "Refusing %s of job %lld sent by process [%d]: %s", what,
            static_cast<long long>(job), static_cast<int>(peer.pid), why.c_str());
  return false;
}

bool VSCleanupService::MayUseApplication(CTqNetwork* session, const std::string& appIdStr,
                                         std::string& why, const char* function) {
  const TqPeer& peer = session->Peer();
  if (appAccess.AllowsName(appIdStr, peer, why)) return true;
  ++counters.refusedAccess;
  log.Error(function, "Refusing the cleanup string sent by process [%d]: %s",
            static_cast<int>(peer.pid), why.c_str());
  return false;
}

bool VSCleanupService::OwnsRecord(CTqNetwork* session, const VSCleanupProcessInfo& record,
                                  const char* function, const char* what) {
  const uid_t uid = session->Peer().uid;
  if (uid == 0 || uid == record.uid) return true;
  log.Error(function,
            "Refusing %s for process [%u] (job %lld): it was registered by %s, not by the sender's "
            "%s",
            what, ProcessFields::Pid(record), static_cast<long long>(ProcessFields::JobId(record)),
            TqTrustedFile::DescribeUser(record.uid).c_str(),
            TqTrustedFile::DescribeUser(uid).c_str());
  return false;
}

// The requests below read and check what they were sent before they take
// their shard's lock: what they do under it is only the registry's work.
// Each compacts the journal, when it wants it, once that lock is left.

void VSCleanupService::RegisterProcess(CTqNetwork* session, RKMessageBase* message) {
  const RKMessageBase& info = RKObject(*message, VSCleanupRegisterProcess::kProcessInfo, false);
  const uint32_t pid = ProcessFields::Pid(info);
  const TQJobID job = ProcessFields::JobId(info);
  if (!SpeaksForItself(session, pid, job, kRegisterProcess, "the registration")) return;
  log.DebugJob(kRegisterProcess, job, "Register process [%u]", pid);
  if (!TextsFit(session, info, job, kRegisterProcess, "the registration") ||
      !MayUseApplication(session, ProcessFields::AppIdPart1(info), ProcessFields::AppIdPart2(info),
                         job, kRegisterProcess, "the registration")) {
    return;
  }
  const uint64_t senderStart = session->Peer().startTime;
  VSCleanupProcessInfo record;
  KeepFields(info, record);
  record.uid = session->Peer().uid;
  // The host read the start time when the connection came; should it not
  // have been able to, look now (the sender is connected, so it runs).
  record.startTime = senderStart;
  if (record.startTime == 0) TqLookupProcess(pid, nullptr, &record.startTime);
  record.registeredAt = TqTime();
  VSCleanupShard& shard = ShardOf(pid);
  const CompactAfterwards compact(*this);
  TqCriticalSectionLock lock(shard.lock);
  // A process whose record came back from the journal (the host restarted)
  // finds it again instead of adding a second one. So does a process whose
  // client connected again to the same host (its session had been closed)
  // and registers the same job once more: a second record of it would never
  // receive a VM, and would outlive the process's unregistration. A record
  // being cleaned is waited for: an unregistration of it may be under way
  // (on the old session), and would take the new registration with it.
  if (senderStart != 0) {
    RecordIt first = FindForSender(shard, pid, session);
    auto ofPid = shard.pidIndex.find(pid);
    if (first != shard.records.end() && ofPid != shard.pidIndex.end()) {
      // Every record of the process counts, oldest first: the one of this
      // job, else one that came back from the journal.
      RecordIt replayed = shard.records.end();
      for (RecordIt known : ofPid->second) {
        if (known->startTime != senderStart || known->cleaning || known->uid != record.uid) {
          continue;
        }
        if (ProcessFields::JobId(*known) == job &&
            ProcessFields::AppIdPart1(*known) == ProcessFields::AppIdPart1(info) &&
            ProcessFields::AppIdPart2(*known) == ProcessFields::AppIdPart2(info)) {
          known->replayed = false;
          log.DebugJob(kRegisterProcess, job, "Process [%u] is registered already", pid);
          return;
        }
        if (known->replayed && replayed == shard.records.end()) replayed = known;
      }
      if (replayed != shard.records.end()) {
        replayed->replayed = false;
        return;
      }
    }
  }
  Refused refused;
  const uint32_t uid = record.uid;
  RecordIt added = AddRecord(shard, std::move(record), &refused);
  if (added == shard.records.end()) {
    RefuseAdd(refused, uid, job, kRegisterProcess, "the registration");
    return;
  }
  // The sender runs: watch it now, so that no walk has to look it up.
  processWatch.Watch(added->recordId, pid, added->startTime);
}

void VSCleanupService::UnregisterProcess(CTqNetwork* session, RKMessageBase* message) {
  const RKMessageBase& info = RKObject(*message, VSCleanupUnregisterProcess::kProcessInfo, false);
  const uint32_t pid = ProcessFields::Pid(info);
  const TQJobID job = ProcessFields::JobId(info);
  if (!SpeaksForItself(session, pid, job, kUnregisterProcess, "the unregistration")) return;
  log.DebugJob(kUnregisterProcess, job, "Unregister process [%u]", pid);
  VSCleanupShard& shard = ShardOf(pid);
  const CompactAfterwards compact(*this);
  TqCriticalSectionLock lock(shard.lock);
  RecordIt entry = FindForSender(shard, pid, session);
  if (entry == shard.records.end()) return;
  if (!OwnsRecord(session, *entry, kUnregisterProcess, "the unregistration")) return;
  if (!entry->vmList.empty() && FleetAllows(*entry)) {
    CleanupWork work;
    TakeForCleanup(*entry, work);
    RunCleanupUnlocked(work);
    entry = FinishCleanup(shard, work);
    if (entry == shard.records.end()) return;
  }
  if (entry->vmList.empty()) {
    EraseRecord(shard, entry);
    return;
  }
  log.DebugJob(kUnregisterProcess, job,
               "Leaving process [%u] registered because there are [%zd] vms still registered", pid,
               static_cast<ssize_t>(entry->vmList.size()));
  entry->NoteFailedAttempt();
  Journal(pid, VSCleanupJournal::EncodeRetryState(*entry));
}

void VSCleanupService::RegisterVM(CTqNetwork* session, RKMessageBase* message) {
  const RKMessageBase& info = RKObject(*message, VSCleanupRegisterVM::kProcessInfo, false);
  const RKMessageBase& vm = RKObject(*message, VSCleanupRegisterVM::kVmInfo, false);
  const uint32_t pid = ProcessFields::Pid(info);
  const TQJobID job = ProcessFields::JobId(info);
  if (!SpeaksForItself(session, pid, job, kRegisterVM, "a VM registration")) return;
  // Every job sends these by the thousand: the line's texts are made only
  // when it is written.
  if (EvEvent::Logs(kEvLevelDebug)) {
    log.DebugJob(kRegisterVM, job, "Register VM [%s/%s] [%s]", VMFields::VmName(vm).c_str(),
                 VMFields::VmGuid(vm).c_str(), VMFields::VmCleanup(vm).c_str());
  }
  if (!TextsFit(session, vm, job, kRegisterVM, "a VM registration")) {
    return;
  }
  VSCleanupVMInfo entry;
  KeepFields(vm, entry);
  VSCleanupShard& shard = ShardOf(pid);
  const CompactAfterwards compact(*this);
  TqCriticalSectionLock lock(shard.lock);
  RecordIt record = FindForSender(shard, pid, session);
  if (record == shard.records.end()) {
    log.DebugLvl(kRegisterVM, kEvLevelNotice, job,
                 "Process [%d] could not be found to register VM [%s]", static_cast<int>(pid),
                 VMFields::VmName(vm).c_str());
    return;
  }
  if (!OwnsRecord(session, *record, kRegisterVM, "a VM registration") ||
      !MayUseApplication(session, ProcessFields::AppIdPart1(*record),
                         ProcessFields::AppIdPart2(*record), job, kRegisterVM,
                         "a VM registration")) {
    return;
  }
  Refused refused;
  if (!AddVM(shard, *record, std::move(entry), &refused)) {
    RefuseAdd(refused, record->uid, job, kRegisterVM, "a VM registration");
  }
}

void VSCleanupService::UnregisterVM(CTqNetwork* session, RKMessageBase* message) {
  const RKMessageBase& info = RKObject(*message, VSCleanupUnregisterVM::kProcessInfo, false);
  const RKMessageBase& vm = RKObject(*message, VSCleanupUnregisterVM::kVmInfo, false);
  const uint32_t pid = ProcessFields::Pid(info);
  const TQJobID job = ProcessFields::JobId(info);
  if (!SpeaksForItself(session, pid, job, kUnregisterVM, "a VM unregistration")) return;
  const std::string guid = VMFields::VmGuid(vm);
  if (EvEvent::Logs(kEvLevelDebug)) {
    log.DebugJob(kUnregisterVM, job, "Unregister VM [%s/%s] [%s]", VMFields::VmName(vm).c_str(),
                 guid.c_str(), VMFields::VmCleanup(vm).c_str());
  }
  VSCleanupShard& shard = ShardOf(pid);
  const CompactAfterwards compact(*this);
  TqCriticalSectionLock lock(shard.lock);
  RecordIt record = FindForSender(shard, pid, session);
  if (record == shard.records.end()) {
    log.DebugLvl(kUnregisterVM, kEvLevelNotice, job,
                 "Process [%d] could not be found to unregister VM [%s]", static_cast<int>(pid),
                 VMFields::VmName(vm).c_str());
    return;
  }
  if (!OwnsRecord(session, *record, kUnregisterVM, "a VM unregistration")) return;
  if (EraseVMsByGuid(shard, *record, guid) == 0) {
    log.DebugLvl(kUnregisterVM, kEvLevelNotice, job, "VM [%s] could not be found to unregister",
                 VMFields::VmName(vm).c_str());
  }
}

void VSCleanupService::SessionStarted(CTqNetwork* session) {
  const TqPeer& peer = session->Peer();
  const ProcessKey process{static_cast<uint32_t>(peer.pid), peer.startTime};
  std::lock_guard<std::mutex> lock(sessionsLock);
  if (!sessionProcess.emplace(session, process).second) return;
  ++processSessions[process];
}

void VSCleanupService::SessionEnded(CTqNetwork* session) {
  ProcessKey process;
  {
    std::lock_guard<std::mutex> lock(sessionsLock);
    auto found = sessionProcess.find(session);
    if (found == sessionProcess.end()) return;
    process = found->second;
    sessionProcess.erase(found);
    auto count = processSessions.find(process);
    if (count != processSessions.end() && --count->second == 0) processSessions.erase(count);
  }
  // Everything the process sent on it is handled: the monitor looks at its
  // records now.
  VSCleanupShard& shard = ShardOf(process.first);
  TqCriticalSectionLock shardLock(shard.lock);
  if (shard.pidIndex.count(process.first) == 0) return;
  {
    std::lock_guard<std::mutex> lock(sessionsLock);
    // Noted already: the monitor has yet to look.
    if (!sessionsEnded.insert(process.first).second) return;
  }
  processWatch.Wake();
}

bool VSCleanupService::HasOpenSession(const VSCleanupProcessInfo& record) const {
  const uint32_t pid = ProcessFields::Pid(record);
  std::lock_guard<std::mutex> lock(sessionsLock);
  if (record.startTime != 0) return processSessions.count({pid, record.startTime}) > 0;
  // The start time is not known: any session of the pid counts.
  auto first = processSessions.lower_bound({pid, 0});
  return first != processSessions.end() && first->first.first == pid;
}

void VSCleanupService::TakeForCleanup(VSCleanupProcessInfo& record, CleanupWork& work) {
  work.recordId = record.recordId;
  work.copy = record;
  work.taken.reserve(record.vmList.size());
  work.hosts.clear();
  for (const VSCleanupVMInfo& vm : record.vmList) {
    work.taken.push_back(vm.vmId);
    const std::string& host = VMFields::VmHost(vm);
    if (std::find(work.hosts.begin(), work.hosts.end(), host) == work.hosts.end()) {
      work.hosts.push_back(host);
    }
  }
  record.cleaning = true;
}

void VSCleanupService::ReleaseTaken(std::vector<CleanupWork>& due, size_t from) noexcept {
  for (size_t i = from; i < due.size(); ++i) ReleaseOne(due[i]);
}

void VSCleanupService::ReleaseOne(const CleanupWork& work) noexcept {
  VSCleanupShard& shard = ShardOf(work);
  TqCriticalSectionLock lock(shard.lock);
  RecordIt found = shard.FindById(work.recordId);
  if (found != shard.records.end()) found->cleaning = false;
  shard.cleaningDone.notify_all();
}

bool VSCleanupService::CleanCopy(CleanupWork& work, VSCleanupWorkers::Reporter* reporter) {
  try {
    return CleanupProcess(work.copy, reporter);
  } catch (const std::exception& e) {
    // The VMs cleaned before it are out of the copy; the others stay.
    log.Error(kCleanupProcess, "Cleanup of process %u failed: %s", ProcessFields::Pid(work.copy),
              e.what());
    return false;
  }
}

bool VSCleanupService::RunCleanupUnlocked(CleanupWork& work) {
  Unlocked unlocked(ShardOf(work).lock);
  if (!useWorkers) return CleanCopy(work, nullptr);
  // A worker runs it, ahead of what the monitor queued, within the limits
  // of its hosts; this thread waits for it. A pool that stops first (or
  // takes nothing more) leaves it to this thread.
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    int state = 0;  // 0 waiting, 1 ran, 2 not run
    bool cleaned = false;
  };
  std::shared_ptr<Done> done;
  bool submitted = false;
  try {
    done = std::make_shared<Done>();
    auto finish = [done](int state, bool cleaned) {
      std::lock_guard<std::mutex> lock(done->mutex);
      done->state = state;
      done->cleaned = cleaned;
      done->changed.notify_all();
    };
    VSCleanupWorkers::Job job;
    job.recordId = work.recordId;
    job.hosts = work.hosts;
    job.urgent = true;
    // |work| outlives the job: this thread waits until it ran or was dropped.
    job.run = [this, &work, finish](VSCleanupWorkers::Reporter& reporter) {
      bool cleaned = false;
      try {
        cleaned = CleanCopy(work, &reporter);
      } catch (...) {
        // Whatever it was, the handler must not wait for ever: nothing more
        // counts as cleaned than the copy says.
      }
      finish(1, cleaned);
    };
    job.dropped = [finish] { finish(2, false); };
    // Queued, or nothing of it kept, when this returns or throws.
    submitted = workers.Submit(std::move(job));
  } catch (const std::exception&) {
    // Memory ran short for handing it to a worker: this thread cleans it,
    // so that the caller goes on to FinishCleanup, which clears the mark
    // (left, it would hold the process's requests and its cleanup for ever).
  }
  if (!submitted) return CleanCopy(work, nullptr);
  std::unique_lock<std::mutex> lock(done->mutex);
  done->changed.wait(lock, [&done] { return done->state != 0; });
  if (done->state == 2) {
    lock.unlock();
    return CleanCopy(work, nullptr);
  }
  return done->cleaned;
}

VSCleanupService::RecordIt VSCleanupService::FinishCleanup(VSCleanupShard& shard,
                                                           const CleanupWork& work) {
  shard.cleaningDone.notify_all();
  RecordIt record = shard.FindById(work.recordId);
  if (record == shard.records.end()) return record;
  record->cleaning = false;
  if (!work.copy.lastFailure.empty()) record->lastFailure = work.copy.lastFailure;
  // What the copy no longer holds was cleaned. VMs unregistered meanwhile
  // are gone already; VMs registered meanwhile stay.
  std::unordered_set<uint64_t> left;
  for (const VSCleanupVMInfo& vm : work.copy.vmList) left.insert(vm.vmId);
  std::unordered_set<uint64_t> cleaned;
  for (uint64_t id : work.taken) {
    if (left.count(id) == 0) cleaned.insert(id);
  }
  for (auto vm = record->vmList.begin(); vm != record->vmList.end() && !cleaned.empty();) {
    if (cleaned.erase(vm->vmId) == 0) {
      ++vm;
      continue;
    }
    // Journaled first: a VM whose erasure the journal cannot take stays,
    // indexed as before, and is cleaned once more later (cleaning holds
    // when done twice).
    if (!Journal(ProcessFields::Pid(*record),
                 VSCleanupJournal::EncodeVMErased(record->recordId, vm->vmId))) {
      ++vm;
      continue;
    }
    auto range = shard.vmIndex.equal_range(VMKey(record->recordId, VMFields::VmGuid(*vm)));
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second.second == vm) {
        shard.vmIndex.erase(it);
        break;
      }
    }
    vm = record->vmList.erase(vm);
    --shard.vmCount;
    quotas.ReturnVMs(record->uid, 1);
  }
  return record;
}

VSCleanupService::RecordIt VSCleanupService::FindForSender(VSCleanupShard& shard, uint32_t pid,
                                                           CTqNetwork* session) {
  const uint64_t startTime = session != nullptr ? session->Peer().startTime : 0;
  for (;;) {
    RecordIt entry = shard.FindFirst(pid, startTime);
    if (entry == shard.records.end() || !entry->cleaning) return entry;
    shard.cleaningDone.wait(shard.lock);
  }
}

CUxError VSCleanupService::Restore() {
  const std::string folder = CUxPath::Append(TqPaths::StateDir(), "vscleanup");
  auto inMemoryOnly = [&](const CUxError& why) {
    log.Error(kRestore,
              "Cannot keep the registry in %s: %s; processes are tracked in memory only and a "
              "restart forgets them",
              folder.c_str(), why.Message().c_str());
    return CUxError::Success();
  };
  // The folder and every one above it, up to the platform root, as the
  // configuration's: nobody else may move the journal away or put an old
  // one back.
  CUxError usable = TqPaths::EnsurePrivateDir(folder, 0700, true);
  if (!usable.IsError())
    usable = TqTrustedFile::CheckFolder(folder, TqTrustedFile::FolderKind::kPrivate);
  if (usable.IsError()) return inMemoryOnly(usable);
  // One host at a time owns the journal, for its whole life.
  pid_t holder = 0;
  CUxError taken = stateLock.TryLock(CUxPath::Append(folder, "lock"), holder);
  if (taken.IsError() && taken.ErrNo() == EWOULDBLOCK) {
    log.Error(kRestore,
              "The journal in %s belongs to another host (pid %d): this host leaves it alone",
              folder.c_str(), static_cast<int>(holder));
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBUSY,
                                   "the journal in %s belongs to another host (pid %d)",
                                   folder.c_str(), static_cast<int>(holder));
  }
  if (taken.IsError()) return inMemoryOnly(taken);

  VSCleanupJournal::Replay replay;
  size_t unreadable = 0;
  TqJournalOptions options;
  options.folder = folder;
  options.env = journalEnv;
  CUxError opened = journal.Open(options, [&](std::string_view record) {
    if (!replay.Apply(record)) ++unreadable;
  });
  if (opened.IsError()) {
    stateLock.Unlock();
    return inMemoryOnly(opened);
  }
  if (unreadable > 0) {
    log.Error(kRestore, "Skipped %zu journal records that could not be read", unreadable);
  }
  bootId = TqBootId();
  // Pids and start times name processes of one boot only: after a reboot
  // every process the journal knew is gone, whoever holds its pid now.
  const bool otherBoot = !replay.BootId().empty() && !bootId.empty() && replay.BootId() != bootId;
  // Ids far up (a damaged or crafted journal) are given anew, so that they
  // never run out and wrap onto the records they name.
  const bool renumber =
      replay.HighestRecordId() > kMaxReplayedId || replay.HighestVmId() > kMaxReplayedId;
  AllShards locked(*this);
  // The records come in id order: each shard gets its own in that order.
  std::list<VSCleanupProcessInfo> replayed = replay.TakeRegistry();
  const size_t processes = replayed.size();
  size_t vms = 0;
  if (renumber) {
    uint64_t recordId = 0;
    uint64_t vmId = 0;
    for (VSCleanupProcessInfo& record : replayed) {
      record.recordId = ++recordId;
      for (VSCleanupVMInfo& vm : record.vmList) vm.vmId = ++vmId;
    }
    nextRecordId = recordId + 1;
    nextVmId = vmId + 1;
    log.Error(
        kRestore, "The journal in %s numbered its records up to %llu: numbered anew",
        folder.c_str(),
        static_cast<unsigned long long>(std::max(replay.HighestRecordId(), replay.HighestVmId())));
  } else {
    nextRecordId = std::max(nextRecordId.load(), replay.HighestRecordId() + 1);
    nextVmId = std::max(nextVmId.load(), replay.HighestVmId() + 1);
  }
  while (!replayed.empty()) {
    VSCleanupShard& shard = ShardOf(ProcessFields::Pid(replayed.front()));
    shard.records.splice(shard.records.end(), replayed, replayed.begin());
    RecordIt record = std::prev(shard.records.end());
    record->replayed = true;
    if (otherBoot) record->startTime = kStartedInAnotherBoot;
    shard.pidIndex[ProcessFields::Pid(*record)].push_back(record);
    shard.idIndex.emplace(record->recordId, record);
    for (VMIt vm = record->vmList.begin(); vm != record->vmList.end(); ++vm) {
      shard.vmIndex.emplace(VMKey(record->recordId, VMFields::VmGuid(*vm)),
                            std::make_pair(record->recordId, vm));
      ++shard.vmCount;
      ++vms;
    }
    quotas.CountReplayed(record->uid, record->vmList.size());
  }
  journalOpen = true;
  if (processes > 0) {
    walkAtStart = true;
    log.DebugLvl(kRestore, kEvLevelNotice,
                 "Tracking %zu processes with %zu VMs again, as the journal in %s kept them",
                 processes, vms, folder.c_str());
    if (otherBoot) {
      log.DebugLvl(kRestore, kEvLevelNotice,
                   "The journal was written before the machine started again (boot %s, now %s): "
                   "its %zu processes are gone and their VMs are cleaned",
                   replay.BootId().c_str(), bootId.c_str(), processes);
    }
  }
  // What the replay rebuilt becomes the new snapshot, so the journal starts
  // from exactly the registry in memory, in this boot. Memory may not hold
  // a second copy of a large registry: the journal then goes on as it is -
  // unless the replay changed what it holds (a new boot, new ids), which
  // the journal must say before anything else is appended to it.
  try {
    journal.Compact(SnapshotLocked());
  } catch (const std::bad_alloc&) {
    if (!otherBoot && !renumber) {
      log.Error(kRestore, "The journal in %s is not compacted at start: memory ran short",
                folder.c_str());
      return CUxError::Success();
    }
    journalOpen = false;
    journal.Close();
    stateLock.Unlock();
    return inMemoryOnly(FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOMEM,
                                                "memory ran short for the journal's new snapshot"));
  }
  return CUxError::Success();
}

bool VSCleanupService::CleanupProcess(VSCleanupProcessInfo& record) {
  return CleanupProcess(record, nullptr);
}

bool VSCleanupService::CleanupProcess(VSCleanupProcessInfo& record,
                                      VSCleanupWorkers::Reporter* reporter) {
  const uint32_t pid = ProcessFields::Pid(record);
  const TQJobID job = ProcessFields::JobId(record);
  log.DebugJob(kCleanupProcess, job, "Cleaning up process %u with %zd VMs", pid,
               static_cast<ssize_t>(record.vmList.size()));
  vscleanup engine;
  if (!engine.CleanupProcess(job, ProcessFields::AppIdPart1(record),
                             ProcessFields::AppIdPart2(record))) {
    if (reporter != nullptr && !engine.UnreachableHost().empty()) {
      reporter->HostReached(engine.UnreachableHost(), false);
    }
    log.DebugJob(kCleanupProcess, job, "Failed to cleanup process %u", pid);
    record.lastFailure = engine.FailureReason();
    for (size_t i = 0; i < record.vmList.size(); ++i) counters.Count(VSCleanupResult::kFailed);
    return false;
  }
  bool allCleaned = true;
  int cleaned = 0;
  int tried = 0;
  for (auto vm = record.vmList.begin(); vm != record.vmList.end(); ++tried) {
    const std::string name = VMFields::VmName(*vm);
    const std::string guid = VMFields::VmGuid(*vm);
    const std::string cleanup = VMFields::VmCleanup(*vm);
    EvLogScope scope(guid);
    log.DebugJob(kCleanupProcess, job, "Cleaning up VM [%s] [%s] [%s]", name.c_str(), guid.c_str(),
                 cleanup.c_str());
    const std::string host = VMFields::VmHost(*vm);
    if (reporter != nullptr) reporter->Cleaning(host, name, guid, cleanup);
    const bool vmCleaned = engine.CleanupVM(host, name, guid, cleanup);
    counters.Count(engine.LastOutcome());
    if (reporter != nullptr && engine.LastOutcome().result != VSCleanupResult::kSkipped) {
      // A host whose connect failed or whose call ran out of time gets one
      // worker until a call on it goes through again.
      if (!engine.UnreachableHost().empty()) {
        reporter->HostReached(engine.UnreachableHost(), false);
      } else {
        reporter->HostReached(host, true);
      }
    }
    if (!vmCleaned) record.lastFailure = engine.LastOutcome().reason;
    if (vmCleaned) {
      // Gone already counts as cleaned, but says that nothing was there: a
      // VM removed meanwhile, or a GUID or name that never named one.
      log.DebugJob(kCleanupProcess, job,
                   engine.LastOutcome().goneAlready
                       ? "VM [%s] [%s] [%s] was gone already: nothing to clean"
                       : "Successfully cleaned up VM [%s] [%s] [%s]",
                   name.c_str(), guid.c_str(), cleanup.c_str());
      vm = record.vmList.erase(vm);
      ++cleaned;
    } else {
      log.DebugJob(kCleanupProcess, job, "Failed to cleanup VM [%s] [%s] [%s]", name.c_str(),
                   guid.c_str(), cleanup.c_str());
      allCleaned = false;
      ++vm;
    }
  }
  if (allCleaned) {
    log.DebugJob(kCleanupProcess, job, "Successfully cleaned up all [%d] VMs from process %u ",
                 cleaned, pid);
  } else {
    log.DebugJob(kCleanupProcess, job, "Cleaned up [%d] of [%d] VMs from process %u ", cleaned,
                 tried, pid);
  }
  return allCleaned;
}
