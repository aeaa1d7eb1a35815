// The etcd store module: makes EtcdFleetStore objects for TqFleetModule.
#include <exception>
#include <string>

#include "platform/fleet/TqFleetModule.h"
#include "platform/fleet/etcd/EtcdFleetStore.h"

// The C linkage gives the entry an unmangled name. Standard exceptions are caught here and become
// a null result with the reason in why, if given. The caller owns the returned store, which is
// made with new.
extern "C" TQ_EXPORT ITqFleetStore* TQ_FLEET_MODULE_ENTRY(const TqFleetConnection* connection,
                                                          std::string* why) {
  try {
    if (connection == nullptr || connection->endpoints.empty()) {
      if (why != nullptr) *why = "no etcd endpoint";
      return nullptr;
    }
    return new EtcdFleetStore(*connection);
  } catch (const std::exception& e) {
    if (why != nullptr) *why = std::string("cannot make the etcd client: ") + e.what();
    return nullptr;
  }
}
