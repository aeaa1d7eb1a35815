#include "vscleanup/VSCleanupClient.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/base/TqProcess.h"
#include "platform/messages/RKField.h"
#include "platform/settings/TQPlatformInfo.h"
#include "platform/settings/TqPaths.h"

using VirtualServer::VSCleanupHandleCleanup;
using VirtualServer::VSCleanupProcessInfo;
using VirtualServer::VSCleanupRegisterProcess;
using VirtualServer::VSCleanupRegisterVM;
using VirtualServer::VSCleanupRunCleanup;
using VirtualServer::VSCleanupRunDone;
using VirtualServer::VSCleanupRunOutcome;
using VirtualServer::VSCleanupStatusRequest;
using VirtualServer::VSCleanupStatusSummary;
using VirtualServer::VSCleanupUnregisterProcess;
using VirtualServer::VSCleanupUnregisterVM;
using VirtualServer::VSCleanupVMInfo;

namespace {

constexpr char kConnect[] = "bool VSCleanupClient::Connect()";
constexpr char kReconnect[] = "bool VSCleanupClient::Reconnect()";
constexpr char kHandleCleanupString[] = "bool VSCleanupClient::HandleCleanupString(const string&)";
constexpr char kRegisterProcess[] =
    "bool VSCleanupClient::RegisterProcess(TQJobID, unsigned int, unsigned int)";
constexpr char kUnregisterProcess[] =
    "bool VSCleanupClient::UnregisterProcess(TQJobID, unsigned int, unsigned int)";
constexpr char kRegisterVM[] =
    "bool VSCleanupClient::RegisterVM(const string&, const string&, const string&, const "
    "string&)";
constexpr char kUnregisterVM[] =
    "bool VSCleanupClient::UnregisterVM(const string&, const string&, const string&, const "
    "string&)";
constexpr char kRunCleanupString[] =
    "bool VSCleanupClient::RunCleanupString(const string&, VSCleanupRunReport&)";
constexpr char kGetStatus[] = "bool VSCleanupClient::GetStatus(VSCleanupStatusReport&)";

constexpr char kServiceName[] = "VSCLEANUP";
constexpr char kLibraryName[] = "libvscleanup.so";

// Why |error| happened, for the error line a user may be shown: the
// reason alone. Where it was raised goes to the debug log.
std::string Why(EvDebug& log, const char* function, const CUxError& error) {
  if (!error.IsError()) return "no message";
  log.Debug(function, "%s", error.AsString().c_str());
  return error.Reason();
}

// Whether |name| is a file name this installation gives the service
// library: libvscleanup.so or one of its versioned names.
bool IsLibraryFileName(const std::string& name) {
  // The prefix is tested with its dot, so libvscleanup.so.1 passes while libvscleanup.so2 does
  // not.
  return name == kLibraryName || name.rfind(std::string(kLibraryName) + ".", 0) == 0;
}

// The service library the host loads, [Library] sLNVSCLEANUP. An empty
// setting gets this installation's library: libvscleanup.so in the platform's
// home folder, or its versioned file where only that is installed (a
// runtime package). A stored path that no longer exists while this
// installation holds the same library (its tree was moved, or the
// unversioned name went with a development package) is replaced, with one
// line saying so. Any other stored path is left as it is.
void ResolveLibrarySetting(TQPlatformInfo& settings, EvDebug& log) {
  std::string stored;
  settings.getString("Library", "sLNVSCLEANUP", stored);
  // Any stored path that exists is kept, whatever the file is called. F_OK asks for existence
  // alone, not whether the file can be read or loaded.
  if (!stored.empty() && access(stored.c_str(), F_OK) == 0) return;
  const std::string home = TQPI_Base::getHomeDirectory();
  std::vector<std::string> names;
  if (!stored.empty()) {
    const size_t slash = stored.rfind('/');
    const std::string name = slash == std::string::npos ? stored : stored.substr(slash + 1);
    if (!IsLibraryFileName(name)) {
      // A library of another name is replaced only by a file of the same name: /old/other.so gives
      // way to other.so in the home folder, and without such a file the setting stays.
      if (access(CUxPath::Append(home, name).c_str(), F_OK) != 0) return;
      names.push_back(name);
    } else {
      // The order is the preference. With /old/libvscleanup.so.1 stored, the home folder's
      // libvscleanup.so.1 wins even when libvscleanup.so is there too. A name that appears twice
      // in the list is merely looked up twice.
      names = {name, kLibraryName, std::string(kLibraryName) + ".1"};
    }
  } else {
    names = {kLibraryName, std::string(kLibraryName) + ".1"};
  }
  std::string library;
  for (const std::string& name : names) {
    const std::string candidate = CUxPath::Append(home, name);
    if (access(candidate.c_str(), F_OK) == 0) {
      library = candidate;
      break;
    }
  }
  if (stored.empty()) {
    // Neither name was found, but an empty setting still gets the unversioned path rather than
    // staying empty.
    if (library.empty()) library = CUxPath::Append(home, kLibraryName);
  } else {
    // With no replacement found, the old path stays. Equality means that the stored path has
    // become reachable since the first check, so there is nothing to change or report.
    if (library.empty() || library == stored) return;
    log.DebugLvl(kConnect, kEvLevelNotice,
                 "Service library %s no longer exists; using %s of this installation",
                 stored.c_str(), library.c_str());
  }
  settings.setString("Library", "sLNVSCLEANUP", library.c_str(), library.size());
}

// One attempt on the session as it stands, without connecting or repeating; SendRequest adds that.
// When |error| is given it is overwritten on success too, so it describes the latest send. The
// |lost| flag is not passed on: callers look at the state of the session instead.
bool Send(CTqNetwork& session, RKMessageBase& message, CUxError* error = nullptr) {
  bool lost = false;
  CUxError sent = session.SendXMLMessage(message, 0, -1, lost);
  if (error != nullptr) *error = sent;
  return !sent.IsError();
}

}  // namespace

