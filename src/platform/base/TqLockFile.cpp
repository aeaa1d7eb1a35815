/*
 * Takes a non-blocking flock on a pid file and reports the recorded pid when the lock is already
 * taken. A local descriptor carries the lock through each step and becomes the member only on
 * success, so an early return gives the lock up again.
 */
#include "platform/base/TqLockFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/base/TqIo.h"
#include "platform/base/TqNumber.h"

CUxError TqLockFile::TryLock(const std::string& path, pid_t& holder) {
  holder = 0;
  TqFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot open the lock file %s",
                                   path.c_str());
  }
  struct stat info {};
  // Checks the opened descriptor, not the path, which could name another file by now.
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EPERM,
                                   "the lock file %s is not a regular file of this user",
                                   path.c_str());
  }
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved first, as the calls below may change errno.
    const int why = errno;
    if (why == EWOULDBLOCK) {
      char text[32] = {};
      const ssize_t got = pread(fd.get(), text, sizeof text - 1, 0);
      std::string digits(text, got > 0 ? static_cast<size_t>(got) : 0);
      while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\0')) digits.pop_back();
      // Stays 0 if the holder has locked the file but not yet written its pid.
      pid_t pid = 0;
      if (TqParseNumber(digits, pid) && pid > 0) holder = pid;
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EWOULDBLOCK, "%s is held by pid %d",
                                     path.c_str(), static_cast<int>(holder));
    }
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, why, "cannot lock %s", path.c_str());
  }
  // Ours now: it names us (what an earlier holder wrote goes).
  const std::string pid = std::to_string(getpid()) + "\n";
  // Truncated only once locked, so a holder's pid is never erased. Without it, "99\n" over
  // "12345\n" would leave "99\n45\n", which does not parse.
  if (ftruncate(fd.get(), 0) != 0 || TqWriteAll(fd.get(), pid) != 0) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot write %s", path.c_str());
  }
  fd_ = std::move(fd);
  return CUxError::Success();
}
