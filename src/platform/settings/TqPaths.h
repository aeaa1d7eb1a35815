// Where the platform keeps its files. One environment variable, AGENT_ROOT,
// moves all of them under one folder:
//
//   AGENT_ROOT set              AGENT_ROOT unset (root)   (other users)
//   $AGENT_ROOT/etc             /etc/tqagent              /etc/tqagent
//   $AGENT_ROOT/run             /run/tqagent              $XDG_RUNTIME_DIR/tqagent
//   $AGENT_ROOT/log             /var/log/tqagent          ~/.local/state/tqagent
//   $AGENT_ROOT/var/lib/tqagent $STATE_DIRECTORY or       $XDG_STATE_HOME/tqagent/state
//                               /var/lib/tqagent          (~/.local/state/tqagent/state;
//                                                          .../state-fallback with the
//                                                          run folder under /tmp)
//
// "~" is $HOME, or the user's home folder in the user database when HOME is
// not set.
//
// The state folder holds what must survive a restart; each run folder has
// its own, so one platform root has one of each. $STATE_DIRECTORY is
// the folder systemd made for the unit's StateDirectory= (the first one
// when it names several); XDG_STATE_HOME counts only when absolute.
//
// A user other than root without XDG_RUNTIME_DIR gets the run folder
// /tmp/tqagent-<uid>, which is only used when that user made it itself (see
// CheckRunDir).
//
// The machine's system instance - the host root runs, under systemd or
// launched on demand - listens in SystemRunDir(): /run/tqagent, or
// $AGENT_ROOT/run, which is then every user's run folder. Members of the
// group named by [Host] sAllowedGroup may use it: its folder may then be
// root's and that group's, mode 0750 (see TqTrustedFile::CheckFolder).
//
// The variable is read on every call, so a test may set it before use.
#ifndef TQPLATFORM_TQPATHS_H
#define TQPLATFORM_TQPATHS_H

#include <sys/types.h>

#include <string>

#include "platform/base/CUxError.h"
#include "platform/base/TqExport.h"

class TQ_EXPORT TqPaths {
 public:
  // The platform root: AGENT_ROOT, or "" when it is not set.
  static std::string Root();
  static std::string EtcDir();
  static std::string RunDir();
  static std::string LogDir();
  static std::string StateDir();

  static std::string SettingsFile();      // EtcDir()/settings.ini
  static std::string ApplicationsFile();  // EtcDir()/applications.ini
  static std::string CredentialsDir();    // EtcDir()/credentials

  // Creates |path| (and missing parents) with |mode| when absent and checks
  // that it is a folder of this user that group and others cannot write.
  // With |privateOnly| group and others may not even enter it, except that
  // with |sharedGroup| (not TqUsers::kNoGroup) the members of that group may
  // enter and list it (owned by this user, group |sharedGroup|, 0750).
  static CUxError EnsurePrivateDir(const std::string& path, unsigned int mode, bool privateOnly,
                                   gid_t sharedGroup = static_cast<gid_t>(-1));
  // Opens the folder |path| of this user to the members of |group|: group
  // |group|, mode 0750 (a folder of that shape already is left as it is).
  static CUxError ShareDirWithGroup(const std::string& path, gid_t group);

  // The run folder of the machine's system instance: $AGENT_ROOT/run, else
  // /run/tqagent.
  static std::string SystemRunDir();
  // Whether RunDir() is the system instance's own (root, or AGENT_ROOT set).
  static bool RunDirIsSystem() { return RunDir() == SystemRunDir(); }
  // The group [Host] sAllowedGroup names: its gid, and its name in |name|
  // when given; TqUsers::kNoGroup when the setting is empty or names no
  // group. Reads the settings file.
  static gid_t AllowedGroup(std::string* name = nullptr);

  // Whether RunDir() is the fallback under /tmp, which anybody could have
  // made first.
  static bool RunDirIsFallback();
  // Checks the run folder |dir| (RunDir() when empty) before a client
  // trusts what listens in it: no symbolic link, owned by this user or
  // root, not writable by group or others, exactly 0700 when it is this
  // user's own - or, for SystemRunDir(), 0750 with the group of [Host]
  // sAllowedGroup - and its
  // folders above as TqTrustedFile checks them. The fallback under /tmp
  // must be this user's own. ENOENT when it does not exist yet; EPERM
  // (TqTrustedFile::IsRefusal) with one line saying what is wrong.
  static CUxError CheckRunDir(const std::string& dir = std::string());
};

class TQ_EXPORT CUxPath {
 public:
  // Joins a folder and a file name with exactly one '/'.
  static std::string Append(const std::string& directory, const std::string& file);
};

#endif  // TQPLATFORM_TQPATHS_H
