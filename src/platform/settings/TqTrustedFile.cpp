#include "platform/settings/TqTrustedFile.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/base/TqUsers.h"
#include "platform/settings/TqPaths.h"

namespace {

constexpr int kMaxLinks = 16;

std::string ModeText(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string UserName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  return std::string();
}

// What a chown should name: the user's name, else its number.
std::string ChownTarget(uid_t uid) {
  const std::string name = UserName(uid);
  return name.empty() ? std::to_string(uid) : name;
}

// Who may own what the shared rule accepts, for messages.
std::string AllowedOwners() {
  const uid_t euid = geteuid();
  return euid == 0 ? std::string("root") : TqTrustedFile::DescribeUser(euid) + " or root";
}

// A group's name, or its number when it has none.
std::string GroupText(gid_t gid) { return TqUsers::GroupNameOrId(gid); }

std::string OwnerAndMode(const struct stat& info) {
  return "owner " + TqTrustedFile::DescribeUser(info.st_uid) + ", mode " + ModeText(info.st_mode);
}

CUxError Refuse(const FXCodeLocation& where, const std::string& text) {
  return FXErrorUtil::ErrorErrNo(where, EPERM, "%s", text.c_str());
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) == "/" ? "/" + path : std::string(cwd) + "/" + path;
}

// Splits an absolute path into its folder and last name; trailing slashes
// are dropped. The root itself gives "/" and "".
void Split(std::string path, std::string& folder, std::string& name) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder = ".";
    name = path;
    return;
  }
  folder = slash == 0 ? "/" : path.substr(0, slash);
  name = path.substr(slash + 1);
}

bool Under(const std::string& path, const std::string& top) {
  if (top == "/") return true;
  return path.compare(0, top.size(), top) == 0 &&
         (path.size() == top.size() || path[top.size()] == '/');
}

// The platform root resolved, kept for the root it was resolved from: one
// connect checks several files and folders under it.
std::string ResolvedRoot(const std::string& root) {
  static std::mutex mutex;
  static std::string lastRoot;
  static std::string lastResolved;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (root == lastRoot) return lastResolved;
  }
  char resolved[PATH_MAX];
  if (realpath(root.c_str(), resolved) == nullptr) return std::string();
  std::lock_guard<std::mutex> lock(mutex);
  lastRoot = root;
  lastResolved = resolved;
  return lastResolved;
}

// Where the checks of folders above |realFolder| stop: the platform root
// when the folder lies in it, else "/". A stale resolution can only move
// the stop up to "/" (more checks) or name a folder the resolved
// |realFolder| really lies in.
std::string CheckTop(const std::string& realFolder) {
  const std::string root = TqPaths::Root();
  if (root.empty()) return "/";
  const std::string resolved = ResolvedRoot(root);
  if (resolved.empty()) return "/";
  return Under(realFolder, resolved) ? resolved : std::string("/");
}

// Opens the resolved folder |top| in one call, refusing symbolic links on
// the way. Success with an empty |out| when the kernel cannot (no
// openat2): the caller walks instead.
CUxError OpenTop(const std::string& top, TqFd& out) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, AT_FDCWD, top.c_str(), &how, sizeof how);
  if (fd >= 0) {
    out.reset(static_cast<int>(fd));
    return CUxError::Success();
  }
  if (errno == ENOSYS || errno == EPERM || errno == E2BIG || errno == EINVAL) {
    return CUxError::Success();
  }
  if (errno == ENOENT) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOENT, "folder %s does not exist",
                                   top.c_str());
  }
  return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot open folder %s", top.c_str());
}

// The rule every folder above a checked file or folder must keep.
CUxError CheckUpperFolder(const struct stat& info, const std::string& folder,
                          const std::string& subject) {
  const uid_t euid = geteuid();
  if (info.st_uid != euid && info.st_uid != 0) {
    return Refuse(FX_CODE_LOCATION, "folder " + folder + " belongs to " +
                                        TqTrustedFile::DescribeUser(info.st_uid) + ", mode " +
                                        ModeText(info.st_mode) + "; only " + AllowedOwners() +
                                        " may own it; refusing " + subject + " (chown " +
                                        ChownTarget(euid) + " " + folder + ")");
  }
  const bool rootSticky = info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
  if ((info.st_mode & 022) != 0 && !rootSticky) {
    return Refuse(FX_CODE_LOCATION, "folder " + folder + " (" + OwnerAndMode(info) +
                                        ") is writable by group or others; refusing " + subject +
                                        " (chmod go-w " + folder + ")");
  }
  return CUxError::Success();
}

