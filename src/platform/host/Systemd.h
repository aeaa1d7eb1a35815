// The two things the host needs from systemd, spoken without libsystemd:
// the listening socket of socket activation and readiness notification.
#ifndef TQPLATFORM_HOST_SYSTEMD_H
#define TQPLATFORM_HOST_SYSTEMD_H

#include <string>

// The listening socket systemd passed this process (LISTEN_PID names it,
// LISTEN_FDS is 1, the descriptor is 3 and a listening Unix stream socket),
// or -1. The variables are removed from the environment either way, so
// children never take them for theirs. |why| says what was wrong with a
// passed descriptor that is refused.
int SystemdListenFd(std::string& why);

// Sends |state| ("READY=1", "STOPPING=1", "STATUS=...") to the manager in
// $NOTIFY_SOCKET; nothing when it is not set. False when it could not be
// sent, also when the manager did not take it within 2 s.
bool SystemdNotify(const std::string& state);

#endif  // TQPLATFORM_HOST_SYSTEMD_H
