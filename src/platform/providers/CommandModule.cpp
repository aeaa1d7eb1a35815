// The command provider module: registers CommandVMInfo as "command".
#include "platform/appmgr/IVMInfo.h"
#include "platform/appmgr/VMInfoModules.h"
#include "platform/providers/CommandVMInfo.h"

extern "C" TQ_EXPORT int TQ_VMINFO_MODULE_ENTRY() {
  try {
    VMInfoRegistry::Register("command", [](const VirtualServerInstanceType& type) -> IVMInfo* {
      return new CommandVMInfo(type);
    });
    return 1;
  } catch (...) {
    return 0;
  }
}
