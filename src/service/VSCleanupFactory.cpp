// The exported factory through which the host obtains the service.
#include <exception>

#include "platform/log/EvDebug.h"
#include "service/VSCleanupService.h"
#include "vscleanup/VSCleanupServiceFactory.h"

namespace {

// The one service of the process; never deleted by the library.
VSCleanupService* g_odsInterfacePtr = nullptr;

}  // namespace

extern "C" IOnDemandSvcInterface* GetOnDemandSvcLibInstance() {
  // Nothing thrown may cross a C function: a service that cannot be made
  // is null, which the host reports.
  try {
    if (g_odsInterfacePtr == nullptr) g_odsInterfacePtr = new VSCleanupService();
  } catch (const std::exception& e) {
    EvDebug().Error("IOnDemandSvcInterface* GetOnDemandSvcLibInstance()",
                    "Cannot make the service: %s", e.what());
  }
  return g_odsInterfacePtr;
}
