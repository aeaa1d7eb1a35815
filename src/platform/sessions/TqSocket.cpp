/*
 * Opens both ends of a Unix stream connection and asks the kernel who is at the other end.
 * Connecting and listening share one path: the address is checked, a close-on-exec socket is made,
 * and the caller's descriptor is replaced only when the last step has succeeded. The two peer
 * queries work on a connected descriptor and keep no state.
 */
#include "platform/sessions/TqSocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The path must leave room for its closing NUL: with Linux's 108-byte sun_path, 107 characters fit
// and 108 do not. An empty path is refused because a leading NUL would select Linux's abstract
// namespace instead of a file.
bool MakeAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A fresh Unix stream socket and the address of |path|.
CUxError OpenSocket(const std::string& path, sockaddr_un& address, TqFd& made) {
  if (!MakeAddress(path, address)) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENAMETOOLONG, "socket path %s is unusable",
                                   path.c_str());
  }
  made.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!made) return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "socket failed");
  return CUxError::Success();
}

}  // namespace

CUxError TqSocket::Connect(const std::string& path, TqFd& fd) {
  sockaddr_un address{};
  TqFd made;
  CUxError error = OpenSocket(path, address, made);
  if (error.IsError()) return error;
  int result;
  do {
    result = connect(made.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot connect to %s", path.c_str());
  }
  fd = std::move(made);
  return CUxError::Success();
}

CUxError TqSocket::Listen(const std::string& path, int backlog, TqFd& fd) {
  sockaddr_un address{};
  TqFd made;
  CUxError error = OpenSocket(path, address, made);
  if (error.IsError()) return error;
  // The process's umask is left alone (it is the caller's). The socket's
  // folder is private, so nobody else can reach the socket between bind and
  // chmod.
  if (bind(made.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot bind %s", path.c_str());
  }
  // This must precede listen(): until then connection attempts are refused, so nobody connects
  // under the mode the umask gave.
  if (chmod(path.c_str(), 0600) != 0) {
    // Saved first because unlink() may overwrite errno.
    const int why = errno;
    unlink(path.c_str());
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, why, "cannot chmod %s", path.c_str());
  }
  if (listen(made.get(), backlog) != 0) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot listen on %s", path.c_str());
  }
  fd = std::move(made);
  return CUxError::Success();
}

// Fills only pid, uid and gid; startTime and groups keep what the caller had in them. On failure
// nothing in |peer| changes.
bool TqSocket::Peer(int fd, TqPeer& peer) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  peer.pid = credentials.pid;
  peer.uid = credentials.uid;
  peer.gid = credentials.gid;
  return true;
}

bool TqSocket::PeerGroups(int fd, std::vector<gid_t>& groups) {
  // Most peers have a few groups; one with more is told how much room its
  // list needs (ERANGE) and asked again.
  groups.resize(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      return true;
    }
    if (errno != ERANGE) break;
    // On ERANGE the kernel has put the needed byte count in |length|. With 4-byte ids, a peer of
    // 100 groups fails at 256 bytes, gets 400 back, is retried with 101 entries and ends trimmed
    // to 100.
    groups.resize(length / sizeof(gid_t) + 1);
  }
  groups.clear();
  return false;
}