// Opens the resolved folder |real| one name at a time from "/" (or from
// |top|), checking every folder at or below |top|. |subject| is what the
// checks are for. A symbolic link on the way is a refusal, or, with
// |metLink|, sets it and fails: |real| was not resolved after all.
CUxError WalkDown(const std::string& real, const std::string& top, const std::string& subject,
                  TqFd& out, bool* metLink = nullptr) {
  TqFd folder;
  std::string current = "/";
  size_t begin = 1;
  // Nothing above |top| is checked, so the walk may begin there.
  if (top != "/" && Under(real, top)) {
    CUxError error = OpenTop(top, folder);
    if (error.IsError() && (error.ErrNo() == ELOOP || error.ErrNo() == ENOTDIR)) {
      if (metLink != nullptr) {
        *metLink = true;
        return error;
      }
      return Refuse(FX_CODE_LOCATION,
                    "folder " + top + " changed while " + subject + " was checked");
    }
    if (error.IsError()) return error;
    if (folder) {
      current = top;
      begin = top.size();
    }
  }
  if (!folder) folder.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot open /");
  for (;;) {
    if (Under(current, top)) {
      struct stat info {};
      if (fstat(folder.get(), &info) != 0) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot inspect folder %s",
                                       current.c_str());
      }
      CUxError error = CheckUpperFolder(info, current, subject);
      if (error.IsError()) return error;
    }
    while (begin < real.size() && real[begin] == '/') ++begin;
    if (begin >= real.size()) break;
    size_t end = real.find('/', begin);
    if (end == std::string::npos) end = real.size();
    const std::string name = real.substr(begin, end - begin);
    begin = end;
    current = current == "/" ? "/" + name : current + "/" + name;
    TqFd next(openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ENOENT) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOENT, "folder %s does not exist",
                                       current.c_str());
      }
      if (errno == ENOTDIR || errno == ELOOP) {
        if (metLink != nullptr) {
          *metLink = true;
          return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ELOOP, "%s is a link", current.c_str());
        }
        // It was a folder when the path was resolved a moment ago.
        return Refuse(FX_CODE_LOCATION,
                      "folder " + current + " changed while " + subject + " was checked");
      }
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot open folder %s",
                                     current.c_str());
    }
    folder = std::move(next);
  }
  out = std::move(folder);
  return CUxError::Success();
}

// Whether |path| is absolute and has no empty, "." or ".." names, and no
// trailing slash but for "/" itself: what realpath would give if no
// symbolic link lies on it.
bool IsClean(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  size_t begin = 1;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const size_t length = end - begin;
    if (length == 0) return false;
    if (length <= 2 && path.compare(begin, length, std::string("..", length)) == 0) return false;
    begin = end + 1;
  }
  return true;
}

// Refuses following the symbolic link |path| (|info| its own lstat) unless
// nobody but this user and root can have made it or can change it: it
// belongs to one of them, and so do the folders it lies in.
CUxError CheckLink(const struct stat& info, const std::string& path, const std::string& subject) {
  const uid_t euid = geteuid();
  if (info.st_uid == euid || info.st_uid == 0) return CUxError::Success();
  return Refuse(FX_CODE_LOCATION, path + " is a symbolic link of " +
                                      TqTrustedFile::DescribeUser(info.st_uid) + "; only " +
                                      AllowedOwners() + " may own a link that is followed; " +
                                      "refusing " + subject + " (remove it, or chown -h " +
                                      ChownTarget(euid) + " " + path + ")");
}

// A folder reached while a path is resolved.
struct Reached {
  std::string path;  // resolved, without links
  TqFd fd;           // O_PATH
  bool checked = false;
};

