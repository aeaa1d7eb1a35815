// The two reporting requests: the registry's status and a cleanup string
// run with an answer per VM. Both answer with a stream of messages (see
// protocol/VSCleanupMessages.h).
#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/base/TqClock.h"
#include "platform/base/TqNumber.h"
#include "platform/base/TqUsers.h"
#include "platform/messages/RKField.h"
#include "platform/settings/TqIniFile.h"
#include "platform/settings/TqPaths.h"
#include "service/VSCleanupService.h"
#include "vscleanup/vscleanup.h"

using VirtualServer::VSCleanupRunAction;
using VirtualServer::VSCleanupRunCleanup;
using VirtualServer::VSCleanupRunDone;
using VirtualServer::VSCleanupRunOutcome;
using VirtualServer::VSCleanupStatusProcess;
using VirtualServer::VSCleanupStatusSummary;
using ProcessFields = VirtualServer::VSCleanupProcessInfo;
using VMFields = VirtualServer::VSCleanupVMInfo;

namespace {

// Answers two requests that the service's message callback dispatches, each with a stream of
// messages on the requester's own session. The status path copies the records the peer may see,
// joins them with the workers' progress and the configured application names, and sends one or
// more messages per process before a closing summary. The run path asks MayRunCleanupString first,
// lets the engine work through the whole string, and only then sends an answer per VM and a
// closing message. In both, a failed send ends the stream at once, so the closing message is what
// tells a receiver that the stream is complete.
constexpr char kHandleStatus[] = "void VSCleanupService::HandleStatus(CTqNetwork*, RKMessageBase*)";
constexpr char kHandleRun[] = "void VSCleanupService::HandleRun(CTqNetwork*, RKMessageBase*)";
// Past this many text bytes a status message takes no more VMs, so that a
// message stays far below the frame limit even when every byte is escaped.
constexpr size_t kStatusMessageTextBytes = 512u << 10;
// Past this many bytes of action texts a run outcome takes no more actions:
// they repeat the VM's cleanup text, which the outcome carries already.
constexpr size_t kRunActionTextBytes = 256u << 10;

using AppNames = std::map<std::pair<unsigned int, unsigned int>, std::string>;

// The id string of every configured application by its id numbers; the
// first section wins, as when the application manager looks one up.
AppNames LoadAppNames() {
  // An applications file that cannot be loaded gives an empty map; the status then goes out
  // without application names instead of failing.
  AppNames names;
  TqIniDocument applications;
  if (TqIniFile(TqPaths::ApplicationsFile()).Load(applications).IsError()) return names;
  for (const TqIniSection& section : applications.Sections()) {
    const std::string* part1 = section.Find("nAppIdPart1");
    const std::string* part2 = section.Find("nAppIdPart2");
    unsigned int one = 0;
    unsigned int two = 0;
    // A section counts only if it has a name and both parts parse as numbers; others are passed
    // over without a log line.
    if (section.name.empty() || part1 == nullptr || part2 == nullptr ||
        !TqParseNumber(*part1, one) || !TqParseNumber(*part2, two)) {
      continue;
    }
    names.emplace(std::make_pair(one, two), section.name);
  }
  return names;
}

// Measures just the four texts of a VM, not its tags or any escaping, so the limit it is compared
// with has to leave room for those.
size_t TextBytes(const RKMessageBase& vm) {
  return VMFields::VmHost(vm).size() + VMFields::VmName(vm).size() + VMFields::VmGuid(vm).size() +
         VMFields::VmCleanup(vm).size();
}

}  // namespace

bool VSCleanupService::SeesAll(CTqNetwork* session) const {
  const TqPeer& peer = session->Peer();
  return vsAppAccess::Unrestricted(peer) || TqUsers::IsMember(adminGroup, peer.gid, peer.groups);
}

