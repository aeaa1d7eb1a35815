/*
 * Gives two service interfaces their defaulted destructors, defined out of line.
 */
#include "platform/IOnDemandSvcInterface.h"

IOnDemandSvcApp::~IOnDemandSvcApp() = default;
IOnDemandSvcInterface::~IOnDemandSvcInterface() = default;
