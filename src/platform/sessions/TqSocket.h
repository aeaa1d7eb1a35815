// Unix stream socket helpers of the platform's sessions.
#ifndef TQPLATFORM_TQSOCKET_H
#define TQPLATFORM_TQSOCKET_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/CUxError.h"
#include "platform/base/TqExport.h"
#include "platform/base/TqFd.h"

// The process at the other end of a connection.
struct TqPeer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // When the process started (clock ticks after boot, /proc/PID/stat field
  // 22), read when the connection was accepted; 0 when not known. With the
  // pid it names the process exactly, even once the pid is reused.
  uint64_t startTime = 0;
  // Its supplementary groups (SO_PEERGROUPS), as the host read them when it
  // accepted the connection; empty when not read.
  std::vector<gid_t> groups;
};

class TQ_EXPORT TqSocket {
 public:
  // Connects to the socket at |path|. The error's errno is connect()'s
  // (ENOENT or ECONNREFUSED when nobody listens there).
  static CUxError Connect(const std::string& path, TqFd& fd);
  // Binds and listens at |path|, which must not exist, in a folder only
  // this user can enter; the socket file gets mode 0600.
  static CUxError Listen(const std::string& path, int backlog, TqFd& fd);
  // The process at the other end, from SO_PEERCRED: for an accepted socket
  // the connecting process; for a connected one the process that listened
  // (as it was when it called listen()).
  static bool Peer(int fd, TqPeer& peer);
  // The supplementary groups of the process at the other end
  // (SO_PEERGROUPS). False when they cannot be read.
  static bool PeerGroups(int fd, std::vector<gid_t>& groups);
};

#endif  // TQPLATFORM_TQSOCKET_H
