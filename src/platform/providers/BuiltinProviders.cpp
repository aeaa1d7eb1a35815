#include "platform/providers/BuiltinProviders.h"

void RegisterBuiltinProviders(
    const std::function<void(const std::string&, IVMInfoFactory)>& add) {
  (void)add;
}
