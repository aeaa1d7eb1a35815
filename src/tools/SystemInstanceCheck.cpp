/*
 * Compares the system instance's run folder and socket with the configured group, then tries a
 * real connection as the caller. CheckSystemInstance works from the outside in: group setting,
 * folder, socket, connection. It returns early where a missing or refused folder leaves nothing
 * further to look at. Findings go into the caller's ConfigReport, as problems or as notes.
 */
#include "tools/SystemInstanceCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/base/TqFd.h"
#include "platform/base/TqNumber.h"
#include "platform/base/TqUsers.h"
#include "platform/sessions/TqSocket.h"
#include "platform/settings/TQPlatformInfo.h"
#include "platform/settings/TqPaths.h"
#include "platform/settings/TqTrustedFile.h"

namespace tool {

namespace {

// Owner, group and mode in one text, such as "root:builders 0750". The mask 07777 drops the file
// type bits (040750 becomes 0750) and leaves at most four octal digits, which fit the buffer with
// their NUL.
std::string Shape(const struct stat& info) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return TqUsers::UserNameOrId(info.st_uid) + ":" + TqUsers::GroupNameOrId(info.st_gid) + " " +
         mode;
}

}  // namespace

void CheckSystemInstance(ConfigReport& report) {
  const std::string where = "system instance";
  const std::string folder = TqPaths::SystemRunDir();
  const std::string socket = folder + "/ods-host.sock";
  std::string groupName;
  const gid_t group = TqPaths::AllowedGroup(&groupName);
  // The check goes on after this problem; |group| stays kNoGroup, which skips the group tests
  // further down.
  if (!groupName.empty() && group == TqUsers::kNoGroup) {
    report.problems.push_back("settings.ini: [Host] sAllowedGroup = " + groupName +
                              ": there is no such group (addgroup --system " + groupName + ")");
  }
  const uid_t self = geteuid();
  const std::string caller = TqTrustedFile::DescribeUser(self);
  int64_t systemOnly = 0;
  TQPlatformInfo().getNumber("OnDemand", "bSystemOnly", systemOnly);

  struct stat folderInfo {};
  // lstat looks at the path itself, so a symbolic link there is described as the link, not as its
  // target.
  if (lstat(folder.c_str(), &folderInfo) != 0) {
    // What a job of this caller meets instead: root, or a user whose run folder is the system's,
    // gets a host on demand there; with bSystemOnly set others fail; without it they use a host of
    // their own.
    std::string instead =
        self == 0 || TqPaths::RunDirIsSystem() ? "the first job starts a host there on demand"
        : systemOnly != 0
            ? "jobs of " + caller + " fail ([OnDemand] bSystemOnly)"
            : "jobs of " + caller + " start a host of their own in " + TqPaths::RunDir();
    report.notes.push_back(where + ": " + folder + " does not exist; " + instead);
    return;
  }
  // The folder as the clients check it: for root's own the group's shape
  // counts, for everybody else root's ownership and no write for others.
  CUxError checked = TqPaths::CheckRunDir(folder);
  if (checked.IsError()) {
    report.problems.push_back(where + ": " + folder + " (" + Shape(folderInfo) +
                              ") is refused: " + checked.Message());
    return;
  }
  std::string line = where + ": " + folder + " " + Shape(folderInfo);
  struct stat socketInfo {};
  // A missing socket is no problem at this point: it is just left out of the line, and the
  // connection attempt below explains it.
  const bool hasSocket = stat(socket.c_str(), &socketInfo) == 0;
  if (hasSocket) line += ", socket " + Shape(socketInfo);
  report.notes.push_back(line);
  if (group != TqUsers::kNoGroup) {
    // Both group bits, read and execute, must be set: 0750 passes, while 0710 leaves only 0010 and
    // is reported. The socket is judged only once the folder passes, as nobody reaches it through
    // a closed folder.
    if (folderInfo.st_gid != group || (folderInfo.st_mode & 0050) != 0050) {
      report.problems.push_back(where + ": members of " + groupName + " cannot enter " + folder +
                                " (chgrp " + groupName + " " + folder + " && chmod 750 " + folder +
                                ")");
    } else if (hasSocket && (socketInfo.st_gid != group || (socketInfo.st_mode & 0060) != 0060)) {
      // The socket needs group read and write: 0660 passes, 0640 leaves 0040 and does not.
      // Connecting to a Unix socket takes write permission on Linux.
      report.problems.push_back(where + ": members of " + groupName + " cannot connect to " +
                                socket + " (SocketGroup=" + groupName +
                                " and SocketMode=0660 in ods-host.socket)");
    }
  }

  // Whether this caller's jobs get through.
  TqFd connection;
  // The modes above concern the group; only a real connection shows whether this caller gets
  // through.
  CUxError connected = TqSocket::Connect(socket, connection);
  if (!connected.IsError()) {
    TqPeer listener;
    // A listener run by root or by the caller is accepted; one of another user is a problem even
    // though the connection worked.
    if (TqSocket::Peer(connection.get(), listener) && listener.uid != 0 && listener.uid != self) {
      report.problems.push_back(where + ": " + socket + " is served by " +
                                TqTrustedFile::DescribeUser(listener.uid) +
                                ", not root: jobs refuse it");
      return;
    }
    report.notes.push_back(where + ": reachable by " + caller);
    return;
  }
  const int why = connected.ErrNo();
  if (why == EACCES) {
    // Without a configured group, the one that owns the folder is the group to join.
    const std::string name =
        groupName.empty() ? TqUsers::GroupNameOrId(folderInfo.st_gid) : groupName;
    report.problems.push_back(where + ": not reachable by " + caller + ": permission denied: add " +
                              TqUsers::UserNameOrId(self) + " to group " + name);
  } else if (why == ENOENT || why == ECONNREFUSED) {
    // ENOENT means there is no socket file, ECONNREFUSED that one exists but nobody listens on it.
    // Neither is a problem in itself, so a note tells what jobs do meanwhile.
    const std::string instead =
        self == 0 || TqPaths::RunDirIsSystem() ? "root's first job starts one on demand"
        : systemOnly != 0 ? "jobs of " + caller + " fail until one runs ([OnDemand] bSystemOnly)"
                          : "jobs of " + caller + " start a host of their own";
    report.notes.push_back(where + ": no host listens on " + socket + "; " + instead);
  } else {
    report.problems.push_back(where + ": cannot connect to " + socket + ": " + connected.Message());
  }
}

}  // namespace tool
