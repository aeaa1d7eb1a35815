// Cleaning VMs through the application manager and a provider.
#include "engine/RecentCleanupRunning.h"
#include "platform/log/EvLogScope.h"
#include "platform/log/EvLogTap.h"
#include "vscleanup/vscleanup.h"

namespace {

constexpr char kPerformCleanup[] =
    "bool vscleanup::PerformCleanup(const string&, const string&, const string&, const "
    "string&)";
constexpr char kPrepareVMInfo[] = "bool vscleanup::PrepareVMInfo(const string&)";

// |what|, followed by the error line a tap caught, if any.
std::string WithCause(const std::string& what, const EvLogTap& tap) {
  return tap.LastError().empty() ? what : what + ": " + tap.LastError();
}

VSCleanupVMOutcome OutcomeOf(const vscleanupVM& vm, VSCleanupResult result,
                             const std::string& reason) {
  VSCleanupVMOutcome outcome;
  outcome.vmHost = vm.vmHost;
  outcome.vmName = vm.vmName;
  outcome.vmGuid = vm.vmGuid;
  outcome.vmCleanup = vm.vmCleanup;
  outcome.result = result;
  outcome.reason = reason;
  return outcome;
}

VSCleanupActionResult ActionResultOf(SCleanupStep::Result result) {
  switch (result) {
    case SCleanupStep::kDone:
      return VSCleanupActionResult::kCleaned;
    case SCleanupStep::kNothingFound:
      return VSCleanupActionResult::kGoneAlready;
    case SCleanupStep::kNotRun:
      return VSCleanupActionResult::kNotRun;
    case SCleanupStep::kFailed:
      break;
  }
  return VSCleanupActionResult::kFailed;
}

// Takes over what the provider said of each step. A VM is gone already
// when the provider told of its steps and every one found nothing to do; a
// provider that tells nothing has cleaned something.
void TakeSteps(const MountCtx& context, VSCleanupVMOutcome& outcome) {
  outcome.actions.clear();
  bool nothingFound = !context.steps.empty();
  for (const SCleanupStep& step : context.steps) {
    outcome.actions.push_back({step.action, ActionResultOf(step.result)});
    nothingFound = nothingFound && step.result == SCleanupStep::kNothingFound;
  }
  outcome.goneAlready = outcome.result == VSCleanupResult::kCleaned && nothingFound;
}

// "snapshot:a gone already; domain cleaned", for a log line.
std::string ActionsText(const VSCleanupVMOutcome& outcome) {
  std::string text;
  for (const VSCleanupActionOutcome& action : outcome.actions) {
    if (!text.empty()) text += "; ";
    text += action.action + " " + VSCleanupActionResultName(action.result);
  }
  return text;
}

}  // namespace

// A null vmInfoProvider means nothing is connected, and a jobId of 0 means no job is set yet, so
// ParseVSCleanupString may still take one.
vscleanup::vscleanup() : EvEvent(nullptr), jobId(0), vmInfoProvider(nullptr) {}

vscleanup::~vscleanup() { CleanupVMInfo(); }

