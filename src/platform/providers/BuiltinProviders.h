// The providers built into the platform library, registered with the
// provider registry when it is first used.
#ifndef TQPLATFORM_PROVIDERS_BUILTINPROVIDERS_H
#define TQPLATFORM_PROVIDERS_BUILTINPROVIDERS_H

#include <functional>
#include <string>

#include "platform/appmgr/IVMInfo.h"

void RegisterBuiltinProviders(const std::function<void(const std::string&, IVMInfoFactory)>& add);

#endif  // TQPLATFORM_PROVIDERS_BUILTINPROVIDERS_H
