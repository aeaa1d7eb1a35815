// TqLockFile: an exclusive lock that names its holder: a file holding the
// pid of the process that has it locked (flock), for one owner of a folder
// at a time. The kernel drops the lock when the holder's descriptor goes,
// however the process ends, so a crashed holder never blocks the next one.
// One object per lock; not thread-safe.
#ifndef TQPLATFORM_BASE_TQLOCKFILE_H
#define TQPLATFORM_BASE_TQLOCKFILE_H

#include <sys/types.h>

#include <string>

#include "platform/base/CUxError.h"
#include "platform/base/TqExport.h"
#include "platform/base/TqFd.h"

class TQ_EXPORT TqLockFile {
 public:
  TqLockFile() = default;
  // Releases the lock (the file stays).
  ~TqLockFile() = default;
  TqLockFile(const TqLockFile&) = delete;
  TqLockFile& operator=(const TqLockFile&) = delete;

  // Takes the lock on |path| (created with mode 0600, never through a
  // symbolic link; it must be a regular file of this user) without waiting
  // and writes this process's pid into it. EWOULDBLOCK when another
  // process holds it: |holder| then receives the pid it wrote (0 when it
  // cannot be told).
  CUxError TryLock(const std::string& path, pid_t& holder);
  bool Locked() const { return static_cast<bool>(fd_); }
  // Releases the lock.
  void Unlock() { fd_.reset(); }

 private:
  TqFd fd_;
};

#endif  // TQPLATFORM_BASE_TQLOCKFILE_H
