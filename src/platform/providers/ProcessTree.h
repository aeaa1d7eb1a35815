// ProcessTree: keeps the processes a child program starts from outliving it.
//
// Two ways, chosen when the tree is prepared:
//
// - A cgroup of its own (cgroup v2), made below the folder CgroupParent()
//   names: the child joins it before it runs the program, so every process
//   it starts is in it, whatever sessions or process groups they make.
//   KillAll kills the cgroup (cgroup.kill, or each process in turn on older
//   kernels), waits until it is empty and removes it. The host makes such
//   cgroups only where it may: in its own cgroup when that is delegated to
//   it (systemd's Delegate=yes marks it with the trusted.delegate or
//   user.delegate attribute).
// - Otherwise the host becomes a child subreaper (PR_SET_CHILD_SUBREAPER),
//   and so does the child: while the child runs, what it leaves behind is
//   re-parented to the child; once it ends, to the host. KillAll then kills
//   and reaps every process the host was handed so (in a process group
//   other than the host's own; the host's own children stay its threads'),
//   round after round until none is left. A process the child left that
//   another ended child had handed over meanwhile goes the same way: it
//   too belongs to a program that ended.
//
// A tree serves one child: Prepare, start the child with JoinFd() and
// Subreaper() in its ChildSpec, then KillAll once the child ended or must
// end. Not thread-safe (one owner); different trees work in parallel.
#ifndef TQPLATFORM_PROVIDERS_PROCESSTREE_H
#define TQPLATFORM_PROVIDERS_PROCESSTREE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/TqFd.h"

class ProcessTree {
 public:
  ProcessTree() = default;
  ~ProcessTree();  // KillAll when it was not called
  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  // Where children get cgroups of their own: the host's own cgroup when it
  // is delegated to it and writable, else empty (found once per process).
  static std::string CgroupParent();
  // Makes CgroupParent() give |parent| from now on (empty: none, so the
  // subreaper is used); for tests.
  static void UseCgroupParent(const std::string& parent);

  // Makes the child's cgroup, or makes this process a subreaper when there
  // is no cgroup to be had. False only when neither works (|why| says why).
  bool Prepare(std::string& why);
  // cgroup.procs of the child's cgroup, for the child to join it (it
  // writes "0"), or -1 on the subreaper's way.
  int JoinFd() const { return procs_.get(); }
  bool Subreaper() const { return subreaper_; }
  // The cgroup made, or empty.
  const std::string& Cgroup() const { return folder_; }
  // Kills every process of the tree that is left (the child's own process
  // group is the caller's) and waits, a few seconds at most, until none is.
  // How many it killed.
  size_t KillAll();

 private:
  size_t KillCgroup();
  size_t KillAdopted();

  std::string folder_;
  TqFd procs_;
  bool subreaper_ = false;
  uint64_t adoptedAfter_ = 0;  // boot ticks: what started before is no orphan of the child
  bool done_ = true;
};

#endif  // TQPLATFORM_PROVIDERS_PROCESSTREE_H
