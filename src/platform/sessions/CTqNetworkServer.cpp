/*
 * Keeps the sessions in a map under one mutex and counts how often each is acquired, so the raw
 * pointer from AcquireSession stays valid until the matching ReleaseSession. RemoveSession shuts a
 * session down at once but erases its entry only at count zero; otherwise the last release does
 * it. ShutdownAll leaves the entries in place.
 */
#include "platform/sessions/CTqNetworkServer.h"

#include <cerrno>

CUxError CTqNetworkServer::AcquireSession(TqnHandle_t handle, CTqNetwork** session) {
  if (session == nullptr) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "no place for the session");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = sessions_.find(handle);
  // A removed session cannot be acquired anew, so its count can only fall.
  if (found == sessions_.end() || found->second.removed) {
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
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = sessions_.find(handle);
  if (found == sessions_.end() || found->second.acquired == 0) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "session %lld was not acquired",
                                   static_cast<long long>(handle));
  }
  // Acquired twice and then removed, an entry survives the first release (2 to 1) and is erased by
  // the second (1 to 0).
  if (--found->second.acquired == 0 && found->second.removed) {
    last = std::move(found->second.session);
    sessions_.erase(found);
  }
  return CUxError::Success();
}

CUxError CTqNetworkServer::CleanXmlBuffer(RKMessageBase*& message) {
  delete message;
  message = nullptr;
  return CUxError::Success();
}

TqnHandle_t CTqNetworkServer::AddSession(std::shared_ptr<CTqNetwork> session) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Handles count up from 1, so a stale one finds no newer session.
  const TqnHandle_t handle = nextHandle_++;
  sessions_[handle].session = std::move(session);
  return handle;
}

void CTqNetworkServer::RemoveSession(TqnHandle_t handle) {
  // Declared before the lock, hence destroyed after the mutex is free.
  std::shared_ptr<CTqNetwork> last;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = sessions_.find(handle);
  if (found == sessions_.end()) return;
  found->second.session->Shutdown();
  if (found->second.acquired == 0) {
    last = std::move(found->second.session);
    sessions_.erase(found);
  } else {
    found->second.removed = true;
  }
}

void CTqNetworkServer::ShutdownAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : sessions_) entry.second.session->Shutdown();
}

// Includes removed sessions that are still acquired.
size_t CTqNetworkServer::SessionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}
