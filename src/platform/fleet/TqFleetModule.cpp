/*
 * Loads the store module on first use, remembers its entry function for the process, and calls
 * that function to make each store. One mutex guards the remembered entry and the test folder.
 */
#include "platform/fleet/TqFleetModule.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/appmgr/VMInfoModules.h"
#include "platform/settings/TQPlatformInfo.h"
#include "platform/settings/TqPaths.h"

namespace {

std::mutex g_mutex;
std::string g_folderForTesting;
TqFleetModuleEntry g_entry = nullptr;

}  // namespace

std::string TqFleetModule::Folder() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_folderForTesting.empty()) return g_folderForTesting;
  }
  return CUxPath::Append(TQPI_Base::getHomeDirectory(), "tqagent/fleet");
}

void TqFleetModule::SetFolderForTesting(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_folderForTesting = folder;
}

std::unique_ptr<ITqFleetStore> TqFleetModule::Open(const TqFleetConnection& connection,
                                                   std::string& why) {
  TqFleetModuleEntry entry = nullptr;
  {
    // Folder() locks g_mutex itself, and a std::mutex must not be locked twice by one thread, so
    // this call comes before the lock.
    const std::string folder = Folder();
    std::lock_guard<std::mutex> lock(g_mutex);
    // Once the entry is set, a changed folder has no effect. After a failure it stays null, so the
    // next Open tries again.
    if (g_entry == nullptr) {
      const std::string path = CUxPath::Append(folder, "etcd.so");
      // Trust check and load from the checked descriptor, as for the
      // provider modules; the module stays loaded for the process's life.
      void* module = VMInfoModules::OpenTrusted(path, why);
      if (module == nullptr) return nullptr;
      g_entry = reinterpret_cast<TqFleetModuleEntry>(dlsym(module, kFleetModuleEntry));
      if (g_entry == nullptr) {
        why = path + " does not export " + kFleetModuleEntry;
        return nullptr;
      }
    }
    // The copy lets the entry run after the mutex is released, so making one store does not block
    // other callers.
    entry = g_entry;
  }
  std::unique_ptr<ITqFleetStore> store(entry(&connection, &why));
  // Guarantees the caller a reason with every null result, even if the module gave none.
  if (!store && why.empty()) why = "the etcd module made no store";
  return store;
}
