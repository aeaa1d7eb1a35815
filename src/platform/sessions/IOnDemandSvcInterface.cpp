/*
 * Out-of-line destructors give each interface's vtable and type information one home.
 */
#include "platform/sessions/IOnDemandSvcInterface.h"

IOnDemandSvcApp::~IOnDemandSvcApp() = default;
IOnDemandSvcInterface::~IOnDemandSvcInterface() = default;
IOnDemandSvcStatus::~IOnDemandSvcStatus() = default;
