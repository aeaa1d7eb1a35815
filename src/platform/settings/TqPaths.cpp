#include "platform/settings/TqPaths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/base/TqFd.h"
#include "platform/base/TqUsers.h"
#include "platform/settings/TQPlatformInfo.h"
#include "platform/settings/TqTrustedFile.h"

namespace {

// Unset and empty both give "", which the callers take as "no other root".
std::string AgentRoot() {
  const char* root = std::getenv("AGENT_ROOT");
  return root != nullptr ? std::string(root) : std::string();
}

// HOME, else the user's home folder from the user database. Never a folder
// in /tmp: every user without HOME would share it, and whoever made it
// first would own the others' logs and state. A user with neither gets ""
// (its folders are then under "/", where it cannot create them, and fail
// with a clear error).
std::string HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
  // entry's strings lie in buffer, and returning a std::string copies the path before buffer is
  // gone.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "";
}

}  // namespace

std::string TqPaths::Root() { return AgentRoot(); }

std::string TqPaths::EtcDir() {
  const std::string root = AgentRoot();
  return root.empty() ? "/etc/tqagent" : root + "/etc";
}

std::string TqPaths::RunDir() {
  const std::string root = AgentRoot();
  if (!root.empty()) return root + "/run";
  if (geteuid() == 0) return "/run/tqagent";
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/tqagent";
  // The user id in the name gives each user a separate folder in the shared /tmp.
  return "/tmp/tqagent-" + std::to_string(geteuid());
}

// Must test the same conditions as RunDir, in step with it: CheckRunDir relies on the answer to
// choose the kind of check for the folder RunDir named.
bool TqPaths::RunDirIsFallback() {
  if (!AgentRoot().empty() || geteuid() == 0) return false;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  return xdg == nullptr || *xdg != '/';
}

std::string TqPaths::SystemRunDir() {
  const std::string root = AgentRoot();
  return root.empty() ? "/run/tqagent" : root + "/run";
}

gid_t TqPaths::AllowedGroup(std::string* name) {
  std::string group;
  TQPlatformInfo().getString("Host", "sAllowedGroup", group);
  if (name != nullptr) *name = group;
  gid_t gid = TqUsers::kNoGroup;
  if (group.empty() || !TqUsers::GroupId(group, gid)) return TqUsers::kNoGroup;
  return gid;
}

CUxError TqPaths::CheckRunDir(const std::string& given) {
  const std::string dir = given.empty() ? RunDir() : given;
  const bool fallback = given.empty() ? RunDirIsFallback() : false;
  const TqTrustedFile::FolderKind kind =
      fallback ? TqTrustedFile::FolderKind::kOwnPrivate : TqTrustedFile::FolderKind::kPrivate;
  CUxError error = TqTrustedFile::CheckFolder(dir, kind);
  // The system instance's folder of this user that is not 0700 may still
  // be the one it shares with the allowed group: only then are the
  // settings read for it. A user's own run folder is never shared.
  if (TqTrustedFile::IsRefusal(error) && dir == SystemRunDir()) {
    const gid_t group = AllowedGroup();
    if (group != TqUsers::kNoGroup) error = TqTrustedFile::CheckFolder(dir, kind, group);
  }
  if (!error.IsError() || !TqTrustedFile::IsRefusal(error)) return error;
  return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EPERM, "run folder unusable: %s",
                                 error.Message().c_str());
}

std::string TqPaths::LogDir() {
  const std::string root = AgentRoot();
  if (!root.empty()) return root + "/log";
  if (geteuid() == 0) return "/var/log/tqagent";
  return HomeDir() + "/.local/state/tqagent";
}

std::string TqPaths::StateDir() {
  const std::string root = AgentRoot();
  if (!root.empty()) return root + "/var/lib/tqagent";
  if (geteuid() == 0) {
    const char* systemd = std::getenv("STATE_DIRECTORY");
    if (systemd != nullptr && *systemd == '/') {
      const std::string folders = systemd;
      return folders.substr(0, folders.find(':'));
    }
    return "/var/lib/tqagent";
  }
  // One state folder per run folder: a host of the session's run folder
  // and one of the fallback under /tmp (a job started from cron, say) are
  // two platform roots, and neither may take over the other's journal.
  const char* name = RunDirIsFallback() ? "/tqagent/state-fallback" : "/tqagent/state";
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && *xdg == '/') return std::string(xdg) + name;
  return HomeDir() + "/.local/state" + name;
}

