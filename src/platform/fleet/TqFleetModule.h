// TqFleetModule: the store module of the fleet mode, tqagent/fleet/etcd.so
// beside the platform library (in the build tree lib/tqagent/fleet/), which
// holds the etcd client and everything of gRPC and protobuf it needs. Only
// a process that asks for a fleet store loads it: the host's cleanup
// service when [Fleet] is set, and the vscleanup tool for the commands that
// reach the cluster; a job process never does.
//
// The module is code the process runs and passes the trust check of
// VMInfoModules::OpenTrusted first (a regular file, no link at its end,
// owned by root or this user, not writable by group or others). It exports
// one C function, kFleetModuleEntry, that makes a store for a connection.
#ifndef TQPLATFORM_FLEET_TQFLEETMODULE_H
#define TQPLATFORM_FLEET_TQFLEETMODULE_H

#include <memory>
#include <string>

#include "platform/base/TqExport.h"
#include "platform/fleet/ITqFleetStore.h"
#include "platform/fleet/TqFleetSettings.h"

// The entry every store module exports:
//   extern "C" ITqFleetStore* TqCreateFleetStore(const TqFleetConnection*, std::string* why);
// A new store (owned by the caller), or null with |why| set.
#define TQ_FLEET_MODULE_ENTRY TqCreateFleetStore
constexpr char kFleetModuleEntry[] = "TqCreateFleetStore";
using TqFleetModuleEntry = ITqFleetStore* (*)(const TqFleetConnection*, std::string*);

class TQ_EXPORT TqFleetModule {
 public:
  // The folder the module is loaded from.
  static std::string Folder();
  // Makes Folder() answer |folder| ("" restores the default). For tests.
  static void SetFolderForTesting(const std::string& folder);

  // Loads the etcd module (once per process) and makes a store for
  // |connection|. Null with |why| set when the module is missing, refused
  // or cannot make one. Making a store does not reach the cluster yet.
  static std::unique_ptr<ITqFleetStore> Open(const TqFleetConnection& connection, std::string& why);
};

#endif  // TQPLATFORM_FLEET_TQFLEETMODULE_H
