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
// The state folder holds what must survive a restart. $STATE_DIRECTORY is
// the folder systemd made for the unit's StateDirectory= (the first one
// when it names several); XDG_STATE_HOME counts only when absolute.
//
// The variable is read on every call, so a test may set it before use.
#ifndef TQPLATFORM_TQPATHS_H
#define TQPLATFORM_TQPATHS_H

#include <string>

#include "platform/base/CUxError.h"
#include "platform/base/TqExport.h"

class TQ_EXPORT TqPaths {
 public:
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
};

class TQ_EXPORT CUxPath {
 public:
  // Joins a folder and a file name with exactly one '/'.
  static std::string Append(const std::string& directory, const std::string& file);
};

#endif  // TQPLATFORM_TQPATHS_H
