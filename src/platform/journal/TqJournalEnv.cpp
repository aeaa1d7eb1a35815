/*
 * Implements the journal's file system on POSIX calls. PosixEnv opens the folder and hands its
 * descriptor to a PosixFolder, which reaches entries by plain name relative to that descriptor and
 * hands opened files to PosixFile for reads and writes at explicit offsets. CheckPrivate runs on
 * the open descriptor in both openings, so a later swap of the path cannot change what was
 * checked. Contents and folder entries become durable separately: DataSync covers the one, Sync
 * the other.
 */
#include "platform/journal/TqJournalEnv.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/TqFd.h"
#include "platform/settings/TqPaths.h"

ITqJournalFile::~ITqJournalFile() = default;
ITqJournalFolder::~ITqJournalFolder() = default;
ITqJournalEnv::~ITqJournalEnv() = default;

namespace {

// The one trust check of everything the journal opens: |fd| must be a
// regular file (a folder when |folder|) of the effective user, and group
// and others may not read or write it (for a folder: not use it at all).
CUxError CheckPrivate(int fd, const std::string& path, bool folder) {
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot inspect %s", path.c_str());
  }
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, folder ? ENOTDIR : EINVAL, "%s is not a %s",
                                   path.c_str(), folder ? "folder" : "regular file");
  }
  if (info.st_uid != geteuid()) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EPERM, "%s belongs to user %u, not to %u",
                                   path.c_str(), static_cast<unsigned>(info.st_uid),
                                   static_cast<unsigned>(geteuid()));
  }
  // A file's execute bits are ignored: mode 0711 passes, while 0640 fails because 0640 & 066 is
  // 040. On a folder, execute means passage to its entries, so 0710 fails on 010.
  const mode_t forbidden = folder ? 077 : 066;
  if ((info.st_mode & forbidden) != 0) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EPERM, "%s is open to other users (mode %o)",
                                   path.c_str(), static_cast<unsigned>(info.st_mode & 07777));
  }
  return CUxError::Success();
}

// A plain name inside the folder: no path, nothing that leaves the folder.
bool IsPlainName(const std::string& name) {
  // Names go to the system as C strings relative to the folder's descriptor. A slash or ".." could
  // reach outside it, and an embedded NUL would cut the name short, so the call would act on
  // another file.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

CUxError BadName(const std::string& name) {
  return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "\"%s\" is not a file name",
                                 name.c_str());
}

class PosixFile final : public ITqJournalFile {
 public:
  PosixFile(TqFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // One pread may return less than asked, so the loop goes on until |length| bytes are there or
  // pread returns 0 at the end of the file. With 100 bytes in the file, offset 90 and length 20,
  // |out| ends up 10 bytes long. After a failure it is empty, even if earlier rounds had read
  // something.
  CUxError Read(uint64_t offset, size_t length, std::string& out) override {
    out.resize(length);
    size_t done = 0;
    while (done < length) {
      const ssize_t got =
          pread(fd_.get(), &out[done], length - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        out.clear();
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot read %s", path_.c_str());
      }
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    out.resize(done);
    return CUxError::Success();
  }

  // Only an interrupted call is repeated. A short count is passed up as it is, and |written| stays
  // 0 on failure.
  CUxError Write(uint64_t offset, std::string_view data, size_t& written) override {
    written = 0;
    for (;;) {
      const ssize_t put = pwrite(fd_.get(), data.data(), data.size(), static_cast<off_t>(offset));
      if (put >= 0) {
        written = static_cast<size_t>(put);
        return CUxError::Success();
      }
      if (errno != EINTR) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot write %s", path_.c_str());
      }
    }
  }

  CUxError DataSync() override {
    while (fdatasync(fd_.get()) != 0) {
      if (errno != EINTR) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot sync %s", path_.c_str());
      }
    }
    return CUxError::Success();
  }

  CUxError Truncate(uint64_t size) override {
    while (ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot truncate %s",
                                       path_.c_str());
      }
    }
    return CUxError::Success();
  }

  CUxError Size(uint64_t& size) override {
    struct stat info {};
    if (fstat(fd_.get(), &info) != 0) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot inspect %s", path_.c_str());
    }
    size = static_cast<uint64_t>(info.st_size);
    return CUxError::Success();
  }

 private:
  TqFd fd_;
  std::string path_;
};

