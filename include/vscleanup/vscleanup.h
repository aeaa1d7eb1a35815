// vscleanup: the cleanup engine.
//
// Writes, recognises and reads cleanup strings, keeps the process-wide
// record of recently started cleanups, and cleans VMs through the
// application manager and a VM information provider.
//
// A cleanup string is one or more VM groups, each written as
//
//   VSBEX -j <job id> -a <app id string> -vmHost "<host>" -vmName "<name>"
//         -vmGuid "<guid>" -vmCleanup "<cleanup text>"
//
// on one line; GenerateVSCleanupString writes one group followed by a blank
// and a NUL character that belongs to the string.
//
// An engine object serves one request on one thread and owns at most one
// provider object at a time. The static members are thread-safe: the
// recent-cleanup map is guarded by c_recentCleanupMapLock, which callers of
// CheckRecentCleanup, AddRecentCleanup and RemoveRecentCleanup must hold.
#ifndef VSCLEANUP_VSCLEANUP_H
#define VSCLEANUP_VSCLEANUP_H

#include <ctime>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "platform/appmgr/IVMInfo.h"
#include "platform/appmgr/vsAppMgr.h"
#include "platform/base/TqCriticalSection.h"
#include "platform/base/TqTypes.h"
#include "platform/log/EvDebug.h"
#include "vscleanup/VSCleanupExport.h"
#include "vscleanup/VSCleanupOutcome.h"

// One VM to be cleaned: host, name, GUID and cleanup text, all non-empty
// once stored by the engine.
struct VSCLEANUP_EXPORT vscleanupVM {
  vscleanupVM() = default;
  vscleanupVM(std::string host, std::string name, std::string guid, std::string cleanup)
      : vmHost(std::move(host)),
        vmName(std::move(name)),
        vmGuid(std::move(guid)),
        vmCleanup(std::move(cleanup)) {}
  vscleanupVM(const vscleanupVM&) = default;
  vscleanupVM(vscleanupVM&&) = default;
  vscleanupVM& operator=(const vscleanupVM&) = default;
  vscleanupVM& operator=(vscleanupVM&&) = default;
  ~vscleanupVM() = default;

  std::string vmHost;
  std::string vmName;
  std::string vmGuid;
  std::string vmCleanup;
};

class VSCLEANUP_EXPORT vscleanup : public EvEvent {
 public:
  // How long a started cleanup suppresses the same cleanup, in seconds.
  static constexpr time_t kRecentCleanupWindowSeconds = 5000;

  vscleanup();
  ~vscleanup();
  vscleanup(const vscleanup&) = delete;
  vscleanup& operator=(const vscleanup&) = delete;

  // --- Cleanup strings ---

  // The cleanup string of one VM, ending in a blank and a NUL character.
  static std::string GenerateVSCleanupString(TQJobID jobId, const std::string& appIdStr,
                                             const std::string& vmHost, const std::string& vmName,
                                             const std::string& vmGuid,
                                             const std::string& vmCleanup);
  // True when |text| begins with "VSBEX".
  static bool IsVSCleanupString(const std::string& text);
  // Reads a cleanup string (up to its first NUL) into jobId, appIdStr and
  // cleanupVMs. True when every VM group was complete and the job id, if
  // given, was a decimal number of the signed 64-bit range.
  bool ParseVSCleanupString(const std::string& text);
  // Appends a VM; false (nothing stored) when any text is empty.
  bool AddVMToCleanupList(const std::string& vmHost, const std::string& vmName,
                          const std::string& vmGuid, const std::string& vmCleanup);

  // --- Recent-cleanup tracker ---

  // "<job id>_<first>_<second>".
  static std::string GenerateRecentCleanupKey(TQJobID jobId, const std::string& first,
                                              const std::string& second);
  // The caller holds c_recentCleanupMapLock for these three.
  static bool CheckRecentCleanup(const std::string& key);
  static void AddRecentCleanup(const std::string& key);
  static void RemoveRecentCleanup(const std::string& key);
  // Drops entries older than the window, but never one of a cleanup that
  // still runs; takes the lock itself.
  static void PruneRecentCleanupMap();

  static std::map<std::string, time_t> c_recentCleanupMap;
  static TqCriticalSection c_recentCleanupMapLock;

  // --- Cleaning ---

  // Reads |cleanupString|, loads the application and cleans every VM it
  // names. True when the string was read and the settings loaded, whatever
  // became of each VM: Outcomes() tells that, one entry per VM in order
  // (all failed when the settings could not be loaded).
  bool ProcessVSCleanupString(const std::string& cleanupString);
  // Prepares the engine for the VMs of one job: loads the application's
  // settings and credentials and connects a provider to its first host.
  bool CleanupProcess(TQJobID jobId, unsigned int appIdPart1, unsigned int appIdPart2);
  // Cleans one VM; true when it was cleaned or its cleanup started
  // recently. LastOutcome() then says which, or why it failed.
  bool CleanupVM(const std::string& vmHost, const std::string& vmName, const std::string& vmGuid,
                 const std::string& vmCleanup);
  bool PerformCleanup(const std::string& vmHost, const std::string& vmName,
                      const std::string& vmGuid, const std::string& vmCleanup);
  // Makes sure the provider is connected to |server| (empty: the first
  // credential's host).
  bool PrepareVMInfo(const std::string& server);
  // Lets go of the provider, if any.
  void CleanupVMInfo();

  // Read access for callers and tests.
  TQJobID JobId() const { return jobId; }
  const std::string& AppIdStr() const { return appIdStr; }
  const std::vector<vscleanupVM>& CleanupVMs() const { return cleanupVMs; }
  // What the last PerformCleanup did with its VM.
  const VSCleanupVMOutcome& LastOutcome() const { return lastOutcome; }
  // Each VM of the last ProcessVSCleanupString, in order.
  const std::vector<VSCleanupVMOutcome>& Outcomes() const { return outcomes; }
  // Why the last ProcessVSCleanupString or CleanupProcess returned false;
  // empty when it did not.
  const std::string& FailureReason() const { return failureReason; }
  // The host that the last CleanupProcess or PerformCleanup could not
  // reach: its connect failed, or the provider's call on it ran out of
  // time. Empty when it was reached (or nothing was tried).
  const std::string& UnreachableHost() const { return unreachableHost; }

 private:
  TQJobID jobId;
  std::string appIdStr;
  vsAppMgr appMgr;
  std::list<SHostCredentials> credentials;
  std::vector<vscleanupVM> cleanupVMs;
  IVMInfo* vmInfoProvider;
  std::string connectedServer;
  VSCleanupVMOutcome lastOutcome;
  std::vector<VSCleanupVMOutcome> outcomes;
  std::string failureReason;
  std::string prepareFailure;  // why the last PrepareVMInfo failed
  std::string unreachableHost;
};

#endif  // VSCLEANUP_VSCLEANUP_H
