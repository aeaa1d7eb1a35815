// Where the platform keeps its files. One environment variable, AGENT_ROOT,
// moves all of them under one folder:
//
//   AGENT_ROOT set              AGENT_ROOT unset (root)   (other users)
//   $AGENT_ROOT/etc             /etc/tqagent              /etc/tqagent
//   $AGENT_ROOT/run             /run/tqagent              $XDG_RUNTIME_DIR/tqagent
//   $AGENT_ROOT/log             /var/log/tqagent          ~/.local/state/tqagent
//   $AGENT_ROOT/var/lib/tqagent $STATE_DIRECTORY or       $XDG_STATE_HOME/tqagent/state
//                               /var/lib/tqagent          (~/.local/state/tqagent/state)
//
// "~" is $HOME, or the user's home folder in the user database when HOME is
// not set.
//
// The state folder holds what must survive a restart. $STATE_DIRECTORY is
// the folder systemd made for the unit's StateDirectory= (the first one
// when it names several); XDG_STATE_HOME counts only when absolute.
//
// A user other than root without XDG_RUNTIME_DIR gets the run folder
// /tmp/tqagent-<uid>, which is only used when that user made it itself (see
// CheckRunDir).
//
// The variable is read on every call, so a test may set it before use.
#ifndef TQPLATFORM_TQPATHS_H
#define TQPLATFORM_TQPATHS_H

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
  // With |privateOnly| group and others may not even enter it.
  static CUxError EnsurePrivateDir(const std::string& path, unsigned int mode, bool privateOnly);

  // Whether RunDir() is the fallback under /tmp, which anybody could have
  // made first.
  static bool RunDirIsFallback();
  // Checks RunDir() before a client trusts what listens in it: no symbolic
  // link, owned by this user or root, not writable by group or others,
  // exactly 0700 when it is this user's own, and its folders above as
  // TqTrustedFile checks them. The fallback under /tmp must be this user's
  // own. ENOENT when it does not exist yet; EPERM (TqTrustedFile::IsRefusal)
  // with one line saying what is wrong.
  static CUxError CheckRunDir();
};

class TQ_EXPORT CUxPath {
 public:
  // Joins a folder and a file name with exactly one '/'.
  static std::string Append(const std::string& directory, const std::string& file);
};

#endif  // TQPLATFORM_TQPATHS_H
