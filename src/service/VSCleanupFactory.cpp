// The exported factory through which the host obtains the service.
#include "service/VSCleanupService.h"
#include "vscleanup/VSCleanupServiceFactory.h"

namespace {

// The one service of the process; never deleted by the library.
VSCleanupService* g_odsInterfacePtr = nullptr;

}  // namespace

extern "C" IOnDemandSvcInterface* GetOnDemandSvcLibInstance() {
  if (g_odsInterfacePtr == nullptr) g_odsInterfacePtr = new VSCleanupService();
  return g_odsInterfacePtr;
}
