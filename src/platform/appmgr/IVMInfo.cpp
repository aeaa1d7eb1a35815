#include "platform/appmgr/IVMInfo.h"

#include <map>
#include <mutex>
#include <set>

#include "platform/appmgr/VMInfoModules.h"
#include "platform/log/EvDebug.h"

IVMInfo::~IVMInfo() = default;

std::vector<SOptionProblem> IVMInfo::CheckOptions(const std::list<SHostCredentials>&) { return {}; }

namespace {

constexpr char kCreateObject[] =
    "static IVMInfo* IVMInfo::CreateObject(const VirtualServerInstanceType&)";

struct Registry {
  std::mutex mutex;
  std::map<std::string, IVMInfoFactory> factories;
  // Held while a module loads (its entry registers, taking |mutex|), so
  // that two threads asking for one provider load its module once.
  std::mutex loading;
};

Registry& TheRegistry() {
  // Never deleted, so it remains usable while static objects are destroyed at exit.
  static Registry* registry = new Registry();
  return *registry;
}

IVMInfoFactory Find(Registry& registry, const std::string& name) {
  // Returns a copy, so the factory can run after the lock is released. An empty function means the
  // name is not registered.
  std::lock_guard<std::mutex> lock(registry.mutex);
  auto found = registry.factories.find(name);
  return found != registry.factories.end() ? found->second : IVMInfoFactory();
}

}  // namespace

IVMInfo* IVMInfo::CreateObject(const VirtualServerInstanceType& type) {
  Registry& registry = TheRegistry();
  IVMInfoFactory factory = Find(registry, type.name);
  if (!factory) {
    std::lock_guard<std::mutex> loading(registry.loading);
    // Looks again because another thread may have loaded the module during the wait for this lock.
    factory = Find(registry, type.name);
    if (!factory) {
      std::string why;
      if (!VMInfoModules::Load(type.name, why)) {
        EvDebug().Error(kCreateObject, "No VM provider [%s]: %s", type.name.c_str(), why.c_str());
        return nullptr;
      }
      factory = Find(registry, type.name);
      if (!factory) {
        EvDebug().Error(kCreateObject,
                        "No VM provider [%s]: its module registered none by that name",
                        type.name.c_str());
        return nullptr;
      }
    }
  }
  return factory(type);
}

void IVMInfo::DeleteObject(IVMInfo* object) { delete object; }

void VMInfoRegistry::Register(const std::string& name, IVMInfoFactory factory) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.factories[name] = std::move(factory);
}

void VMInfoRegistry::Unregister(const std::string& name) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.factories.erase(name);
}

std::vector<std::string> VMInfoRegistry::Names() {
  // The set merges names that are both registered and available as a module, and returns them
  // sorted.
  std::set<std::string> names;
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (const auto& entry : registry.factories) names.insert(entry.first);
  }
  for (const std::string& name : VMInfoModules::Available()) names.insert(name);
  return std::vector<std::string>(names.begin(), names.end());
}