// Resolves the absolute folder |path|, following symbolic links as the
// kernel would, into |real|. A link is followed only when it passes
// CheckLink and the folders it lies in keep the folders' rule (but for those
// above the platform root, which are not checked, and the links on the way
// to it): else another user could have chosen where it leads.
CUxError Resolve(const std::string& path, const std::string& subject, std::string& real) {
  if (path.empty() || path[0] != '/') {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "cannot resolve folder %s",
                                   path.c_str());
  }
  const std::string root = TqPaths::Root();
  const std::string top = root.empty() ? std::string() : ResolvedRoot(root);
  auto aboveTop = [&top](const std::string& folder) {
    return !top.empty() && folder != top && Under(top, folder);
  };
  // The names still to walk, the next one last.
  std::vector<std::string> pending;
  auto push = [&pending](const std::string& text) {
    std::vector<std::string> names;
    size_t begin = 0;
    while (begin <= text.size()) {
      size_t end = text.find('/', begin);
      if (end == std::string::npos) end = text.size();
      if (end > begin) names.push_back(text.substr(begin, end - begin));
      begin = end + 1;
    }
    pending.insert(pending.end(), names.rbegin(), names.rend());
  };
  std::vector<Reached> chain;
  auto restart = [&chain]() -> bool {
    chain.clear();
    Reached start;
    start.path = "/";
    start.fd.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!start.fd) return false;
    chain.push_back(std::move(start));
    return true;
  };
  if (!restart()) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot open /");
  push(path);
  for (int links = 0; !pending.empty();) {
    const std::string name = pending.back();
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (chain.size() > 1) chain.pop_back();
      continue;
    }
    const Reached& folder = chain.back();
    const std::string current = folder.path == "/" ? "/" + name : folder.path + "/" + name;
    TqFd next(openat(folder.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!next || fstat(next.get(), &info) != 0) {
      if (errno == ENOENT) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOENT, "folder %s does not exist",
                                       current.c_str());
      }
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot open folder %s",
                                     current.c_str());
    }
    if (S_ISDIR(info.st_mode)) {
      Reached reached;
      reached.path = current;
      reached.fd = std::move(next);
      chain.push_back(std::move(reached));
      continue;
    }
    if (!S_ISLNK(info.st_mode)) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOTDIR, "%s is not a folder",
                                     current.c_str());
    }
    if (++links > kMaxLinks) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ELOOP, "%s: too many links", path.c_str());
    }
    // A link on the way to the platform root, as AGENT_ROOT names it, is
    // the choice of whoever set AGENT_ROOT, as the folders above it are.
    if (root.empty() || !Under(root, current)) {
      for (Reached& above : chain) {
        if (above.checked || aboveTop(above.path)) continue;
        struct stat aboveInfo {};
        if (fstat(above.fd.get(), &aboveInfo) != 0) {
          return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot inspect folder %s",
                                         above.path.c_str());
        }
        CUxError error = CheckUpperFolder(aboveInfo, above.path, subject);
        if (error.IsError()) return error;
        above.checked = true;
      }
      CUxError error = CheckLink(info, current, subject);
      if (error.IsError()) return error;
    }
    // Read from the very link that was checked.
    char target[PATH_MAX];
    const ssize_t length = readlinkat(next.get(), "", target, sizeof target - 1);
    if (length <= 0) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, length < 0 ? errno : EINVAL,
                                     "cannot read the link %s", current.c_str());
    }
    const std::string text(target, static_cast<size_t>(length));
    if (text[0] == '/' && !restart()) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot open /");
    }
    push(text);
  }
  real = chain.back().path;
  return CUxError::Success();
}

// Resolves the folder |folder| (symbolic links in it are followed, as the
// kernel would, where nobody else can have chosen them) and opens it
// checked. |subject| names what it is for.
CUxError OpenFolderChecked(const std::string& folder, const std::string& subject, TqFd& out,
                           std::string& real) {
  // A clean absolute path walks down as it stands: only when a symbolic
  // link turns up on the way is it resolved first.
  if (IsClean(folder)) {
    bool metLink = false;
    real = folder;
    CUxError error = WalkDown(real, CheckTop(real), subject, out, &metLink);
    if (!metLink) return error;
  }
  CUxError error = Resolve(folder, subject, real);
  if (error.IsError()) return error;
  return WalkDown(real, CheckTop(real), subject, out);
}

