// The libvirt provider module: registers LibvirtVMInfo as "libvirt".
#include "platform/appmgr/IVMInfo.h"
#include "platform/appmgr/VMInfoModules.h"
#include "platform/providers/LibvirtVMInfo.h"

extern "C" TQ_EXPORT int TQ_VMINFO_MODULE_ENTRY() {
  try {
    VMInfoRegistry::Register("libvirt", [](const VirtualServerInstanceType& type) -> IVMInfo* {
      return new LibvirtVMInfo(type);
    });
    return 1;
  } catch (...) {
    return 0;
  }
}
