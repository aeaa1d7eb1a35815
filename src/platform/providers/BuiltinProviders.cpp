/*
 * Hands |add| one factory each for "libvirt" and "command"; every call of a factory makes a new
 * object with plain new.
 */
#include "platform/providers/BuiltinProviders.h"

#include "platform/providers/CommandVMInfo.h"
#include "platform/providers/LibvirtVMInfo.h"

void RegisterBuiltinProviders(const std::function<void(const std::string&, IVMInfoFactory)>& add) {
  add("libvirt",
      [](const VirtualServerInstanceType& type) -> IVMInfo* { return new LibvirtVMInfo(type); });
  add("command",
      [](const VirtualServerInstanceType& type) -> IVMInfo* { return new CommandVMInfo(type); });
}
