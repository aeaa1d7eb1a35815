// The provider tests use the providers' code linked into the test program
// (so that they can reach its parts), registered under the providers' names
// before any test runs; the modules stay unloaded. ProviderModuleTest.cpp
// tests the modules themselves.
#include "platform/appmgr/IVMInfo.h"
#include "platform/providers/CommandVMInfo.h"
#include "platform/providers/LibvirtVMInfo.h"

namespace {

const bool g_registered = [] {
  VMInfoRegistry::Register("libvirt", [](const VirtualServerInstanceType& type) -> IVMInfo* {
    return new LibvirtVMInfo(type);
  });
  VMInfoRegistry::Register("command", [](const VirtualServerInstanceType& type) -> IVMInfo* {
    return new CommandVMInfo(type);
  });
  return true;
}();

}  // namespace