std::string TqPaths::SettingsFile() { return EtcDir() + "/settings.ini"; }
std::string TqPaths::ApplicationsFile() { return EtcDir() + "/applications.ini"; }
std::string TqPaths::CredentialsDir() { return EtcDir() + "/credentials"; }

CUxError TqPaths::EnsurePrivateDir(const std::string& path, unsigned int mode, bool privateOnly,
                                   gid_t sharedGroup) {
  if (path.empty()) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "empty folder name");
  // Create the parents first (ignoring "exists"), then the folder itself.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot create %s", parent.c_str());
    }
  }
  const bool created = mkdir(path.c_str(), mode) == 0;
  if (!created && errno != EEXIST) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot create %s", path.c_str());
  }
  // Checked on the folder really opened; a symbolic link is not followed.
  TqFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOTDIR, "%s is not a folder", path.c_str());
    }
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot open %s", path.c_str());
  }
  // A folder made here gets |mode| whatever the process's umask.
  if (created) fchmod(folder.get(), mode);
  struct stat info {};
  if (fstat(folder.get(), &info) != 0) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot inspect %s", path.c_str());
  }
  if (info.st_uid != geteuid()) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EPERM, "%s belongs to %s, not to this user",
                                   path.c_str(), TqTrustedFile::DescribeUser(info.st_uid).c_str());
  }
  const mode_t forbidden = privateOnly ? 077 : 022;
  if ((info.st_mode & forbidden) != 0 && !TqTrustedFile::IsSharedShape(info, sharedGroup)) {
    const unsigned modeBits = static_cast<unsigned>(info.st_mode & 07777);
    if (privateOnly && sharedGroup != TqUsers::kNoGroup) {
      const std::string group = TqUsers::GroupNameOrId(sharedGroup);
      return FXErrorUtil::ErrorErrNo(
          FX_CODE_LOCATION, EPERM,
          "%s is open to other users (mode %04o, group %s); only group %s may enter it (chgrp %s "
          "%s && chmod 750 %s)",
          path.c_str(), modeBits, TqUsers::GroupNameOrId(info.st_gid).c_str(), group.c_str(),
          group.c_str(), path.c_str(), path.c_str());
    }
    return FXErrorUtil::ErrorErrNo(
        FX_CODE_LOCATION, EPERM, "%s is open to other users (mode %04o); refusing it (chmod %s %s)",
        path.c_str(), modeBits, privateOnly ? "700" : "go-w", path.c_str());
  }
  return CUxError::Success();
}

CUxError TqPaths::ShareDirWithGroup(const std::string& path, gid_t group) {
  TqFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!folder || fstat(folder.get(), &info) != 0) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot open %s", path.c_str());
  }
  if (TqTrustedFile::IsSharedShape(info, group)) return CUxError::Success();
  if (info.st_uid != geteuid()) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EPERM, "%s belongs to %s, not to this user",
                                   path.c_str(), TqTrustedFile::DescribeUser(info.st_uid).c_str());
  }
  // The group first, while the folder is still closed to it.
  if (info.st_gid != group && fchown(folder.get(), static_cast<uid_t>(-1), group) != 0) {
    const int why = errno;
    const std::string name = TqUsers::GroupNameOrId(group);
    return FXErrorUtil::ErrorErrNo(
        FX_CODE_LOCATION, why, "cannot give %s to group %s (chgrp %s %s && chmod 750 %s)",
        path.c_str(), name.c_str(), name.c_str(), path.c_str(), path.c_str());
  }
  if (fchmod(folder.get(), 0750) != 0) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot chmod %s", path.c_str());
  }
  return CUxError::Success();
}

// Joins with exactly one slash: "/a//" and "/b" give "/a/b". An empty directory returns file
// unchanged, leading slashes included.
std::string CUxPath::Append(const std::string& directory, const std::string& file) {
  if (directory.empty()) return file;
  size_t end = directory.size();
  while (end > 1 && directory[end - 1] == '/') --end;
  size_t begin = 0;
  while (begin < file.size() && file[begin] == '/') ++begin;
  std::string joined = directory.substr(0, end);
  // The trimming loop keeps a lone "/", which already ends in the separator, so "/" and "b" give
  // "/b" rather than "//b".
  if (joined != "/") joined += '/';
  joined.append(file, begin, std::string::npos);
  return joined;
}