// The recorded pid is what later reveals a fork: a copy of this object in a child still holds the
// parent's number.
VSCleanupClient::VSCleanupClient() : log(nullptr), connected(false), owner(getpid()) {}

// Members are destroyed after this body, so a forked child has let go of the inherited session by
// then. In the owning process the call returns at once.
VSCleanupClient::~VSCleanupClient() { LeaveParentsState(); }

// Turns a client inherited through fork into an unconnected, unregistered one. If process 100
// registers and forks 101, the first call in 101 finds owner 100, drops the session and the
// registration and records 101; later calls there return early. A registration with pid 0 counts
// as none, so the child has to register itself. Methods that read the connection or the
// registration must call this first, directly or through Connect.
void VSCleanupClient::LeaveParentsState() {
  const pid_t self = getpid();
  if (self == owner) return;
  owner = self;
  // A shutdown would end the connection for the parent as well.
  session.Adopt(TqFd());
  connected = false;
  registeredProcess = VSCleanupProcessInfo();
}

// Works in two steps: SubmitTask asks for the service and yields launchDetails, which Attach needs
// to open the session. An existing connection is not probed, so a broken session shows up when it
// is next used. After a failure |connected| stays false and the next call tries again from the
// start.
bool VSCleanupClient::Connect() {
  LeaveParentsState();
  if (connected) return true;
  // Cleared for each new attempt, so that both describe this one and not an earlier failure.
  notRunning = false;
  connectFailure.clear();
  TQPlatformInfo settings;
  // Only a client that may load the service names its library.
  if (launchAllowed) ResolveLibrarySetting(settings, log);
  std::string hostName;
  settings.getClientHostNameMangled(settings.getPhysicalMachine(), hostName);
  RKSetString(launchRequest, RKSession::LaunchOnDemandServiceReq::kServiceName, kServiceName);
  RKSetString(launchRequest, RKSession::LaunchOnDemandServiceReq::kClientHostName, hostName);
  CUxError error = odsClient.SubmitTask(launchRequest, launchDetails);
  if (error.IsError()) {
    log.Debug(kConnect, "%s", error.AsString().c_str());  // the why, for whoever reads debug lines
    // ESRCH is singled out as "the service is not running"; any other error leaves notRunning
    // false. The attach step below applies the same rule, and connectFailure keeps the message in
    // either case.
    notRunning = error.ErrNo() == ESRCH;
    connectFailure = error.Message();
    log.Error(kConnect, "Failed to submit task to ODS service");
    return false;
  }
  error = odsClient.Attach(launchDetails, session);
  if (error.IsError()) {
    log.Debug(kConnect, "%s", error.AsString().c_str());
    notRunning = error.ErrNo() == ESRCH;
    connectFailure = error.Message();
    log.Error(kConnect, "Failed to attach to ODS service");
    return false;
  }
  connected = true;
  return true;
}