// Parses the string, loads the application's settings and credentials, then cleans the listed VMs
// in order. True means only that this loop ran to its end; whether a VM was cleaned, skipped or
// failed stands in its entry of outcomes.
bool vscleanup::ProcessVSCleanupString(const std::string& cleanupString) {
  outcomes.clear();
  failureReason.clear();
  debug("CleanupString: %s", cleanupString.c_str());
  if (!ParseVSCleanupString(cleanupString)) {
    failureReason =
        "not a readable cleanup string (every VM group needs -vmHost, -vmName, -vmGuid and "
        "-vmCleanup, and -j a whole number)";
    return false;
  }
  appMgr.setAppIdStr(appIdStr.c_str());
  EvLogTap tap;
  const int code = appMgr.querySettings();
  if (appMgr.isRetCodeError(code)) {
    failureReason = WithCause("settings of application [" + appIdStr + "] not loadable", tap);
    error("App Manager initialization failed (%d)", code);
    // No VM is tried without settings, so each listed one gets a failed outcome with the shared
    // reason.
    for (const vscleanupVM& vm : cleanupVMs) {
      outcomes.push_back(OutcomeOf(vm, VSCleanupResult::kFailed, failureReason));
    }
    return false;
  }
  appMgr.getCredentials(credentials);
  error("There are %d VMs to cleanup", static_cast<int>(cleanupVMs.size()));
  for (const vscleanupVM& vm : cleanupVMs) {
    error("Cleaning up VM [%s] on Host [%s]", vm.vmName.c_str(), vm.vmHost.c_str());
    // The result is ignored so that one failed VM does not stop the others; lastOutcome, set on
    // each return path, carries it instead.
    PerformCleanup(vm.vmHost, vm.vmName, vm.vmGuid, vm.vmCleanup);
    outcomes.push_back(lastOutcome);
    error("Completed Cleanup for VM [%s] on Host [%s]", vm.vmName.c_str(), vm.vmHost.c_str());
  }
  return true;
}

bool vscleanup::CleanupProcess(TQJobID job, unsigned int appIdPart1, unsigned int appIdPart2) {
  failureReason.clear();
  unreachableHost.clear();
  jobId = job;
  appMgr.setAppId(appIdPart1, appIdPart2);
  EvLogTap tap;
  const int code = appMgr.querySettings();
  if (appMgr.isRetCodeError(code)) {
    failureReason = WithCause("settings of application " + std::to_string(appIdPart1) + ":" +
                                  std::to_string(appIdPart2) + " not loadable",
                              tap);
    error("App Manager initialization failed (%d)", code);
    return false;
  }
  appMgr.getCredentials(credentials);
  if (PrepareVMInfo("") && vmInfoProvider != nullptr) return true;
  failureReason = prepareFailure;
  return false;
}

bool vscleanup::CleanupVM(const std::string& vmHost, const std::string& vmName,
                          const std::string& vmGuid, const std::string& vmCleanup) {
  return PerformCleanup(vmHost, vmName, vmGuid, vmCleanup);
}

