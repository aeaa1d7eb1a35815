// CTqNetworkServer: the host's table of attached sessions, by handle.
//
// The host adds a session when a connection attaches to a service and
// removes it after the service has been told that it closed. A service
// acquires a session by the handle of a callback to reply on it and releases
// it afterwards; a session removed while acquired lives on until the last
// release, so a peer that goes away meanwhile never leaves a service with a
// dangling pointer (sending on it just fails). Thread-safe.
//
// Every message of every session acquires and releases its session, on
// whichever host thread reads it: the table is split into shards by
// handle, each with its own lock, so that threads serving different
// sessions do not take turns at one lock.
#ifndef TQPLATFORM_CTQNETWORKSERVER_H
#define TQPLATFORM_CTQNETWORKSERVER_H

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/CUxError.h"
#include "platform/base/TqExport.h"
#include "platform/base/TqTypes.h"
#include "platform/messages/RKMessageBase.h"
#include "platform/sessions/CTqNetwork.h"

class TQ_EXPORT CTqNetworkServer {
 public:
  // What a session callback reports.
  enum TqnCallback_e {
    TQN_CALLBACK_CONNECTED = 1,     // a session attached (no message)
    TQN_CALLBACK_DISCONNECTED = 2,  // the session closed (no message)
    TQN_CALLBACK_MESSAGE = 3,       // a message arrived
  };

  CTqNetworkServer() = default;
  CTqNetworkServer(const CTqNetworkServer&) = delete;
  CTqNetworkServer& operator=(const CTqNetworkServer&) = delete;

  // Gives the session of |handle|; pair every success with ReleaseSession.
  CUxError AcquireSession(TqnHandle_t handle, CTqNetwork** session);
  CUxError ReleaseSession(TqnHandle_t handle);
  // Frees a message handed to a callback and sets the pointer to null.
  static CUxError CleanXmlBuffer(RKMessageBase*& message);

  // --- For the host ---
  TqnHandle_t AddSession(std::shared_ptr<CTqNetwork> session);
  void RemoveSession(TqnHandle_t handle);
  // Ends every session's connection (at shutdown).
  void ShutdownAll();
  size_t SessionCount() const;

 private:
  struct Entry {
    std::shared_ptr<CTqNetwork> session;
    int acquired = 0;
    bool removed = false;
  };

  // Handles are given in turn, so that sessions open at the same time sit
  // in different shards.
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::map<TqnHandle_t, Entry> sessions;
  };
  Shard& ShardOf(TqnHandle_t handle) { return shards_[static_cast<size_t>(handle) % kShards]; }

  std::array<Shard, kShards> shards_;
  std::atomic<TqnHandle_t> nextHandle_{1};
};

#endif  // TQPLATFORM_CTQNETWORKSERVER_H
