// TqProcessWatch: answers "does a process with this id run?" for many ids
// at once, cheaply enough for a walk over thousands of registered processes.
//
// It keeps a pidfd for every id it found running. Refresh() polls all of
// them in one system call: a pidfd turns readable when its process has
// ended (zombies included). IsRunning() then needs no system call for a
// process that still runs; for one that ended it looks the id up again in
// /proc (GetProcessName), since the id may now belong to another running
// process, which counts as running. Ids not asked about between two
// Refresh() calls are forgotten. Without pidfds (old kernels, descriptor
// limit reached) every question goes to GetProcessName.
//
// Not thread-safe: the owner serialises its use (the service holds its
// registry lock).
#ifndef TQPLATFORM_TQPROCESSWATCH_H
#define TQPLATFORM_TQPROCESSWATCH_H

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/base/TqExport.h"

class TQ_EXPORT TqProcessWatch {
 public:
  TqProcessWatch() = default;
  ~TqProcessWatch();
  TqProcessWatch(const TqProcessWatch&) = delete;
  TqProcessWatch& operator=(const TqProcessWatch&) = delete;

  // Takes in which watched processes ended since the last Refresh.
  void Refresh();
  // True when a process with |pid| exists and is not a zombie.
  bool IsRunning(uint32_t pid);
  size_t Watched() const { return entries_.size(); }

 private:
  struct Entry {
    int fd;
    bool ended;
    bool asked;
  };

  std::unordered_map<uint32_t, Entry> entries_;
  std::vector<pollfd> polls_;
  std::vector<uint32_t> pollPids_;
};

#endif  // TQPLATFORM_TQPROCESSWATCH_H
