// Reading cleanup strings from any bytes: never a crash, and whatever was
// read is complete.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vscleanup/VSCleanupLib.h"
#include "vscleanup/vscleanup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vscleanup engine;
  engine.ParseVSCleanupString(text);
  for (const vscleanupVM& vm : engine.CleanupVMs()) {
    if (vm.vmHost.empty() || vm.vmName.empty() || vm.vmGuid.empty() || vm.vmCleanup.empty()) {
      __builtin_trap();  // the engine stores only complete VMs
    }
  }
  IsVSCleanupString(text.c_str());
  return 0;
}