// Separates a host that is gone from one that was too slow, which shows as ETIMEDOUT. The
// difference decides whether a request may go to a new host. A session that is not broken gives
// false, so an error that left it intact leads to no reconnect.
bool VSCleanupClient::HostGone() const {
  return session.state() == CTqNetwork::State::kBroken && session.BrokenErrno() != ETIMEDOUT;
}

// Replaces the session and, with |registerAgain|, tells the new host about the process registered
// here. Pass false when the host still holds the registration. Without a registration, connecting
// is enough for success; otherwise the result is that of sending it.
bool VSCleanupClient::Reconnect(bool registerAgain) {
  log.DebugLvl(kReconnect, kEvLevelNotice,
               "The session to the service ended (%s); connecting again",
               session.BrokenReason().c_str());
  session.Shutdown();
  // Connect returns true at once while this is set, which would leave the session that was just
  // shut down in use.
  connected = false;
  if (!Connect()) return false;
  if (!registerAgain || VSCleanupProcessInfo::Pid(registeredProcess) == 0) return true;
  VSCleanupRegisterProcess again;
  RKSetObject(again, VSCleanupRegisterProcess::kProcessInfo, registeredProcess);
  // Uses Send and not SendRequest, which could call Reconnect again from within itself.
  return Send(session, again);
}

bool VSCleanupClient::SendRequest(RKMessageBase& request, CUxError* error) {
  // An answer that did not come in time broke the session, which can carry
  // nothing more. The host was slow, not gone: it still holds the
  // registration, and this request goes on a new session. When connecting
  // fails, the send says so.
  if (session.state() == CTqNetwork::State::kBroken && session.BrokenErrno() == ETIMEDOUT) {
    Reconnect(false);
  } else if (!connected && !Reconnect()) {
    // An earlier connect again failed (no host then, or no memory): the
    // host may be back, and the process registers again before this
    // request. Still none: the send says so.
    return false;
  }
  if (Send(session, request, error)) return true;
  if (!HostGone() || !Reconnect()) return false;
  return Send(session, request, error);
}

bool VSCleanupClient::HandleCleanupString(const std::string& cleanupString) {
  VSCleanupHandleCleanup request;
  RKSetString(request, VSCleanupHandleCleanup::kCleanupString, cleanupString);
  if (!Connect()) return false;
  CUxError error;
  if (!SendRequest(request, &error)) {
    log.Error(kHandleCleanupString, "Failed to send handle cleanup message - %s",
              Why(log, kHandleCleanupString, error).c_str());
    return false;
  }
  std::unique_ptr<RKMessageBase> answer;
  error = ReceiveXMLMessage(answer);
  // A host that went away before it answered: ask the next one (the
  // cleanup actions hold when done twice).
  if (error.IsError() && HostGone() && Reconnect() && Send(session, request, &error)) {
    error = ReceiveXMLMessage(answer);
  }
  if (error.IsError() || !answer) {
    log.Error(kHandleCleanupString, "Failed to receive mount response message - %s",
              Why(log, kHandleCleanupString, error).c_str());
    return false;
  }
  if (answer->getTagID() != Bex::GenericResp::kTagId) {
    log.Error(kHandleCleanupString, "Received incorrect response message [%s]",
              answer->getTagName().c_str());
    return false;
  }
  const int32_t status = static_cast<int32_t>(RKGetInt64(*answer, Bex::GenericResp::kStatus));
  if (status != 0) {
    const std::string reason = RKGetString(*answer, Bex::GenericResp::kReason);
    if (reason.empty()) {
      log.Error(kHandleCleanupString, "Response message status [%d]", status);
    } else {
      log.Error(kHandleCleanupString, "Response message status [%d]: %s", status, reason.c_str());
    }
    return false;
  }
  return true;
}

