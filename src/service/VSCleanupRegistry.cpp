// The registry of job processes and their VMs: the four request handlers
// and the cleanup of one process record.
#include <strings.h>
#include <sys/types.h>

#include "platform/base/TqClock.h"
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

}  // namespace

std::list<VSCleanupProcessInfo>::iterator VSCleanupService::FindProcessEntry(uint32_t pid) {
  for (auto entry = processList.begin(); entry != processList.end(); ++entry) {
    if (ProcessFields::Pid(*entry) == pid) return entry;
  }
  return processList.end();
}

VSCleanupProcessInfo* VSCleanupService::FindProcess(uint32_t pid) {
  auto entry = FindProcessEntry(pid);
  return entry != processList.end() ? &*entry : nullptr;
}

void VSCleanupService::RegisterProcess(CTqNetwork*, RKMessageBase* message) {
  TqCriticalSectionLock lock(processListLock);
  const RKMessageBase& info = RKObject(*message, VSCleanupRegisterProcess::kProcessInfo, false);
  log.DebugJob(kRegisterProcess, ProcessFields::JobId(info), "Register process [%u]",
               ProcessFields::Pid(info));
  VSCleanupProcessInfo record;
  static_cast<RKMessageBase&>(record) = info;
  record.registeredAt = TqTime();
  processList.push_back(std::move(record));
}

void VSCleanupService::UnregisterProcess(CTqNetwork*, RKMessageBase* message) {
  TqCriticalSectionLock lock(processListLock);
  const RKMessageBase& info = RKObject(*message, VSCleanupUnregisterProcess::kProcessInfo, false);
  const uint32_t pid = ProcessFields::Pid(info);
  const TQJobID job = ProcessFields::JobId(info);
  log.DebugJob(kUnregisterProcess, job, "Unregister process [%u]", pid);
  auto entry = FindProcessEntry(pid);
  if (entry == processList.end()) return;
  if (!entry->vmList.empty()) CleanupProcess(*entry);
  if (entry->vmList.empty()) {
    processList.erase(entry);
    return;
  }
  log.DebugJob(kUnregisterProcess, job,
               "Leaving process [%u] registered because there are [%zd] vms still registered", pid,
               static_cast<ssize_t>(entry->vmList.size()));
  entry->lastCleanupAttempt = TqTime();
  ++entry->failedAttempts;
}

void VSCleanupService::RegisterVM(CTqNetwork*, RKMessageBase* message) {
  TqCriticalSectionLock lock(processListLock);
  const RKMessageBase& info = RKObject(*message, VSCleanupRegisterVM::kProcessInfo, false);
  const RKMessageBase& vm = RKObject(*message, VSCleanupRegisterVM::kVmInfo, false);
  const TQJobID job = ProcessFields::JobId(info);
  const std::string name = VMFields::VmName(vm);
  log.DebugJob(kRegisterVM, job, "Register VM [%s/%s] [%s]", name.c_str(),
               VMFields::VmGuid(vm).c_str(), VMFields::VmCleanup(vm).c_str());
  VSCleanupProcessInfo* record = FindProcess(ProcessFields::Pid(info));
  if (record == nullptr) {
    log.DebugLvl(kRegisterVM, kEvLevelNotice, job,
                 "Process [%d] could not be found to register VM [%s]",
                 static_cast<int>(ProcessFields::Pid(info)), name.c_str());
    return;
  }
  VSCleanupVMInfo entry;
  static_cast<RKMessageBase&>(entry) = vm;
  record->vmList.push_back(std::move(entry));
}

void VSCleanupService::UnregisterVM(CTqNetwork*, RKMessageBase* message) {
  TqCriticalSectionLock lock(processListLock);
  const RKMessageBase& info = RKObject(*message, VSCleanupUnregisterVM::kProcessInfo, false);
  const RKMessageBase& vm = RKObject(*message, VSCleanupUnregisterVM::kVmInfo, false);
  const TQJobID job = ProcessFields::JobId(info);
  const std::string name = VMFields::VmName(vm);
  const std::string guid = VMFields::VmGuid(vm);
  log.DebugJob(kUnregisterVM, job, "Unregister VM [%s/%s] [%s]", name.c_str(), guid.c_str(),
               VMFields::VmCleanup(vm).c_str());
  VSCleanupProcessInfo* record = FindProcess(ProcessFields::Pid(info));
  if (record == nullptr) {
    log.DebugLvl(kUnregisterVM, kEvLevelNotice, job,
                 "Process [%d] could not be found to unregister VM [%s]",
                 static_cast<int>(ProcessFields::Pid(info)), name.c_str());
    return;
  }
  bool erased = false;
  for (auto entry = record->vmList.begin(); entry != record->vmList.end();) {
    if (strcasecmp(VMFields::VmGuid(*entry).c_str(), guid.c_str()) == 0) {
      entry = record->vmList.erase(entry);
      erased = true;
    } else {
      ++entry;
    }
  }
  if (!erased) {
    log.DebugLvl(kUnregisterVM, kEvLevelNotice, job, "VM [%s] could not be found to unregister",
                 name.c_str());
  }
}

bool VSCleanupService::CleanupProcess(VSCleanupProcessInfo& record) {
  const uint32_t pid = ProcessFields::Pid(record);
  const TQJobID job = ProcessFields::JobId(record);
  log.DebugJob(kCleanupProcess, job, "Cleaning up process %u with %zd VMs", pid,
               static_cast<ssize_t>(record.vmList.size()));
  vscleanup engine;
  if (!engine.CleanupProcess(job, ProcessFields::AppIdPart1(record),
                             ProcessFields::AppIdPart2(record))) {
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
    log.DebugJob(kCleanupProcess, job, "Cleaning up VM [%s] [%s] [%s]", name.c_str(), guid.c_str(),
                 cleanup.c_str());
    const bool vmCleaned = engine.CleanupVM(VMFields::VmHost(*vm), name, guid, cleanup);
    counters.Count(engine.LastOutcome().result);
    if (!vmCleaned) record.lastFailure = engine.LastOutcome().reason;
    if (vmCleaned) {
      log.DebugJob(kCleanupProcess, job, "Successfully cleaned up VM [%s] [%s] [%s]", name.c_str(),
                   guid.c_str(), cleanup.c_str());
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
