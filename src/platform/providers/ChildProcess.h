// ChildProcess: starts a program as a child of its own, with a pidfd.
//
// The child is made with clone(CLONE_VM | CLONE_VFORK | CLONE_PIDFD), the
// way posix_spawn makes its children, but with two things posix_spawn cannot
// give: the pidfd comes with the child (no window in which the pid could be
// reaped and reused before pidfd_open), and the child's descriptor limit is
// set before it runs a single instruction of the program. Between clone and
// exec the child only makes raw system calls (async-signal-safe): every
// signal back to its default disposition, the cgroup it is to join, standard input, output and
// error from the given descriptors, every other descriptor closed, a process group of its own, the
// descriptor limit, an empty signal mask, execve.
//
// The object owns the pidfd; the caller reaps the child (Reap) or the child
// stays a zombie until this process ends. Not thread-safe: one owner.
#ifndef TQPLATFORM_PROVIDERS_CHILDPROCESS_H
#define TQPLATFORM_PROVIDERS_CHILDPROCESS_H

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/base/TqFd.h"

struct ChildSpec {
  std::string program;                   // absolute path, run as it is (no PATH search)
  std::vector<std::string> arguments;    // argv, argv[0] included
  std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
  int input = -1;                        // becomes standard input
  int output = -1;                       // becomes standard output
  int error = -1;                        // becomes standard error
  bool ownGroup = true;                  // a new process group led by the child
  bool setFileLimit = false;             // start with |fileLimit| as RLIMIT_NOFILE
  rlimit fileLimit{};
  // Of a ProcessTree (ProcessTree.h): the child first joins the cgroup
  // whose cgroup.procs this is open on (-1: none), and becomes a child
  // subreaper when |subreaper| says so.
  int joinCgroup = -1;
  bool subreaper = false;
};

// How a child ended, as far as this process could learn it.
struct ChildEnd {
  bool known = false;   // false: no status could be had (errno in |error|)
  bool exited = false;  // true: exited with |code|; false: killed by signal |code|
  int code = 0;
  int error = 0;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&&) = default;
  ChildProcess& operator=(ChildProcess&&) = default;

  // Starts |plan|. 0 on success, else the errno of the step that failed
  // (clone, or in the child the set-up or execve; such a child is reaped).
  static int Start(const ChildSpec& plan, ChildProcess& child);

  pid_t pid() const { return pid_; }
  // Readable once the child has ended.
  int pidfd() const { return pidfd_.get(); }
  // Waits for the child to end and reaps it. Once only.
  ChildEnd Reap();

 private:
  pid_t pid_ = -1;
  TqFd pidfd_;
};

#endif  // TQPLATFORM_PROVIDERS_CHILDPROCESS_H
