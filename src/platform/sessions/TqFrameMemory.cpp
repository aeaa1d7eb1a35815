#include "platform/sessions/TqFrameMemory.h"

#include <algorithm>

TqFrameMemory::Taken TqFrameMemory::Take(uid_t uid, size_t uidShareBytes, size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = byUid_.find(uid);
  const size_t ofUid = found != byUid_.end() ? found->second : 0;
  const bool pastShare = ofUid > uidShareBytes || bytes > uidShareBytes - ofUid;
  // A share of all of it says no more than the limit does.
  if (pastShare && uidShareBytes < limit_) return Taken::kUidAtShare;
  if (pastShare || bytes > limit_ - held_) return Taken::kNoRoom;
  // The user's entry is made before anything is counted: should memory run
  // out making it, nothing was taken.
  if (found == byUid_.end()) found = byUid_.emplace(uid, 0).first;
  found->second += bytes;
  held_ += bytes;
  return Taken::kYes;
}

void TqFrameMemory::Give(uid_t uid, size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = byUid_.find(uid);
  if (found == byUid_.end()) return;  // never taken: nothing to give back
  const size_t given = std::min(bytes, found->second);
  held_ -= given;
  found->second -= given;
  if (found->second == 0) byUid_.erase(found);
}

size_t TqFrameMemory::Held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

size_t TqFrameMemory::HeldBy(uid_t uid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = byUid_.find(uid);
  return found != byUid_.end() ? found->second : 0;
}