void VSCleanupService::HandleStatus(CTqNetwork* session, RKMessageBase*) {
  // A user sees its own jobs; root, the host's user and the administrators
  // everybody's.
  const bool all = SeesAll(session);
  const uint32_t uid = session->Peer().uid;
  // Records are copied while their shard's lock is held, so that sorting, reading the applications
  // file and sending happen with no shard locked. Shards are locked one after another, so the
  // result is not a picture of one single instant across them.
  std::vector<VSCleanupProcessInfo> records;
  for (VSCleanupShard& shard : shards) {
    TqCriticalSectionLock lock(shard.lock);
    if (all) {
      records.insert(records.end(), shard.records.begin(), shard.records.end());
      continue;
    }
    for (const VSCleanupProcessInfo& record : shard.records) {
      if (record.uid == uid) records.push_back(record);
    }
  }
  // In registration order, as one list would hold them.
  std::sort(records.begin(), records.end(),
            [](const VSCleanupProcessInfo& a, const VSCleanupProcessInfo& b) {
              return a.recordId < b.recordId;
            });
  // What the workers do now, by record; counted for the records shown
  // only, so that a user learns nothing of other users' cleanups.
  std::map<uint64_t, VSCleanupWorkers::Progress> cleaning;
  size_t running = 0;
  size_t waiting = 0;
  {
    std::unordered_set<uint64_t> shown;
    for (const VSCleanupProcessInfo& record : records) shown.insert(record.recordId);
    for (VSCleanupWorkers::Progress& progress : workers.Snapshot()) {
      if (shown.count(progress.recordId) == 0) continue;
      // The conditional picks which of the two counters is incremented. It has to read the entry
      // before the next line moves from it.
      ++(progress.running ? running : waiting);
      cleaning[progress.recordId] = std::move(progress);
    }
  }
  log.Debug(kHandleStatus, "Status of [%zu] processes", records.size());
  // Read once per request, so a change to the applications file shows in the next status without a
  // restart.
  const AppNames names = LoadAppNames();
  // Logs a failure and reports it as false, which callers take as the signal to stop: later
  // messages would go to the same session.
  auto send = [&](RKMessageBase& message) {
    bool lost = false;
    CUxError sent = session->SendXMLMessage(message, 0, 0, lost);
    if (sent.IsError()) {
      log.Error(kHandleStatus, "Failed to send status - %s", sent.AsString().c_str());
    }
    return !sent.IsError();
  };
  for (const VSCleanupProcessInfo& record : records) {
    // Holds what every message of this process repeats. The cleanup in progress is added to a copy
    // below, so that continuation messages don't carry it.
    VSCleanupStatusProcess head;
    RKSetObject(head, VSCleanupStatusProcess::kProcessInfo, record);
    auto name = names.find({ProcessFields::AppIdPart1(record), ProcessFields::AppIdPart2(record)});
    if (name != names.end()) RKSetString(head, VSCleanupStatusProcess::kAppIdStr, name->second);
    RKSetInt64(head, VSCleanupStatusProcess::kRegisteredAt, record.registeredAt);
    RKSetInt64(head, VSCleanupStatusProcess::kFailedAttempts, record.failedAttempts);
    RKSetInt64(head, VSCleanupStatusProcess::kLastAttempt, record.lastCleanupAttempt);
    RKSetInt64(head, VSCleanupStatusProcess::kBackOffMinutes, record.backOffDelayMinutes);
    // A process that runs is cleaned when it ends, whatever failed before;
    // one that is gone once its pause is over.
    const bool retrying = (record.failedAttempts != 0 || record.lastCleanupAttempt != 0) &&
                          processWatch.Check(record.recordId, ProcessFields::Pid(record),
                                             record.startTime) != TqProcessState::kRunning;
    // The back-off is in minutes and the times are in seconds: a last attempt at 1000000 with a
    // delay of 10 gives 1000600. The cast comes before the multiplication so that the product is
    // computed as time_t. Zero means that no retry is scheduled.
    RKSetInt64(
        head, VSCleanupStatusProcess::kNextAttempt,
        retrying ? record.lastCleanupAttempt + static_cast<time_t>(record.backOffDelayMinutes) * 60
                 : 0);
    RKSetString(head, VSCleanupStatusProcess::kLastFailure, record.lastFailure);
    RKSetInt64(head, VSCleanupStatusProcess::kUid, record.uid);
    VSCleanupStatusProcess first(head);
    auto inHand = cleaning.find(record.recordId);
    if (inHand != cleaning.end()) {
      const VSCleanupWorkers::Progress& progress = inHand->second;
      // 2 stands for a cleanup that runs and 1 for one that waits; the member is left out when
      // there is neither.
      RKSetInt64(first, VSCleanupStatusProcess::kCleaning, progress.running ? 2 : 1);
      RKSetInt64(first, VSCleanupStatusProcess::kCleaningSince, progress.since);
      // A running cleanup may have no VM to name at the moment, in which case its GUID is empty
      // and no VM is reported.
      if (progress.running && !progress.vmGuid.empty()) {
        RKMessageBase& vm = RKObject(first, VSCleanupStatusProcess::kCleaningVm, true);
        RKSetString(vm, VMFields::kVmHost, progress.vmHost);
        RKSetString(vm, VMFields::kVmName, progress.vmName);
        RKSetString(vm, VMFields::kVmGuid, progress.vmGuid);
        RKSetString(vm, VMFields::kVmCleanup, progress.vmCleanup);
      }
    }

    // The VMs, in as many messages as they need; the first carries the
    // process even when it has none.
    auto vm = record.vmList.begin();
    bool continued = false;
    do {
      // Each round starts from a fresh copy, so VM members of the previous message can't linger in
      // this one. The iterator lives outside the loop and keeps the place.
      VSCleanupStatusProcess message(continued ? head : first);
      if (continued) RKSetInt64(message, VSCleanupStatusProcess::kContinued, 1);
      size_t count = 0;
      size_t bytes = 0;
      for (; vm != record.vmList.end() && count < VSCleanupStatusProcess::kMaxVmsPerMessage;
           ++vm, ++count) {
        bytes += TextBytes(*vm);
        // The break comes before the iterator moves, so the VM that didn't fit opens the next
        // message. With texts of 300, 200 and 100 KiB the sums are 300, 500 and 600: the third
        // exceeds 512 and goes into a second message. The test on count lets a single oversized VM
        // through alone; without it the loop would send empty messages forever.
        if (count > 0 && bytes > kStatusMessageTextBytes) break;
        RKSetObject(message, VSCleanupStatusProcess::VmMember(count), *vm);
      }
      RKSetInt64(message, VSCleanupStatusProcess::kVmCount, static_cast<long long>(count));
      // Leaves out the remaining processes and the summary too.
      if (!send(message)) return;
      continued = true;
    } while (vm != record.vmList.end());
  }
  // The process count and the running and waiting numbers cover only the records shown to this
  // peer, while the values from counters are totals of the whole service. Each counter is loaded
  // separately, so they may differ by a moment.
  VSCleanupStatusSummary summary;
  RKSetInt64(summary, VSCleanupStatusSummary::kProcesses, static_cast<long long>(records.size()));
  RKSetInt64(summary, VSCleanupStatusSummary::kVmsCleaned,
             static_cast<long long>(counters.vmsCleaned.load()));
  RKSetInt64(summary, VSCleanupStatusSummary::kVmsGoneAlready,
             static_cast<long long>(counters.vmsGoneAlready.load()));
  RKSetInt64(summary, VSCleanupStatusSummary::kVmsFailed,
             static_cast<long long>(counters.vmsFailed.load()));
  RKSetInt64(summary, VSCleanupStatusSummary::kVmsSkipped,
             static_cast<long long>(counters.vmsSkipped.load()));
  RKSetInt64(summary, VSCleanupStatusSummary::kCleanupStrings,
             static_cast<long long>(counters.cleanupStrings.load()));
  RKSetInt64(summary, VSCleanupStatusSummary::kStartedAt, counters.startedAt);
  RKSetInt64(summary, VSCleanupStatusSummary::kTakenAt, TqTime());
  RKSetInt64(summary, VSCleanupStatusSummary::kMaxBackOffHours,
             static_cast<long long>(maxBackOffDelayHours));
  RKSetInt64(summary, VSCleanupStatusSummary::kRefusedQuota,
             static_cast<long long>(counters.refusedQuota.load()));
  RKSetInt64(summary, VSCleanupStatusSummary::kRefusedAccess,
             static_cast<long long>(counters.refusedAccess.load()));
  RKSetInt64(summary, VSCleanupStatusSummary::kOwnOnly, all ? 0 : 1);
  RKSetInt64(summary, VSCleanupStatusSummary::kCleanupsRunning, static_cast<long long>(running));
  RKSetInt64(summary, VSCleanupStatusSummary::kCleanupsWaiting, static_cast<long long>(waiting));
  // The configured upper limit of workers, not the number busy now.
  RKSetInt64(summary, VSCleanupStatusSummary::kCleanupWorkers,
             static_cast<long long>(workers.Configured().workers));
  send(summary);
}

