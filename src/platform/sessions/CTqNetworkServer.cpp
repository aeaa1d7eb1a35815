/*
 * Keeps sessions in sharded maps and counts the holders of each, so that the raw pointer
 * AcquireSession gives out stays valid until the matching ReleaseSession. RemoveSession ends the
 * connection at once but erases the entry only when nobody holds it; otherwise the last release
 * does. No call holds more than one shard's lock at a time.
 */
#include "platform/sessions/CTqNetworkServer.h"

#include <cerrno>

CUxError CTqNetworkServer::AcquireSession(TqnHandle_t handle, CTqNetwork** session) {
  if (session == nullptr) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "no place for the session");
  }
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto found = shard.sessions.find(handle);
  // A removed entry can still be in the map for its earlier holders; refusing it here means its
  // count can only fall.
  if (found == shard.sessions.end() || found->second.removed) {
    *session = nullptr;
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOENT, "no session with handle %lld",
                                   static_cast<long long>(handle));
  }
  ++found->second.acquired;
  *session = found->second.session.get();
  return CUxError::Success();
}

CUxError CTqNetworkServer::ReleaseSession(TqnHandle_t handle) {
  std::shared_ptr<CTqNetwork> last;  // destroyed outside the lock
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto found = shard.sessions.find(handle);
  if (found == shard.sessions.end() || found->second.acquired == 0) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "session %lld was not acquired",
                                   static_cast<long long>(handle));
  }
  // With two holders at removal, the first release leaves 1 and keeps the entry; the second
  // reaches 0 and erases it.
  if (--found->second.acquired == 0 && found->second.removed) {
    last = std::move(found->second.session);
    shard.sessions.erase(found);
  }
  return CUxError::Success();
}

CUxError CTqNetworkServer::CleanXmlBuffer(RKMessageBase*& message) {
  delete message;
  message = nullptr;
  return CUxError::Success();
}

TqnHandle_t CTqNetworkServer::AddSession(std::shared_ptr<CTqNetwork> session) {
  // Counting from 1, handles 1 to 64 fall in different shards, and 65 shares one with 1.
  const TqnHandle_t handle = nextHandle_++;
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mutex);
  shard.sessions[handle].session = std::move(session);
  return handle;
}

void CTqNetworkServer::RemoveSession(TqnHandle_t handle) {
  std::shared_ptr<CTqNetwork> last;
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto found = shard.sessions.find(handle);
  if (found == shard.sessions.end()) return;
  found->second.session->Shutdown();
  if (found->second.acquired == 0) {
    last = std::move(found->second.session);
    shard.sessions.erase(found);
  } else {
    found->second.removed = true;
  }
}

void CTqNetworkServer::ShutdownAll() {
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (auto& entry : shard.sessions) entry.second.session->Shutdown();
  }
}

// Shards are locked in turn, so the sum is no snapshot while other threads add or remove; removed
// sessions still held count too.
size_t CTqNetworkServer::SessionCount() const {
  size_t count = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    count += shard.sessions.size();
  }
  return count;
}