CUxError CheckFile(const struct stat& info, const std::string& path, TqTrustedFile::Kind kind) {
  const uid_t euid = geteuid();
  if (S_ISLNK(info.st_mode)) {
    return Refuse(FX_CODE_LOCATION,
                  path + " is a symbolic link; refusing it (put the file " + "itself there)");
  }
  if (!S_ISREG(info.st_mode)) {
    return Refuse(FX_CODE_LOCATION,
                  path + " is not a regular file (" + OwnerAndMode(info) + "); refusing it");
  }
  if (kind == TqTrustedFile::Kind::kPrivate) {
    if (info.st_uid != euid) {
      return Refuse(FX_CODE_LOCATION, path + " belongs to " +
                                          TqTrustedFile::DescribeUser(info.st_uid) + ", mode " +
                                          ModeText(info.st_mode) + ", not to this process's " +
                                          TqTrustedFile::DescribeUser(euid) + "; refusing it " +
                                          "(chown " + ChownTarget(euid) + " " + path + ")");
    }
    if ((info.st_mode & 077) != 0) {
      return Refuse(FX_CODE_LOCATION, path + " (" + OwnerAndMode(info) +
                                          ") is open to group or others; refusing it (chmod 600 " +
                                          path + ")");
    }
    return CUxError::Success();
  }
  if (info.st_uid != euid && info.st_uid != 0) {
    return Refuse(FX_CODE_LOCATION,
                  path + " belongs to " + TqTrustedFile::DescribeUser(info.st_uid) + ", mode " +
                      ModeText(info.st_mode) + "; only " + AllowedOwners() +
                      " may own it; refusing it (chown " + ChownTarget(euid) + " " + path + ")");
  }
  if ((info.st_mode & 022) != 0) {
    return Refuse(FX_CODE_LOCATION, path + " (" + OwnerAndMode(info) +
                                        ") is writable by group or others; refusing it " +
                                        "(chmod go-w " + path + ")");
  }
  return CUxError::Success();
}

}  // namespace

std::string TqTrustedFile::DescribeUser(uid_t uid) {
  const std::string name = UserName(uid);
  return "uid " + std::to_string(uid) + (name.empty() ? std::string() : " (" + name + ")");
}

bool TqTrustedFile::IsRefusal(const CUxError& error) {
  return error.IsError() && error.ErrNo() == EPERM;
}

CUxError TqTrustedFile::Open(const std::string& path, Kind kind, TqFd& fd, struct stat* info,
                             Access access, Links links) {
  if (path.empty()) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "empty file name");
  // Non-blocking, so that a FIFO planted here cannot hang the open.
  const int flags = access == Access::kExecute
                        ? O_PATH | O_NOFOLLOW | O_CLOEXEC
                        : O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  std::string current = Absolute(path);
  for (int hop = 0;; ++hop) {
    std::string folder;
    std::string name;
    Split(current, folder, name);
    if (name.empty() || name == "." || name == "..") {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EISDIR, "%s does not name a file",
                                     current.c_str());
    }
    TqFd parent;
    std::string real;
    CUxError error = OpenFolderChecked(folder, path, parent, real);
    if (error.IsError()) return error;

    TqFd opened(openat(parent.get(), name.c_str(), flags));
    struct stat openedInfo {};
    if (!opened) {
      const int why = errno;
      if (why == ENOENT) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOENT, "%s does not exist",
                                       current.c_str());
      }
      if (why != ELOOP ||
          fstatat(parent.get(), name.c_str(), &openedInfo, AT_SYMLINK_NOFOLLOW) != 0) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, why, "cannot open %s", current.c_str());
      }
    } else if (fstat(opened.get(), &openedInfo) != 0) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot inspect %s", current.c_str());
    }
    if (S_ISLNK(openedInfo.st_mode) && links == Links::kFollowTrusted) {
      // The link lies in a checked folder; in a sticky one anybody may have
      // made it, so it must also be this user's or root's. Where it leads
      // is checked again from the start.
      error = CheckLink(openedInfo, current, path);
      if (error.IsError()) return error;
      char target[PATH_MAX];
      const ssize_t length = readlinkat(parent.get(), name.c_str(), target, sizeof target - 1);
      if (length <= 0) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, length < 0 ? errno : EINVAL,
                                       "cannot read the link %s", current.c_str());
      }
      if (hop >= kMaxLinks) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ELOOP, "%s: too many links", path.c_str());
      }
      const std::string text(target, static_cast<size_t>(length));
      current = text[0] == '/' ? text : (real == "/" ? "/" : real + "/") + text;
      continue;
    }
    error = CheckFile(openedInfo, current, kind);
    if (error.IsError()) return error;
    // O_NONBLOCK, which kept the open from hanging on a FIFO, means
    // nothing to the regular file this now is: it stays.
    if (info != nullptr) *info = openedInfo;
    fd = std::move(opened);
    return CUxError::Success();
  }
}