class PosixFolder final : public ITqJournalFolder {
 public:
  PosixFolder(TqFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  CUxError List(std::vector<std::string>& names) override {
    names.clear();
    // A second descriptor is needed because fdopendir takes over the one it gets and closedir
    // closes it. Opening "." anew, unlike dup, also gives it a read position of its own, so each
    // listing starts at the first entry.
    const int fd = openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
      // Saved first, since close may overwrite errno. An fd that is open here was not taken over
      // by fdopendir, so it is closed by hand.
      const int error = errno;
      if (fd >= 0) close(fd);
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, error, "cannot list %s", path_.c_str());
    }
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is zeroed before every call.
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
      errno = 0;
    }
    const int error = errno;
    closedir(dir);
    if (error != 0) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, error, "cannot list %s", path_.c_str());
    }
    return CUxError::Success();
  }

  CUxError Open(const std::string& name, std::unique_ptr<ITqJournalFile>& file) override {
    return OpenFile(name, 0, file);
  }

  CUxError Create(const std::string& name, std::unique_ptr<ITqJournalFile>& file) override {
    return OpenFile(name, O_CREAT | O_EXCL, file);
  }

  CUxError Rename(const std::string& from, const std::string& to) override {
    if (!IsPlainName(from)) return BadName(from);
    if (!IsPlainName(to)) return BadName(to);
    // Both names are resolved in the same open folder, and the replacement is atomic: |to| names
    // either the old file or the new one. Only Sync makes the change durable.
    if (renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) != 0) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot rename %s to %s",
                                     PathOf(from).c_str(), to.c_str());
    }
    return CUxError::Success();
  }

  CUxError Remove(const std::string& name) override {
    if (!IsPlainName(name)) return BadName(name);
    if (unlinkat(fd_.get(), name.c_str(), 0) != 0) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot remove %s",
                                     PathOf(name).c_str());
    }
    return CUxError::Success();
  }

  // Needed after Create, Rename and Remove, since DataSync on a file does not promise that its
  // name in the folder is durable.
  CUxError Sync() override {
    while (fsync(fd_.get()) != 0) {
      if (errno != EINTR) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot sync %s", path_.c_str());
      }
    }
    return CUxError::Success();
  }

  const std::string& Path() const override { return path_; }

 private:
  std::string PathOf(const std::string& name) const { return CUxPath::Append(path_, name); }

  CUxError OpenFile(const std::string& name, int create, std::unique_ptr<ITqJournalFile>& file) {
    file.reset();
    if (!IsPlainName(name)) return BadName(name);
    const std::string path = PathOf(name);
    // O_NONBLOCK: a FIFO put in place of a file must not block the open.
    TqFd fd(openat(fd_.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | create,
                   0600));
    if (!fd) {
      const int error = errno;
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, error,
                                     error == ELOOP ? "%s is a symbolic link" : "cannot open %s",
                                     path.c_str());
    }
    // The umask may have taken bits from the 0600 given to openat (0277 would leave 0400), so
    // fchmod sets the mode exactly. The mode of an existing file is not changed; it has to pass
    // the check below.
    if (create != 0 && fchmod(fd.get(), 0600) != 0) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot set the mode of %s",
                                     path.c_str());
    }
    CUxError trusted = CheckPrivate(fd.get(), path, false);
    if (trusted.IsError()) return trusted;
    // O_NONBLOCK has done its work once the file is known to be regular. Failing to clear it is
    // not treated as an error.
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    file = std::make_unique<PosixFile>(std::move(fd), path);
    return CUxError::Success();
  }

  TqFd fd_;
  std::string path_;
};

class PosixEnv final : public ITqJournalEnv {
 public:
  CUxError OpenFolder(const std::string& path, std::unique_ptr<ITqJournalFolder>& folder) override {
    folder.reset();
    if (path.empty()) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "no folder given");
    // Missing folders on the way are created private; existing ones stay
    // as they are.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      // The search began at index 1, so a leading slash yields no empty parent. For "/var/lib/tq"
      // the slashes at 4 and 8 give "/var" and "/var/lib"; the last folder is made after the loop.
      const std::string parent = path.substr(0, slash);
      if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot create %s", parent.c_str());
      }
    }
    // EEXIST also comes back when the name is not a folder; the open below then fails because of
    // O_DIRECTORY.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot create %s", path.c_str());
    }
    TqFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot open the folder %s",
                                     path.c_str());
    }
    CUxError trusted = CheckPrivate(fd.get(), path, true);
    if (trusted.IsError()) return trusted;
    folder = std::make_unique<PosixFolder>(std::move(fd), path);
    return CUxError::Success();
  }
};

}  // namespace

// The object is built on the first call, which C++ makes thread-safe, and has no data members, so
// callers can share it.
ITqJournalEnv& ITqJournalEnv::Posix() {
  static PosixEnv env;
  return env;
}
