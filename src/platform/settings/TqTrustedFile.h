// TqTrustedFile: opens the files the platform acts on - its settings, the
// application configuration, credentials, the service library, the host
// program - and checks, on what was really opened, that nobody but the
// reading user and root can have chosen what they hold.
//
// A trusted file is a regular file, reached without following a symbolic
// link as its last component (see Links for the one exception), owned by
// the effective user or root and not
// writable by group or others. A private file (credentials) must belong to
// the effective user itself and have no permission bits for group or
// others. Every folder from the file's folder up to the platform root
// (AGENT_ROOT, itself included; for a file outside it, or without
// AGENT_ROOT, up to "/") must be owned by the effective user or root and not
// be writable by group or others; a root-owned sticky folder such as /tmp is
// the one exception, as with ssh's StrictModes. The folders above the
// platform root are chosen by whoever sets AGENT_ROOT and are not checked.
//
// A symbolic link among the folders is followed, as the kernel would, only
// when nobody else can have chosen where it leads: it belongs to the
// effective user or root, and the folders it lies in keep the folders' rule
// (those above the platform root excepted, and the links on the way to the
// root as AGENT_ROOT names it). The folders it leads to are the ones
// checked then.
//
// The folders are opened one by one from "/" down with O_NOFOLLOW and each
// is checked on its own descriptor; the file is opened relative to the last
// one and checked with fstat. So a path swapped while it is checked leads to
// a refusal, never to something unchecked.
//
// Errors: a refused file or folder gives errno EPERM (IsRefusal) and a
// message of one line naming it, its owner and mode, and what to change. A
// file or folder that does not exist gives ENOENT, so that callers can keep
// their own meaning of "missing". Thread-safe; changes no process state.
#ifndef TQPLATFORM_SETTINGS_TQTRUSTEDFILE_H
#define TQPLATFORM_SETTINGS_TQTRUSTEDFILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/base/CUxError.h"
#include "platform/base/TqExport.h"
#include "platform/base/TqFd.h"

class TQ_EXPORT TqTrustedFile {
 public:
  enum class Kind {
    kShared,   // owned by the user or root, not writable by group or others
    kPrivate,  // owned by the user, nothing for group or others (chmod 600)
  };
  enum class Access {
    kRead,     // open for reading
    kExecute,  // an O_PATH descriptor, for fexecve: no read permission needed
  };
  enum class Links {
    kRefuse,  // a symbolic link as the last component is refused
    // Followed when it lies in a checked folder and belongs to the user or
    // root (in a sticky folder anybody can make one); what it leads to is
    // checked like the file itself. For libraries and programs, which are
    // installed as links to their real files.
    kFollowTrusted,
  };
  enum class FolderKind {
    // Owned by the user or root, not writable by group or others, and
    // exactly 0700 when it is the user's own.
    kPrivate,
    // Owned by the user itself and exactly 0700.
    kOwnPrivate,
  };

  // Opens |path| (O_CLOEXEC, O_NOCTTY) and checks it and its folders. On
  // success |fd| holds the descriptor and |info| (if given) its fstat.
  static CUxError Open(const std::string& path, Kind kind, TqFd& fd, struct stat* info = nullptr,
                       Access access = Access::kRead, Links links = Links::kRefuse);

  // Checks the folder |path| itself (not followed if it is a symbolic link)
  // by |kind| and the folders above it by the rule of the files' folders.
  // With |sharedGroup| (a gid, not TqUsers::kNoGroup) a kPrivate folder of
  // the user's own may also be shared with that one group: owned by the
  // user, its group |sharedGroup|, group members may enter and list it but
  // not write it, others have nothing (0750 or 0710).
  static CUxError CheckFolder(const std::string& path, FolderKind kind,
                              gid_t sharedGroup = static_cast<gid_t>(-1));
  // Whether |info| is a folder of this user shared with |sharedGroup| as
  // CheckFolder accepts it.
  static bool IsSharedShape(const struct stat& info, gid_t sharedGroup);

  // Whether |error| is a refusal (as opposed to a missing or unreadable file).
  static bool IsRefusal(const CUxError& error);

  // "uid 1000 (alice)", or "uid 1000" when the user has no name.
  static std::string DescribeUser(uid_t uid);
};

#endif  // TQPLATFORM_SETTINGS_TQTRUSTEDFILE_H