void VSCleanupService::HandleRun(CTqNetwork* session, RKMessageBase* message) {
  const std::string cleanupString = RKGetString(*message, VSCleanupRunCleanup::kCleanupString);
  log.Debug(kHandleRun, "Run cleanup [%s]", cleanupString.c_str());
  std::string refusal;
  // A string that can't be parsed is let through here and reports its failure by the normal path
  // below. A refusal is answered with the closing message alone, with zero VMs, and doesn't count
  // as a cleanup string.
  if (!MayRunCleanupString(session, cleanupString, refusal, kHandleRun)) {
    VSCleanupRunDone done;
    RKSetInt64(done, VSCleanupRunDone::kStatus, 1);
    RKSetString(done, VSCleanupRunDone::kReason, refusal);
    RKSetInt64(done, VSCleanupRunDone::kVms, 0);
    bool lost = false;
    CUxError sent = session->SendXMLMessage(done, 0, 0, lost);
    if (sent.IsError()) {
      log.Error(kHandleRun, "Failed to send run outcome - %s", sent.AsString().c_str());
    }
    return;
  }
  vscleanup engine;
  // Works on the calling thread and returns before the first answer is sent, so the requester sees
  // no progress in between.
  const bool read = engine.ProcessVSCleanupString(cleanupString);
  ++counters.cleanupStrings;
  // Counted before anything is sent, so that a lost connection doesn't change the totals.
  for (const VSCleanupVMOutcome& outcome : engine.Outcomes()) counters.Count(outcome);

  auto send = [&](RKMessageBase& answer) {
    bool lost = false;
    CUxError sent = session->SendXMLMessage(answer, 0, 0, lost);
    if (sent.IsError()) {
      log.Error(kHandleRun, "Failed to send run outcome - %s", sent.AsString().c_str());
    }
    return !sent.IsError();
  };
  for (const VSCleanupVMOutcome& outcome : engine.Outcomes()) {
    VSCleanupRunOutcome answer;
    RKMessageBase& vm = RKObject(answer, VSCleanupRunOutcome::kVmInfo, true);
    RKSetString(vm, VMFields::kVmHost, outcome.vmHost);
    RKSetString(vm, VMFields::kVmName, outcome.vmName);
    RKSetString(vm, VMFields::kVmGuid, outcome.vmGuid);
    RKSetString(vm, VMFields::kVmCleanup, outcome.vmCleanup);
    RKSetInt64(answer, VSCleanupRunOutcome::kResult, static_cast<int>(outcome.result));
    RKSetString(answer, VSCleanupRunOutcome::kReason, outcome.reason);
    // Set only when true; a missing member means that the VM was not gone already.
    if (outcome.goneAlready) RKSetInt64(answer, VSCleanupRunOutcome::kGoneAlready, 1);
    size_t actions = 0;
    size_t bytes = 0;
    for (const VSCleanupActionOutcome& action : outcome.actions) {
      bytes += action.action.size();
      // Unlike the VMs of a status, actions that don't fit are dropped, not continued in another
      // message. The first one goes in whatever its length; with texts of 200 and 100 KiB the
      // second brings the sum to 300, above 256, and is left out.
      if (actions == VSCleanupRunOutcome::kMaxActionsPerOutcome ||
          (actions > 0 && bytes > kRunActionTextBytes)) {
        break;
      }
      RKMessageBase& part = RKObject(answer, VSCleanupRunOutcome::ActionMember(actions), true);
      RKSetString(part, VSCleanupRunAction::kAction, action.action);
      RKSetInt64(part, VSCleanupRunAction::kResult, static_cast<int>(action.result));
      ++actions;
    }
    if (actions > 0) {
      RKSetInt64(answer, VSCleanupRunOutcome::kActionCount, static_cast<long long>(actions));
    }
    // The cleanup is already done and counted at this point; only the remaining answers and the
    // closing message are lost.
    if (!send(answer)) return;
  }
  VSCleanupRunDone done;
  RKSetInt64(done, VSCleanupRunDone::kStatus, read ? 0 : 1);
  RKSetString(done, VSCleanupRunDone::kReason, engine.FailureReason());
  // The number of all outcomes, which a receiver can compare with the answers it got.
  RKSetInt64(done, VSCleanupRunDone::kVms, static_cast<long long>(engine.Outcomes().size()));
  send(done);
}