bool VSCleanupClient::ReceiveStreamed(std::unique_ptr<RKMessageBase>& message, const char* function,
                                      const char* what) {
  CUxError error = ReceiveXMLMessage(message);
  if (error.IsError() || !message) {
    log.Error(function, "Failed to receive %s message - %s", what,
              Why(log, function, error).c_str());
    return false;
  }
  return true;
}

bool VSCleanupClient::RunCleanupString(const std::string& cleanupString,
                                       VSCleanupRunReport& report) {
  report = VSCleanupRunReport();
  VSCleanupRunCleanup request;
  RKSetString(request, VSCleanupRunCleanup::kCleanupString, cleanupString);
  if (!Connect()) return false;
  CUxError error;
  if (!SendRequest(request, &error)) {
    log.Error(kRunCleanupString, "Failed to send run cleanup message - %s",
              Why(log, kRunCleanupString, error).c_str());
    return false;
  }
  for (;;) {
    std::unique_ptr<RKMessageBase> answer;
    if (!ReceiveStreamed(answer, kRunCleanupString, "run outcome")) return false;
    if (answer->getTagID() == VSCleanupRunOutcome::kTagId) {
      const RKMessageBase& vm = RKObject(*answer, VSCleanupRunOutcome::kVmInfo, false);
      const long long result = RKGetInt64(*answer, VSCleanupRunOutcome::kResult);
      VSCleanupVMOutcome outcome;
      outcome.vmHost = VSCleanupVMInfo::VmHost(vm);
      outcome.vmName = VSCleanupVMInfo::VmName(vm);
      outcome.vmGuid = VSCleanupVMInfo::VmGuid(vm);
      outcome.vmCleanup = VSCleanupVMInfo::VmCleanup(vm);
      outcome.result =
          result == static_cast<int>(VSCleanupResult::kCleaned)   ? VSCleanupResult::kCleaned
          : result == static_cast<int>(VSCleanupResult::kSkipped) ? VSCleanupResult::kSkipped
                                                                  : VSCleanupResult::kFailed;
      outcome.reason = RKGetString(*answer, VSCleanupRunOutcome::kReason);
      outcome.goneAlready = outcome.result == VSCleanupResult::kCleaned &&
                            RKGetInt64(*answer, VSCleanupRunOutcome::kGoneAlready) == 1;
      const long long actions =
          std::min<long long>(RKGetInt64(*answer, VSCleanupRunOutcome::kActionCount),
                              static_cast<long long>(VSCleanupRunOutcome::kMaxActionsPerOutcome));
      for (long long i = 0; i < actions; ++i) {
        const RKMessageBase& part =
            RKObject(*answer, VSCleanupRunOutcome::ActionMember(static_cast<size_t>(i)), false);
        const long long code = RKGetInt64(part, VirtualServer::VSCleanupRunAction::kResult);
        VSCleanupActionOutcome action;
        action.action = RKGetString(part, VirtualServer::VSCleanupRunAction::kAction);
        action.result = code >= 0 && code <= static_cast<int>(VSCleanupActionResult::kNotRun)
                            ? static_cast<VSCleanupActionResult>(code)
                            : VSCleanupActionResult::kFailed;
        outcome.actions.push_back(std::move(action));
      }
      report.vms.push_back(std::move(outcome));
    } else if (answer->getTagID() == VSCleanupRunDone::kTagId) {
      report.accepted = RKGetInt64(*answer, VSCleanupRunDone::kStatus) == 0;
      report.reason = RKGetString(*answer, VSCleanupRunDone::kReason);
      return true;
    } else {
      log.Error(kRunCleanupString, "Received incorrect response message [%s]",
                answer->getTagName().c_str());
      return false;
    }
  }
}

