#include "platform/host/ServiceLoader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

#include "platform/settings/TQPlatformInfo.h"
#include "platform/settings/TqTrustedFile.h"

namespace {

constexpr char kLoad[] = "CUxError ServiceLoader::Load(const string&)";

// Unloads a library that was loaded through |loadPath| from |file|. The
// loader knows a library by the name it was loaded by; should it stay
// loaded, the descriptor is kept open, so that its number - and with it the
// name - never comes to stand for another file.
void Unload(void* library, TqFd& file, const std::string& loadPath) {
  dlclose(library);
  // RTLD_NOLOAD yields a handle only when the library is still resident. That handle counts as one
  // more reference, so it is closed again at once.
  if (void* still = dlopen(loadPath.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(still);
    (void)file.release();
  }
}

}  // namespace

// "PRINT_2" passes; "print", "A-B" and a name of 65 characters do not. Launch checks this before
// the name becomes part of a setting key.
bool ServiceLoader::IsServiceName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

CUxError ServiceLoader::Load(const std::string& name, std::unique_ptr<Service>& loaded) {
  std::string path;
  TQPlatformInfo settings;
  if (settings.getString("Library", "sLN" + name, path) == 0 || path.empty()) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOENT,
                                   "no library configured for service %s (setting [Library] sLN%s)",
                                   name.c_str(), name.c_str());
  }
  if (path[0] != '/') {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOENT,
                                   "library %s of service %s is not an absolute path", path.c_str(),
                                   name.c_str());
  }
  // The host runs what this file holds: it is opened once and checked on
  // the descriptor, and the library is loaded from that very descriptor, so
  // the file cannot be swapped between the check and the load. Libraries
  // are installed as links to their versioned files: a link in a checked
  // folder is followed, and the file it leads to is checked in turn.
  TqFd file;
  CUxError opened =
      TqTrustedFile::Open(path, TqTrustedFile::Kind::kShared, file, nullptr,
                          TqTrustedFile::Access::kRead, TqTrustedFile::Links::kFollowTrusted);
  if (TqTrustedFile::IsRefusal(opened)) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EPERM, "library of service %s refused: %s",
                                   name.c_str(), opened.Message().c_str());
  }
  if (opened.IsError()) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOENT,
                                   "library %s of service %s cannot be opened: %s", path.c_str(),
                                   name.c_str(), opened.Message().c_str());
  }
  const std::string loadPath = "/proc/self/fd/" + std::to_string(file.get());
  void* library = dlopen(loadPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOEXEC, "cannot load %s: %s", path.c_str(),
                                   why != nullptr ? why : "unknown error");
  }
  auto factory =
      reinterpret_cast<GetOnDemandSvcLibInstanceFn>(dlsym(library, kOnDemandSvcFactoryName));
  if (factory == nullptr) {
    Unload(library, file, loadPath);
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOEXEC, "%s does not export %s", path.c_str(),
                                   kOnDemandSvcFactoryName);
  }
  IOnDemandSvcInterface* instance = nullptr;
  try {
    instance = factory();
  } catch (const std::exception& e) {
    log_.Error(kLoad, "%s of %s threw: %s", kOnDemandSvcFactoryName, path.c_str(), e.what());
  }
  if (instance == nullptr) {
    Unload(library, file, loadPath);
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOEXEC, "%s of %s gave no service",
                                   kOnDemandSvcFactoryName, path.c_str());
  }
  loaded = std::make_unique<Service>();
  loaded->name = name;
  loaded->library = library;
  loaded->file = std::move(file);
  loaded->instance = instance;
  log_.DebugLvl(kLoad, kEvLevelNotice, "Loaded service %s from %s", name.c_str(), path.c_str());

  std::string text;
  int number = 0;
  CUxError initialized = instance->Initialize(argc_, argv_, text, number, loaded.get());
  if (initialized.IsError()) {
    // EBUSY (another host owns the service's state) is passed on as such.
    loaded->failure = FXErrorUtil::ErrorErrNo(
        FX_CODE_LOCATION, initialized.ErrNo() == EBUSY ? EBUSY : EIO,
        "service %s failed to initialise: %s", name.c_str(), initialized.Message().c_str());
    log_.Error(kLoad, "%s", loaded->failure.AsString().c_str());
  }
  return CUxError::Success();
}

CUxError ServiceLoader::Launch(const std::string& name, IOnDemandSvcInterface** service) {
  *service = nullptr;
  if (!IsServiceName(name)) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "\"%s\" is not a service name",
                                   name.c_str());
  }
  IOnDemandSvcInterface* instance = nullptr;
  {
    // Held across Load, so two simultaneous first launches of a name load it once. Initialize runs
    // under this lock too: mutex_ is not recursive, so a service must not call back into the
    // loader from there.
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = services_.find(name);
    if (found == services_.end()) {
      std::unique_ptr<Service> loaded;
      CUxError error = Load(name, loaded);
      // No entry is stored on this path, which is what lets the next launch start again from the
      // setting.
      if (error.IsError()) {
        log_.Error("CUxError ServiceLoader::Launch(const string&, IOnDemandSvcInterface**)", "%s",
                   error.AsString().c_str());
        return error;
      }
      found = services_.emplace(name, std::move(loaded)).first;
      order_.push_back(name);
    }
    if (found->second->failure.IsError()) return found->second->failure;
    instance = found->second->instance;
  }
  std::string text;
  RKSession::OnDemandServiceStatusType status = RKSession::kOnDemandServiceFailed;
  // Runs without mutex_, so a slow job does not hold up launches or lookups of other services.
  // Only the returned error decides the outcome; text and status are not passed on.
  CUxError submitted = instance->SubmitJob(text, status, RKSession::kOnDemandServiceShared);
  if (submitted.IsError()) return submitted;
  *service = instance;
  return CUxError::Success();
}

IOnDemandSvcInterface* ServiceLoader::Find(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = services_.find(name);
  // Null covers both a name that was not loaded and one whose Initialize failed. Find itself does
  // not load anything.
  if (found == services_.end() || found->second->failure.IsError()) return nullptr;
  return found->second->instance;
}

std::vector<std::pair<std::string, IOnDemandSvcInterface*>> ServiceLoader::Loaded() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, IOnDemandSvcInterface*>> loaded;
  // Each name in order_ has an entry in services_, so the subscript does not insert here. The
  // caller gets a copy and can call the services without holding mutex_.
  for (const std::string& name : order_) loaded.emplace_back(name, services_[name]->instance);
  return loaded;
}

std::vector<std::pair<std::string, IOnDemandSvcInterface*>> ServiceLoader::Running() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, IOnDemandSvcInterface*>> running;
  for (const std::string& name : order_) {
    const Service& service = *services_[name];
    if (!service.failure.IsError()) running.emplace_back(name, service.instance);
  }
  return running;
}
