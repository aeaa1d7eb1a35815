// The factory through which the on-demand service host obtains the cleanup
// service: one instance per process, made on the first call and never
// deleted by the library.
#ifndef VSCLEANUP_VSCLEANUPSERVICEFACTORY_H
#define VSCLEANUP_VSCLEANUPSERVICEFACTORY_H

#include "platform/sessions/IOnDemandSvcInterface.h"
#include "vscleanup/VSCleanupExport.h"

extern "C" VSCLEANUP_EXPORT IOnDemandSvcInterface* GetOnDemandSvcLibInstance();

#endif  // VSCLEANUP_VSCLEANUPSERVICEFACTORY_H