bool VSCleanupClient::GetStatus(VSCleanupStatusReport& report) {
  report = VSCleanupStatusReport();
  VSCleanupStatusRequest request;
  if (!Connect()) return false;
  CUxError error;
  if (!SendRequest(request, &error)) {
    log.Error(kGetStatus, "Failed to send status message - %s",
              Why(log, kGetStatus, error).c_str());
    return false;
  }
  for (;;) {
    std::unique_ptr<RKMessageBase> answer;
    if (!ReceiveStreamed(answer, kGetStatus, "status")) return false;
    RKMessageBase& m = *answer;
    if (m.getTagID() == VirtualServer::VSCleanupStatusProcess::kTagId) {
      const RKMessageBase& info =
          RKObject(m, VirtualServer::VSCleanupStatusProcess::kProcessInfo, false);
      const uint32_t pid = VSCleanupProcessInfo::Pid(info);
      const bool continued = RKGetInt64(m, VirtualServer::VSCleanupStatusProcess::kContinued) != 0;
      if (!continued || report.processes.empty() || report.processes.back().pid != pid) {
        VSCleanupProcessStatus process;
        process.pid = pid;
        process.processName = VSCleanupProcessInfo::ProcessName(info);
        process.jobId = VSCleanupProcessInfo::JobId(info);
        process.appIdPart1 = VSCleanupProcessInfo::AppIdPart1(info);
        process.appIdPart2 = VSCleanupProcessInfo::AppIdPart2(info);
        process.appIdStr = RKGetString(m, VirtualServer::VSCleanupStatusProcess::kAppIdStr);
        process.registeredAt = RKGetInt64(m, VirtualServer::VSCleanupStatusProcess::kRegisteredAt);
        process.failedAttempts = static_cast<uint32_t>(
            RKGetInt64(m, VirtualServer::VSCleanupStatusProcess::kFailedAttempts));
        process.lastAttempt = RKGetInt64(m, VirtualServer::VSCleanupStatusProcess::kLastAttempt);
        process.backOffMinutes = static_cast<uint32_t>(
            RKGetInt64(m, VirtualServer::VSCleanupStatusProcess::kBackOffMinutes));
        process.nextAttempt = RKGetInt64(m, VirtualServer::VSCleanupStatusProcess::kNextAttempt);
        process.lastFailure = RKGetString(m, VirtualServer::VSCleanupStatusProcess::kLastFailure);
        process.uid =
            static_cast<uint32_t>(RKGetInt64(m, VirtualServer::VSCleanupStatusProcess::kUid));
        const long long cleaning = RKGetInt64(m, VirtualServer::VSCleanupStatusProcess::kCleaning);
        if (cleaning == 1 || cleaning == 2) {
          process.cleaning = static_cast<VSCleanupProcessStatus::Cleaning>(cleaning);
          process.cleaningSince =
              RKGetInt64(m, VirtualServer::VSCleanupStatusProcess::kCleaningSince);
          const RKMessageBase& vm =
              RKObject(m, VirtualServer::VSCleanupStatusProcess::kCleaningVm, false);
          process.cleaningVm =
              VSCleanupVMStatus{VSCleanupVMInfo::VmHost(vm), VSCleanupVMInfo::VmName(vm),
                                VSCleanupVMInfo::VmGuid(vm), VSCleanupVMInfo::VmCleanup(vm)};
        }
        report.processes.push_back(std::move(process));
      }
      const long long count = std::min<long long>(
          RKGetInt64(m, VirtualServer::VSCleanupStatusProcess::kVmCount),
          static_cast<long long>(VirtualServer::VSCleanupStatusProcess::kMaxVmsPerMessage));
      for (long long i = 0; i < count; ++i) {
        const RKMessageBase& vm = RKObject(
            m, VirtualServer::VSCleanupStatusProcess::VmMember(static_cast<size_t>(i)), false);
        report.processes.back().vms.push_back(
            VSCleanupVMStatus{VSCleanupVMInfo::VmHost(vm), VSCleanupVMInfo::VmName(vm),
                              VSCleanupVMInfo::VmGuid(vm), VSCleanupVMInfo::VmCleanup(vm)});
      }
    } else if (m.getTagID() == VSCleanupStatusSummary::kTagId) {
      auto number = [&m](const RKField& field) {
        return static_cast<uint64_t>(RKGetInt64(m, field));
      };
      report.vmsCleaned = number(VSCleanupStatusSummary::kVmsCleaned);
      report.vmsGoneAlready = number(VSCleanupStatusSummary::kVmsGoneAlready);
      report.vmsFailed = number(VSCleanupStatusSummary::kVmsFailed);
      report.vmsSkipped = number(VSCleanupStatusSummary::kVmsSkipped);
      report.cleanupStrings = number(VSCleanupStatusSummary::kCleanupStrings);
      report.startedAt = RKGetInt64(m, VSCleanupStatusSummary::kStartedAt);
      report.takenAt = RKGetInt64(m, VSCleanupStatusSummary::kTakenAt);
      report.maxBackOffHours = number(VSCleanupStatusSummary::kMaxBackOffHours);
      report.refusedQuota = number(VSCleanupStatusSummary::kRefusedQuota);
      report.refusedAccess = number(VSCleanupStatusSummary::kRefusedAccess);
      report.ownOnly = number(VSCleanupStatusSummary::kOwnOnly) != 0;
      report.cleanupsRunning = number(VSCleanupStatusSummary::kCleanupsRunning);
      report.cleanupsWaiting = number(VSCleanupStatusSummary::kCleanupsWaiting);
      report.cleanupWorkers = number(VSCleanupStatusSummary::kCleanupWorkers);
      return true;
    } else {
      log.Error(kGetStatus, "Received incorrect response message [%s]", m.getTagName().c_str());
      return false;
    }
  }
}

