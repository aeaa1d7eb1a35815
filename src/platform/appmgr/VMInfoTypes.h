// Records shared by the application manager, the VM information providers
// and their callers.
#ifndef TQPLATFORM_VMINFOTYPES_H
#define TQPLATFORM_VMINFOTYPES_H

#include <cstdint>
#include <list>
#include <map>
#include <string>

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
};

#endif  // TQPLATFORM_VMINFOTYPES_H
