/*
 * Speaks the systemd protocols directly through environment variables and sockets. SystemdListenFd
 * claims and checks the socket passed at activation; SystemdNotify sends one datagram per call and
 * keeps no state between calls. SystemdListenFd changes the environment, so it has a result to
 * give only on its first call.
 */
#include "platform/host/Systemd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/base/TqFd.h"
#include "platform/base/TqNumber.h"

namespace {

constexpr int kListenFdsStart = 3;
constexpr int kNotifySendSeconds = 2;

}  // namespace

int SystemdListenFd(std::string& why) {
  const char* pidText = std::getenv("LISTEN_PID");
  const char* fdsText = std::getenv("LISTEN_FDS");
  pid_t pid = 0;
  int count = 0;
  // The variables can be inherited from a parent they were meant for. With LISTEN_PID=812 in
  // process 900 they are ignored.
  const bool ours = pidText != nullptr && fdsText != nullptr && TqParseNumber(pidText, pid) &&
                    pid == getpid() && TqParseNumber(fdsText, count);
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  // |why| stays untouched here, which lets the caller tell "nothing was passed" from a refused
  // socket; both return -1.
  if (!ours || count == 0) return -1;
  if (count != 1) {
    why = "systemd passed " + std::to_string(count) + " sockets; the host takes exactly one";
    return -1;
  }
  const int fd = kListenFdsStart;
  int type = 0;
  int listening = 0;
  sockaddr_un address{};
  socklen_t length = sizeof type;
  socklen_t addressLength = sizeof address;
  // getsockopt reads and overwrites length, so it is set again before the second call.
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM ||
      (length = sizeof listening, getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length)) !=
          0 ||
      listening == 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0 ||
      address.sun_family != AF_UNIX) {
    why = "the socket systemd passed is not a listening Unix stream socket";
    return -1;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // O_NONBLOCK is added to the flags already set; accept then returns at once when no connection
  // is pending.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

bool SystemdNotify(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@') || path[1] == '\0') return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(path);
  // sun_path holds 108 bytes on Linux: a path of 107 fits with its terminating zero, one of 108 is
  // refused.
  if (length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // an abstract address
  TqFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // A manager whose queue stays full (one that stopped reading) would keep
  // the sender waiting for ever, and the host's main thread with it, deaf
  // to SIGTERM: wait a little, then drop the notification.
  const timeval patience{kNotifySendSeconds, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  // The length stops at the last path byte. In an abstract address trailing zeros would count as
  // part of the name; "@sd" gives 2 + 3 = 5 on Linux.
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  return sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                reinterpret_cast<const sockaddr*>(&address),
                size) == static_cast<ssize_t>(state.size());
}