// A client holds one registration at a time; a second call fails until UnregisterProcess has
// succeeded. True means that the message was sent: no answer is read, so a refusal by the service
// would not show here.
bool VSCleanupClient::RegisterProcess(TQJobID jobId, unsigned int appIdPart1,
                                      unsigned int appIdPart2) {
  LeaveParentsState();
  if (VSCleanupProcessInfo::Pid(registeredProcess) != 0) {
    log.Error(kRegisterProcess, "Process is already registered");
    return false;
  }
  VSCleanupRegisterProcess request;
  VSCleanupProcessInfo info;
  FillProcessInfo(&info, jobId, appIdPart1, appIdPart2);
  RKSetObject(request, VSCleanupRegisterProcess::kProcessInfo, info);
  if (!Connect()) return false;
  // During this send registeredProcess still has pid 0, so a Reconnect inside it registers nothing
  // and the repeated request does so itself. The record is kept only after success, which leaves a
  // failed call free to be tried again.
  if (!SendRequest(request)) {
    log.Error(kRegisterProcess, "Failed to send register process message");
    return false;
  }
  // Exactly what was sent.
  static_cast<RKMessageBase&>(registeredProcess) =
      RKObject(request, VSCleanupRegisterProcess::kProcessInfo, false);
  return true;
}

// With nothing registered this succeeds without connecting. The message is built from the
// arguments and the running process; of the stored record only the pid is looked at.
bool VSCleanupClient::UnregisterProcess(TQJobID jobId, unsigned int appIdPart1,
                                        unsigned int appIdPart2) {
  LeaveParentsState();
  if (VSCleanupProcessInfo::Pid(registeredProcess) == 0) return true;
  VSCleanupUnregisterProcess request;
  VSCleanupProcessInfo info;
  FillProcessInfo(&info, jobId, appIdPart1, appIdPart2);
  RKSetObject(request, VSCleanupUnregisterProcess::kProcessInfo, info);
  if (!Connect()) return false;
  if (!SendRequest(request)) {
    log.Error(kUnregisterProcess, "Failed to send unregister process message");
    return false;
  }
  // Cleared only after the send succeeded, so a failed call can be repeated. Pid 0 is what makes
  // RegisterProcess possible again; the session stays open for further requests.
  RKSetInt64(registeredProcess, VSCleanupProcessInfo::kPid, 0);
  RKSetString(registeredProcess, VSCleanupProcessInfo::kProcessName, "");
  RKSetInt64(registeredProcess, VSCleanupProcessInfo::kJobId, 0);
  RKSetInt64(registeredProcess, VSCleanupProcessInfo::kAppIdPart1, 0);
  RKSetInt64(registeredProcess, VSCleanupProcessInfo::kAppIdPart2, 0);
  return true;
}