bool TqTrustedFile::IsSharedShape(const struct stat& info, gid_t sharedGroup) {
  const mode_t mode = info.st_mode & 07777;
  return sharedGroup != static_cast<gid_t>(-1) && S_ISDIR(info.st_mode) &&
         info.st_uid == geteuid() && info.st_gid == sharedGroup && (mode & 0700) == 0700 &&
         (mode & 07027) == 0 && (mode & 0050) != 0;
}

CUxError TqTrustedFile::CheckFolder(const std::string& path, FolderKind kind, gid_t sharedGroup) {
  if (path.empty()) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "empty folder name");
  const std::string absolute = Absolute(path);
  std::string above;
  std::string name;
  Split(absolute, above, name);
  TqFd parent;
  std::string real;
  const std::string subject = "folder " + path;
  CUxError error = OpenFolderChecked(name.empty() ? "/" : above, subject, parent, real);
  if (error.IsError()) return error;

  struct stat info {};
  if (name.empty()) {
    if (fstat(parent.get(), &info) != 0) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot inspect /");
    }
  } else if (fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOENT, "folder %s does not exist",
                                     path.c_str());
    }
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot inspect folder %s",
                                   path.c_str());
  }
  if (S_ISLNK(info.st_mode)) {
    return Refuse(FX_CODE_LOCATION, "folder " + path + " is a symbolic link; refusing it");
  }
  if (!S_ISDIR(info.st_mode)) {
    return Refuse(FX_CODE_LOCATION,
                  path + " is not a folder (" + OwnerAndMode(info) + "); refusing it");
  }
  const uid_t euid = geteuid();
  const bool own = info.st_uid == euid;
  if (kind == FolderKind::kOwnPrivate && !own) {
    return Refuse(FX_CODE_LOCATION, "folder " + path + " belongs to " + DescribeUser(info.st_uid) +
                                        ", mode " + ModeText(info.st_mode) +
                                        ", not to this process's " + DescribeUser(euid) +
                                        ": someone else made it; refusing it (remove it)");
  }
  if (!own && info.st_uid != 0) {
    return Refuse(FX_CODE_LOCATION, "folder " + path + " belongs to " + DescribeUser(info.st_uid) +
                                        ", mode " + ModeText(info.st_mode) + "; only " +
                                        AllowedOwners() + " may own it; refusing it (chown " +
                                        ChownTarget(euid) + " " + path + ")");
  }
  if (own && (info.st_mode & 07777) != 0700 &&
      !(kind == FolderKind::kPrivate && IsSharedShape(info, sharedGroup))) {
    if (kind == FolderKind::kPrivate && sharedGroup != static_cast<gid_t>(-1)) {
      const std::string group = GroupText(sharedGroup);
      return Refuse(FX_CODE_LOCATION, "folder " + path + " (" + OwnerAndMode(info) + ", group " +
                                          GroupText(info.st_gid) +
                                          ") must have mode 0700, or 0750 with group " + group +
                                          "; refusing it (chgrp " + group + " " + path +
                                          " && chmod 750 " + path + ")");
    }
    return Refuse(FX_CODE_LOCATION, "folder " + path + " (" + OwnerAndMode(info) +
                                        ") must have mode 0700; refusing it (chmod 700 " + path +
                                        ")");
  }
  if (!own && (info.st_mode & 022) != 0) {
    return Refuse(FX_CODE_LOCATION, "folder " + path + " (" + OwnerAndMode(info) +
                                        ") is writable by group or others; refusing it (chmod "
                                        "go-w " +
                                        path + ")");
  }
  return CUxError::Success();
}