bool vscleanup::PerformCleanup(const std::string& vmHost, const std::string& vmName,
                               const std::string& vmGuid, const std::string& vmCleanup) {
  EvLogScope scope(vmGuid);  // the lines about this VM, the provider's included, carry it
  unreachableHost.clear();
  const std::string key = GenerateRecentCleanupKey(jobId, vmGuid, vmCleanup);
  lastOutcome =
      OutcomeOf(vscleanupVM(vmHost, vmName, vmGuid, vmCleanup), VSCleanupResult::kCleaned, "");
  {
    TqCriticalSectionLock lock(c_recentCleanupMapLock);
    PruneRecentCleanupsIndexed();
    RecentCleanupStale(key);
    if (CheckRecentCleanup(key)) {
      Debug(kPerformCleanup,
            "Skipping cleanup of vm [%s/%s] [%s] because it was performed recently", vmName.c_str(),
            vmGuid.c_str(), vmCleanup.c_str());
      lastOutcome.result = VSCleanupResult::kSkipped;
      lastOutcome.reason = "the same cleanup started within the last " +
                           std::to_string(kRecentCleanupWindowSeconds) + " s";
      return true;
    }
    AddRecentCleanup(key);
    RecentCleanupStarted(key);
  }
  // Until it ends, the entry stays whatever its age: nobody else may start
  // the same cleanup while this one runs.
  bool withdrawn = false;
  auto withdraw = [&key, &withdrawn] {
    TqCriticalSectionLock lock(c_recentCleanupMapLock);
    RecentCleanupEnded(key);
    RemoveRecentCleanup(key);
    withdrawn = true;
  };
  struct Ended {
    const std::string& key;
    const bool& withdrawn;
    ~Ended() {
      if (withdrawn) return;
      TqCriticalSectionLock lock(c_recentCleanupMapLock);
      RecentCleanupEnded(key);
    }
  } ended{key, withdrawn};
  if (!PrepareVMInfo(vmHost) || vmInfoProvider == nullptr) {
    withdraw();
    lastOutcome.result = VSCleanupResult::kFailed;
    lastOutcome.reason = prepareFailure;
    return false;
  }
  MountCtx context;
  context.vmName = vmName;
  context.vmGuid = vmGuid;
  context.vmHost = vmHost;
  context.jobId = jobId;
  context.cleanupText = vmCleanup;
  EvLogTap tap;
  if (vmInfoProvider->CleanupMountedVM(context) == 0) {
    if (vmInfoProvider->LastCallTimedOut()) unreachableHost = vmHost;
    withdraw();
    lastOutcome.result = VSCleanupResult::kFailed;
    lastOutcome.reason =
        WithCause("the " + appMgr.getInstanceType().name + " provider failed", tap);
    TakeSteps(context, lastOutcome);
    return false;
  }
  TakeSteps(context, lastOutcome);
  // Whether anything was there to clean: "gone already" may also mean a
  // GUID or name that was never right.
  const std::string actions = lastOutcome.actions.size() > 1 ? ActionsText(lastOutcome) : "";
  Debug(kPerformCleanup, "VM [%s] [%s] [%s] %s%s%s%s", vmName.c_str(), vmGuid.c_str(),
        vmCleanup.c_str(),
        lastOutcome.goneAlready ? "was gone already: nothing found to clean" : "cleaned",
        actions.empty() ? "" : " (", actions.c_str(), actions.empty() ? "" : ")");
  return true;
}

bool vscleanup::PrepareVMInfo(const std::string& server) {
  if (vmInfoProvider != nullptr && server == connectedServer) return true;
  CleanupVMInfo();

  std::string user;
  std::string password;
  std::string target = server;
  for (const SHostCredentials& credential : credentials) {
    if (credential.hostName == server || credentials.size() == 1 || server.empty()) {
      user = credential.userName;
      password = credential.password;
      if (server.empty()) target = credential.hostName;
      break;
    }
  }

  prepareFailure.clear();
  const std::string& type = appMgr.getInstanceType().name;
  EvLogTap tap;
  IVMInfo* provider = IVMInfo::CreateObject(appMgr.getInstanceType());
  if (provider == nullptr) {
    Debug(kPrepareVMInfo, "IVMInfo::CreateObject failed");
    prepareFailure = "no VM provider of type \"" + type + "\" (sInstanceType)";
    return false;
  }
  if (provider->Init(0) == 0) {
    Debug(kPrepareVMInfo, "VMInfo Init failed!!");
    prepareFailure = WithCause("the " + type + " provider did not start", tap);
    IVMInfo::DeleteObject(provider);
    return false;
  }
  if (provider->Connect(target, user, password, credentials) == 0) {
    unreachableHost = target;
    Debug(kPrepareVMInfo, "Connect Failed server=[%s] User=[%s]", target.c_str(), user.c_str());
    prepareFailure = WithCause("no connection to [" + target + "]", tap);
    provider->Uninit(1);
    IVMInfo::DeleteObject(provider);
    return false;
  }
  vmInfoProvider = provider;
  connectedServer = target;
  return true;
}

// Undoes Connect, then Init, then the creation. connectedServer keeps its old value, which is
// harmless because PrepareVMInfo compares it only while the pointer is non-null.
void vscleanup::CleanupVMInfo() {
  if (vmInfoProvider == nullptr) return;
  vmInfoProvider->Disconnect();
  vmInfoProvider->Uninit(1);
  IVMInfo::DeleteObject(vmInfoProvider);
  vmInfoProvider = nullptr;
}