// The common path of RegisterVM and UnregisterVM, which differ in message type, fields and log
// texts. Each message carries the kept process record beside the VM, so it names its owner by
// itself. As with RegisterProcess, true means sent and not confirmed.
bool VSCleanupClient::SendVMRequest(RKMessageBase& request, const RKObjectField& processInfo,
                                    const RKObjectField& vmInfo, const char* function,
                                    const char* sendFailure, const std::string& vmHost,
                                    const std::string& vmName, const std::string& vmGuid,
                                    const std::string& vmCleanup) {
  // Must come before the pid test: in a forked child the parent's record would otherwise pass for
  // the child's own.
  LeaveParentsState();
  if (VSCleanupProcessInfo::Pid(registeredProcess) == 0) {
    log.Error(function, "Process is not registered");
    return false;
  }
  RKSetObject(request, processInfo, registeredProcess);
  VSCleanupVMInfo vm;
  FillVMInfo(&vm, vmHost, vmName, vmGuid, vmCleanup);
  RKSetObject(request, vmInfo, vm);
  // There is no Connect before this, since a kept registration means that RegisterProcess had
  // connected; a session broken since then is handled by SendRequest.
  if (!SendRequest(request)) {
    log.Error(function, "%s", sendFailure);
    return false;
  }
  return true;
}

bool VSCleanupClient::RegisterVM(const std::string& vmHost, const std::string& vmName,
                                 const std::string& vmGuid, const std::string& vmCleanup) {
  VSCleanupRegisterVM request;
  return SendVMRequest(request, VSCleanupRegisterVM::kProcessInfo, VSCleanupRegisterVM::kVmInfo,
                       kRegisterVM, "Failed to send register VM message", vmHost, vmName, vmGuid,
                       vmCleanup);
}

// Sends all four texts, just as RegisterVM does, and not the GUID alone.
bool VSCleanupClient::UnregisterVM(const std::string& vmHost, const std::string& vmName,
                                   const std::string& vmGuid, const std::string& vmCleanup) {
  VSCleanupUnregisterVM request;
  return SendVMRequest(request, VSCleanupUnregisterVM::kProcessInfo, VSCleanupUnregisterVM::kVmInfo,
                       kUnregisterVM, "Failed to send unregister VM message", vmHost, vmName,
                       vmGuid, vmCleanup);
}

// Pid and name are read from the running process at each call and not remembered, so a child that
// registers after a fork describes itself.
void VSCleanupClient::FillProcessInfo(VSCleanupProcessInfo* info, TQJobID jobId,
                                      unsigned int appIdPart1, unsigned int appIdPart2) {
  std::string name;
  GetProcessName("self", name);
  const uint32_t pid = static_cast<uint32_t>(getpid());
  RKSetInt64(*info, VSCleanupProcessInfo::kPid, static_cast<long long>(pid));
  RKSetString(*info, VSCleanupProcessInfo::kProcessName, name);
  RKSetInt64(*info, VSCleanupProcessInfo::kJobId, jobId);
  // Widened from unsigned, so a part above the signed 32-bit range stays positive: 4000000000 is
  // stored as 4000000000.
  RKSetInt64(*info, VSCleanupProcessInfo::kAppIdPart1, static_cast<long long>(appIdPart1));
  RKSetInt64(*info, VSCleanupProcessInfo::kAppIdPart2, static_cast<long long>(appIdPart2));
}

// The texts are copied into the message unchecked; an empty one is sent as it is.
void VSCleanupClient::FillVMInfo(VSCleanupVMInfo* info, const std::string& vmHost,
                                 const std::string& vmName, const std::string& vmGuid,
                                 const std::string& vmCleanup) {
  RKSetString(*info, VSCleanupVMInfo::kVmHost, vmHost);
  RKSetString(*info, VSCleanupVMInfo::kVmName, vmName);
  RKSetString(*info, VSCleanupVMInfo::kVmGuid, vmGuid);
  RKSetString(*info, VSCleanupVMInfo::kVmCleanup, vmCleanup);
}

// The session hands back a raw pointer, which |message| takes over even when an error comes with
// it, so that it is freed. If nothing was received, |message| keeps what it held; callers
// therefore check both the error and the pointer.
CUxError VSCleanupClient::ReceiveXMLMessage(std::unique_ptr<RKMessageBase>& message) {
  LeaveParentsState();
  RKMessageBase* received = nullptr;
  bool lost = false;
  CUxError error = session.ReceiveXMLMessage(nullptr, received, nullptr, 0, -1, lost);
  if (received != nullptr) message.reset(received);
  return error;
}
