// TqFrameMemory: how much memory the frames still arriving on many
// connections may hold together, and how much of it each user may hold.
//
// Frame readers that share one (see TqFrameReader::SetMemory) take from it
// the room they make for a frame larger than kFrameShrinkBytes, at the size
// its header announces, before they make it, and give it back when they let
// that buffer go; smaller frames take nothing, so ordinary requests flow
// whatever the large ones hold. A reader that cannot take the room for a
// frame refuses the frame (ENOBUFS). Because the room is taken when the
// frame begins, a frame once begun can always finish; a peer that announces
// a large frame and sends nothing more holds its room until its connection
// ends, which the host bounds with its frame deadline.
//
// Held by shared_ptr: by its creator and by every reader that uses it, so a
// reader that outlives the creator still gives its room back. Thread-safe.
#ifndef TQPLATFORM_TQFRAMEMEMORY_H
#define TQPLATFORM_TQFRAMEMEMORY_H

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <mutex>

#include "platform/base/TqExport.h"

class TQ_EXPORT TqFrameMemory {
 public:
  enum class Taken {
    kYes,
    kUidAtShare,  // the user would hold more than its share
    kNoRoom,      // all readers together would hold more than the limit
  };

  explicit TqFrameMemory(size_t limitBytes) : limit_(limitBytes) {}
  TqFrameMemory(const TqFrameMemory&) = delete;
  TqFrameMemory& operator=(const TqFrameMemory&) = delete;

  // Takes |bytes| for |uid|, which may hold at most |uidShareBytes| in all.
  // Anything but kYes takes nothing.
  Taken Take(uid_t uid, size_t uidShareBytes, size_t bytes);
  // Gives back |bytes| that |uid| took.
  void Give(uid_t uid, size_t bytes);

  size_t Limit() const { return limit_; }
  size_t Held() const;
  size_t HeldBy(uid_t uid) const;

 private:
  const size_t limit_;
  mutable std::mutex mutex_;
  size_t held_ = 0;                // under mutex_
  std::map<uid_t, size_t> byUid_;  // under mutex_; users that hold nothing are left out
};

#endif  // TQPLATFORM_TQFRAMEMEMORY_H
