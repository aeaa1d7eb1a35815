// VMInfoModules: the provider modules, one shared object per provider, that
// IVMInfo::CreateObject loads the first time an instance type is asked for
// that no provider is registered under.
//
// The module of provider NAME is <folder>/NAME.so, the folder being
// tqagent/providers beside the platform library (TQPI_Base::
// getHomeDirectory(); the same in the build tree and when installed). NAME
// must be letters, digits, "_" and "-". The module exports one C function,
// kVMInfoModuleEntry, which registers the provider's factory with
// VMInfoRegistry under NAME and returns non-zero. Modules stay loaded for
// the life of the process.
//
// A module is code this process runs: before it is loaded it must pass
// VMInfoModules::OpenTrusted: a regular file, reached without a symbolic
// link at its end, owned by root or this process's user and not writable by
// group or others (the rule the host applies to service libraries).
#ifndef TQPLATFORM_APPMGR_VMINFOMODULES_H
#define TQPLATFORM_APPMGR_VMINFOMODULES_H

#include <string>
#include <vector>

#include "platform/base/TqExport.h"

// The name of the function every provider module exports:
//   extern "C" int TqRegisterVMInfoProvider(void);
#define TQ_VMINFO_MODULE_ENTRY TqRegisterVMInfoProvider
constexpr char kVMInfoModuleEntry[] = "TqRegisterVMInfoProvider";

class TQ_EXPORT VMInfoModules {
 public:
  // The folder modules are loaded from.
  static std::string Folder();
  // Makes Folder() answer |folder| ("" restores the default). For tests.
  static void SetFolderForTesting(const std::string& folder);

  // Loads the module of provider |name| and runs its entry. True when it
  // ran and said it registered; false with |why| otherwise. The caller
  // serialises calls.
  static bool Load(const std::string& name, std::string& why);

  // The trust check and the load, in one place: opens |path| through
  // TqTrustedFile (the file and the folders above it) and loads the
  // descriptor it checked (dlopen RTLD_NOW | RTLD_LOCAL); a file loaded
  // before (same device and inode) gives the handle it gave then, and no
  // descriptor is kept for it again. The handle, or null with |why| set.
  static void* OpenTrusted(const std::string& path, std::string& why);
  // The providers whose modules lie in Folder(), loaded or not.
  static std::vector<std::string> Available();
};

#endif  // TQPLATFORM_APPMGR_VMINFOMODULES_H
