// Records shared by the application manager, the VM information providers
// and their callers.
#ifndef TQPLATFORM_VMINFOTYPES_H
#define TQPLATFORM_VMINFOTYPES_H

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

// One host credential of an application. The password is handed only to a
// provider's Connect; nothing prints it.
struct SHostCredentials {
  std::string credentialName;  // the application the credential belongs to
  std::string hostName;
  std::string userName;
  std::string password;
  int credentialType = 1;
};

namespace VMInfoStructs {

// What a provider knows of one VM.
struct SVMInfo {
  std::string name;
  std::string guid;
  std::string host;
  std::string state;
};

}  // namespace VMInfoStructs

// The kind of virtualization platform to create providers for: the provider
// name ("libvirt", "command", ...) and the application's provider options.
struct VirtualServerInstanceType {
  std::string name;
  std::map<std::string, std::string> options;

  // The option |key|, or |fallback| when the application does not set it.
  std::string Option(const std::string& key, const std::string& fallback = "") const {
    auto found = options.find(key);
    return found != options.end() ? found->second : fallback;
  }
};

// What one step of a VM's cleanup came to: one action of its cleanup text,
// or the whole text for a provider that hands it on whole.
struct SCleanupStep {
  enum Result {
    kDone,          // something was removed, stopped or reverted
    kNothingFound,  // what it names was gone already: nothing to do
    kFailed,
    kNotRun,  // an earlier step failed
  };
  std::string action;  // as the cleanup text writes it, blanks trimmed
  Result result = kFailed;
};

// A fault in an application's provider options (or in a credential's host)
// that would make the provider refuse work; |option| names the option
// without "opt." ("" for a fault of no single option).
struct SOptionProblem {
  std::string option;
  std::string problem;
};

// The mount context of one VM, handed to a provider's cleanup operation.
struct MountCtx {
  int version = 1;
  std::string vmName;
  std::string vmGuid;
  std::string vmHost;
  std::string mountPath;
  std::string datastore;
  int64_t jobId = 0;
  SHostCredentials hostCredentials;
  VMInfoStructs::SVMInfo vmInfo;
  std::map<std::string, VMInfoStructs::SVMInfo> vmInfoMap;
  std::list<std::string> failures;
  std::string cleanupText;  // what to clean, in the provider's grammar
  std::string snapshotName;
  // Filled by the provider's cleanup: what each step found and did, in
  // order. Left empty by a provider that does not tell, whose success then
  // counts as something cleaned.
  std::vector<SCleanupStep> steps;
};

#endif  // TQPLATFORM_VMINFOTYPES_H
