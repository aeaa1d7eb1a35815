// TqProcessWatch: knows, for many processes at once, whether each still
// runs, and wakes its owner the moment one ends.
//
// A process is named by its pid and its start time (/proc/PID/stat field
// 22; 0 when not known, which makes the pid alone count); keys that name
// the same process share one pidfd. Check() tells
// whether the process a key stands for runs: the first time it looks in
// /proc and, when the process runs, keeps a pidfd for it in an epoll set;
// after that a process that runs costs no system call. A pid now held by
// another process (its start time differs) counts as gone. A failure to
// look (no descriptor left, no memory) is kUnknown, never kGone, and is
// asked again next time. Wait() sleeps until a watched process ends, Wake()
// is called, or the time-out passes, and reports the keys that ended.
// Without pidfds (old kernels, the descriptor limit reached) processes are
// looked up in /proc at every Check(). A process no key names any more
// keeps its pidfd for a while (at most kMaxLingering in all, the last ones
// of each part of the pids in equal shares, until it ends or descriptors
// run short): a job that takes its records back and registers anew costs
// no new pidfd.
//
// Keys are the owner's (record ids), never 0; a key names one pid for its
// life. Thread-safe. What the watch knows is split by pid into parts, each
// with its own lock, so that threads registering different processes do
// not wait for each other; Wait sleeps without holding any of them.
#ifndef TQPLATFORM_TQPROCESSWATCH_H
#define TQPLATFORM_TQPROCESSWATCH_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/TqExport.h"
#include "platform/base/TqFd.h"
#include "platform/base/TqProcess.h"

class TQ_EXPORT TqProcessWatch {
 public:
  TqProcessWatch();
  ~TqProcessWatch();
  TqProcessWatch(const TqProcessWatch&) = delete;
  TqProcessWatch& operator=(const TqProcessWatch&) = delete;

  // Whether the process |pid| that started at |startTime| runs.
  TqProcessState Check(uint64_t key, uint32_t pid, uint64_t startTime);
  // Starts watching a process the caller knows to have run a moment ago
  // (it just spoke on a connection whose peer it is): later Checks cost
  // nothing until it ends. Its start time is looked up once, after the
  // pidfd is had, so that a pid taken by another process meanwhile is not
  // watched in its stead. False when no pidfd could be had or the pid is
  // another process's now; Check then looks as usual.
  bool Watch(uint64_t key, uint32_t pid, uint64_t startTime);
  // Stops watching |key|, which names |pid| (its record is gone).
  void Forget(uint64_t key, uint32_t pid);
  // Processes that linger at most, in all.
  static constexpr size_t kMaxLingering = 128;
  // Waits up to |timeoutMs| (0: just look) and appends the keys whose
  // process ended since the last Wait to |ended|. Returns early on Wake().
  void Wait(int timeoutMs, std::vector<uint64_t>& ended);
  void Wake();

  // Processes some key names, and those that only linger.
  size_t Watched();
  size_t Lingering();

 private:
  using Process = std::pair<uint32_t, uint64_t>;  // pid, start time
  struct Entry {
    TqFd pidfd;
    uint64_t number = 0;  // its epoll data
    bool ended = false;
    bool lingering = false;      // no key names it, its pidfd is kept
    bool queued = false;         // it is in its part's lingering queue
    std::vector<uint64_t> keys;  // the owner's keys that name this process
  };
  struct ProcessHash {
    size_t operator()(const Process& process) const {
      return std::hash<uint64_t>()((uint64_t{process.first} << 40) ^ process.second);
    }
  };
  using Processes = std::unordered_map<Process, Entry, ProcessHash>;

  // The processes of the pids of one residue: what follows is under
  // |mutex|. Epoll data numbers carry their part's index in the low bits.
  static constexpr size_t kParts = 64;
  static constexpr size_t kMaxLingeringPerPart = kMaxLingering / kParts;
  struct Part {
    std::mutex mutex;
    size_t index = 0;
    Processes processes;
    std::unordered_map<uint64_t, Process> keys;
    // Epoll data to process: each watched process has a number of its own.
    std::unordered_map<uint64_t, Process> byNumber;
    // Lingering processes, about oldest first: each entry is queued once,
    // so one named again and forgotten since keeps its place; it may also
    // name processes named again or dropped since. lingeringCount counts
    // the entries that really linger.
    std::deque<Process> lingering;
    size_t lingeringCount = 0;
    uint64_t nextNumber = 1;
  };
  Part& PartOf(uint32_t pid) { return parts_[pid % kParts]; }

  TqProcessState Look(Part& part, uint64_t key, uint32_t pid, uint64_t startTime);
  // Adds |key| to the process's watch, making it with |pidfd| when new.
  // False when it could not be watched.
  bool Add(Part& part, uint64_t key, const Process& process, TqFd pidfd);
  // Names |watched| by |key| too; it lingers no more.
  void NameLocked(Part& part, Processes::iterator watched, uint64_t key);
  void ForgetLocked(Part& part, uint64_t key);
  void DropLocked(Part& part, Processes::iterator watched);
  // Lets lingering pidfds go: the oldest ones beyond the part's share, or
  // all of them (|all|, when descriptors ran out).
  void TrimLingeringLocked(Part& part, bool all);
  // A pidfd for |pid|; out of descriptors, lingering ones are given up
  // first. |held|: the part whose lock the caller holds, or null.
  TqFd OpenPidfd(uint32_t pid, Part* held);

  TqFd epoll_;
  TqFd wake_;
  std::array<Part, kParts> parts_;
};

#endif  // TQPLATFORM_TQPROCESSWATCH_H
