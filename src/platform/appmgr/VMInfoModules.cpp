#include "platform/appmgr/VMInfoModules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/base/TqFd.h"
#include "platform/settings/TQPlatformInfo.h"
#include "platform/settings/TqPaths.h"

namespace {

std::mutex g_folderMutex;
std::string g_folderForTesting;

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
  TqFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd) {
    why = path + " cannot be opened: " + strerror(errno);
    return nullptr;
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    why = path + " is not a regular file";
    return nullptr;
  }
  if ((info.st_uid != 0 && info.st_uid != geteuid()) || (info.st_mode & 022) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    why = path + " (owner uid " + std::to_string(info.st_uid) + ", mode " + mode +
          ") may be changed by users other than root and this process's; refusing to load it "
          "(chown it to root and chmod go-w it)";
    return nullptr;
  }
  // dlopen opens the path anew: what was checked is the file found there a
  // moment before, reached by the same path.
  fd.reset();
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* error = dlerror();
    why = "cannot load " + path + ": " + (error != nullptr ? error : "unknown error");
  }
  return module;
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
    dlclose(module);
    return false;
  }
  if (entry() == 0) {
    why = std::string(kVMInfoModuleEntry) + " of " + path + " failed";
    return false;  // it may have registered something: it stays loaded
  }
  return true;
}
