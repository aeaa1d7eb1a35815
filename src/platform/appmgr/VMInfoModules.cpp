#include "platform/appmgr/VMInfoModules.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/base/TqFd.h"
#include "platform/settings/TQPlatformInfo.h"
#include "platform/settings/TqPaths.h"
#include "platform/settings/TqTrustedFile.h"

namespace {

std::mutex g_folderMutex;
std::string g_folderForTesting;
// The module files loaded, by device and inode.
std::mutex g_loadedMutex;
std::map<std::pair<dev_t, ino_t>, void*> g_loaded;

bool IsProviderName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

std::string VMInfoModules::Folder() {
  {
    std::lock_guard<std::mutex> lock(g_folderMutex);
    if (!g_folderForTesting.empty()) return g_folderForTesting;
  }
  return CUxPath::Append(TQPI_Base::getHomeDirectory(), "tqagent/providers");
}

void VMInfoModules::SetFolderForTesting(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  g_folderForTesting = folder;
}

void* VMInfoModules::OpenTrusted(const std::string& path, std::string& why) {
  TqFd fd;
  struct stat info {};
  CUxError opened = TqTrustedFile::Open(path, TqTrustedFile::Kind::kShared, fd, &info);
  if (opened.IsError()) {
    why = opened.Message().empty() ? opened.AsString() : opened.Message();
    return nullptr;
  }
  // A file loaded before (a module asked for again because it registered
  // nothing by the name asked for) is not handed to dlopen again: glibc
  // would know it by one more descriptor name, and that descriptor would
  // have to stay open too. Its first descriptor stays open, so the file's
  // device and inode numbers cannot have come to mean another file.
  const std::pair<dev_t, ino_t> id(info.st_dev, info.st_ino);
  std::lock_guard<std::mutex> lock(g_loadedMutex);
  auto known = g_loaded.find(id);
  if (known != g_loaded.end()) return known->second;
  // Loaded from the very descriptor that was checked, so the file cannot be
  // swapped between the check and the load. The descriptor stays open as
  // long as the module is loaded (for the process's life): glibc knows the
  // module by this name, which must never come to mean another file.
  const std::string loadPath = "/proc/self/fd/" + std::to_string(fd.get());
  void* module = dlopen(loadPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* error = dlerror();
    why = "cannot load " + path + ": " + (error != nullptr ? error : "unknown error");
    return nullptr;
  }
  fd.release();
  g_loaded[id] = module;
  return module;
}

std::vector<std::string> VMInfoModules::Available() {
  std::vector<std::string> names;
  DIR* folder = opendir(Folder().c_str());
  if (folder == nullptr) return names;
  while (const dirent* entry = readdir(folder)) {
    const std::string file = entry->d_name;
    if (file.size() <= 3 || file.compare(file.size() - 3, 3, ".so") != 0) continue;
    const std::string name = file.substr(0, file.size() - 3);
    if (IsProviderName(name)) names.push_back(name);
  }
  closedir(folder);
  return names;
}

bool VMInfoModules::Load(const std::string& name, std::string& why) {
  if (!IsProviderName(name)) {
    why = "\"" + name + "\" is not a provider name (letters, digits, _ and - only)";
    return false;
  }
  const std::string path = CUxPath::Append(Folder(), name + ".so");
  void* module = OpenTrusted(path, why);
  if (module == nullptr) return false;
  using Entry = int (*)();
  auto entry = reinterpret_cast<Entry>(dlsym(module, kVMInfoModuleEntry));
  if (entry == nullptr) {
    why = path + " does not export " + kVMInfoModuleEntry;
    return false;  // it stays loaded, as its descriptor stays open
  }
  if (entry() == 0) {
    why = std::string(kVMInfoModuleEntry) + " of " + path + " failed";
    return false;  // it may have registered something: it stays loaded
  }
  return true;
}
