#include "platform/appmgr/IVMInfo.h"

#include <map>
#include <mutex>

#include "platform/providers/BuiltinProviders.h"

IVMInfo::~IVMInfo() = default;

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, IVMInfoFactory> factories;
};

Registry& TheRegistry() {
  static Registry* registry = [] {
    auto* made = new Registry();
    RegisterBuiltinProviders([made](const std::string& name, IVMInfoFactory factory) {
      made->factories[name] = std::move(factory);
    });
    return made;
  }();
  return *registry;
}

}  // namespace

IVMInfo* IVMInfo::CreateObject(const VirtualServerInstanceType& type) {
  IVMInfoFactory factory;
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.factories.find(type.name);
    if (found == registry.factories.end()) return nullptr;
    factory = found->second;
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
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::vector<std::string> names;
  for (const auto& entry : registry.factories) names.push_back(entry.first);
  return names;
}
