#include "platform/base/TqProcessWatch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The key of the wake-up descriptor; owners' keys are never 0.
constexpr uint64_t kWakeKey = 0;

int PidfdOpen(uint32_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  (void)pid;
  // Not EMFILE, so OpenPidfd gives up no lingering pidfds for it and Look falls back to /proc.
  errno = ENOSYS;
  return -1;
#endif
}

// The state of |pid| from /proc alone, its start time compared.
TqProcessState Lookup(uint32_t pid, uint64_t startTime) {
  uint64_t started = 0;
  const TqProcessState state = TqLookupProcess(pid, nullptr, &started);
  if (state != TqProcessState::kRunning) return state;
  return startTime == 0 || started == startTime ? TqProcessState::kRunning : TqProcessState::kGone;
}

}  // namespace

TqProcessWatch::TqProcessWatch()
    : epoll_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  for (size_t i = 0; i < kParts; ++i) parts_[i].index = i;
  if (epoll_ && wake_) {
    epoll_event event{EPOLLIN, {}};
    event.data.u64 = kWakeKey;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event);
  }
}

TqProcessWatch::~TqProcessWatch() = default;

TqProcessState TqProcessWatch::Check(uint64_t key, uint32_t pid, uint64_t startTime) {
  Part& part = PartOf(pid);
  std::lock_guard<std::mutex> lock(part.mutex);
  const Process process{pid, startTime};
  auto known = part.keys.find(key);
  if (known != part.keys.end()) {
    if (known->second == process) {
      return part.processes.at(process).ended ? TqProcessState::kGone : TqProcessState::kRunning;
    }
    ForgetLocked(part, key);
  }
  // Another key may watch the same process already.
  auto watched = part.processes.find(process);
  if (watched != part.processes.end()) {
    NameLocked(part, watched, key);
    return watched->second.ended ? TqProcessState::kGone : TqProcessState::kRunning;
  }
  return Look(part, key, pid, startTime);
}

bool TqProcessWatch::Watch(uint64_t key, uint32_t pid, uint64_t startTime) {
  if (pid == 0 || !epoll_) return false;
  Part& part = PartOf(pid);
  const Process process{pid, startTime};
  {
    std::lock_guard<std::mutex> lock(part.mutex);
    if (part.keys.count(key) != 0) return true;
    auto watched = part.processes.find(process);
    if (watched != part.processes.end()) {
      NameLocked(part, watched, key);
      return true;
    }
  }
  TqFd pidfd = OpenPidfd(pid, nullptr);
  if (!pidfd) return false;
  // The caller knew the process to run a moment ago; it may have ended
  // since and its pid gone to another process, whose pidfd this would be.
  // Opened before the look, the pidfd is the process's own when the look
  // finds it still there. A look that fails (no descriptor left) leaves the
  // caller's word.
  if (startTime != 0 && Lookup(pid, startTime) == TqProcessState::kGone) return false;
  std::lock_guard<std::mutex> lock(part.mutex);
  return Add(part, key, process, std::move(pidfd));
}

TqFd TqProcessWatch::OpenPidfd(uint32_t pid, Part* held) {
  TqFd pidfd(PidfdOpen(pid));
  if (pidfd || (errno != EMFILE && errno != ENFILE)) return pidfd;
  // Out of descriptors: the lingering ones of every part go. A part whose
  // lock another thread holds is passed over rather than waited for (that
  // thread may be waiting for the caller's).
  size_t given = 0;
  for (Part& part : parts_) {
    if (&part == held) {
      given += part.lingeringCount;
      TrimLingeringLocked(part, true);
      continue;
    }
    std::unique_lock<std::mutex> lock(part.mutex, std::defer_lock);
    if (held == nullptr) {
      lock.lock();
    } else if (!lock.try_lock()) {
      continue;
    }
    given += part.lingeringCount;
    TrimLingeringLocked(part, true);
  }
  if (given == 0) {
    errno = EMFILE;
    return pidfd;
  }
  return TqFd(PidfdOpen(pid));
}

bool TqProcessWatch::Add(Part& part, uint64_t key, const Process& process, TqFd pidfd) {
  auto watched = part.processes.find(process);
  if (watched == part.processes.end()) {
    const uint64_t number = part.nextNumber++ * kParts + part.index;
    epoll_event event{EPOLLIN, {}};
    event.data.u64 = number;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pidfd.get(), &event) != 0) return false;
    Entry entry;
    entry.pidfd = std::move(pidfd);
    entry.number = number;
    watched = part.processes.emplace(process, std::move(entry)).first;
    part.byNumber.emplace(number, process);
  }
  NameLocked(part, watched, key);
  return true;
}

void TqProcessWatch::NameLocked(Part& part, Processes::iterator watched, uint64_t key) {
  Entry& entry = watched->second;
  entry.keys.push_back(key);
  part.keys.emplace(key, watched->first);
  if (entry.lingering) {
    entry.lingering = false;
    --part.lingeringCount;
  }
}

size_t TqProcessWatch::Watched() {
  size_t count = 0;
  for (Part& part : parts_) {
    std::lock_guard<std::mutex> lock(part.mutex);
    for (const auto& entry : part.processes) count += entry.second.keys.empty() ? 0 : 1;
  }
  return count;
}

TqProcessState TqProcessWatch::Look(Part& part, uint64_t key, uint32_t pid, uint64_t startTime) {
  if (pid == 0) return TqProcessState::kGone;
  TqFd pidfd = OpenPidfd(pid, &part);
  if (!pidfd) {
    if (errno == ESRCH) return TqProcessState::kGone;
    return Lookup(pid, startTime);  // no pidfd to be had: /proc alone
  }
  // The pidfd was opened before this look: if the process we look at now
  // is the one we want, the pidfd is its own (a pid is reused only after
  // its process ended, and ours runs).
  const TqProcessState state = Lookup(pid, startTime);
  if (state != TqProcessState::kRunning || !epoll_) return state;
  Add(part, key, Process{pid, startTime}, std::move(pidfd));
  return state;
}

void TqProcessWatch::Forget(uint64_t key, uint32_t pid) {
  Part& part = PartOf(pid);
  std::lock_guard<std::mutex> lock(part.mutex);
  ForgetLocked(part, key);
}

void TqProcessWatch::ForgetLocked(Part& part, uint64_t key) {
  auto known = part.keys.find(key);
  if (known == part.keys.end()) return;
  auto watched = part.processes.find(known->second);
  part.keys.erase(known);
  if (watched == part.processes.end()) return;
  auto& keys = watched->second.keys;
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (*it == key) {
      keys.erase(it);
      break;
    }
  }
  if (!keys.empty()) return;
  // No key names the process any more. While it runs its pidfd lingers, for
  // the next time it is watched.
  Entry& entry = watched->second;
  if (entry.pidfd && !entry.ended) {
    entry.lingering = true;
    ++part.lingeringCount;
    if (!entry.queued) {
      entry.queued = true;
      part.lingering.push_back(watched->first);
    }
    TrimLingeringLocked(part, false);
    return;
  }
  DropLocked(part, watched);
}

void TqProcessWatch::DropLocked(Part& part, Processes::iterator watched) {
  if (watched->second.pidfd) {
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, watched->second.pidfd.get(), nullptr);
  }
  if (watched->second.lingering) --part.lingeringCount;
  part.byNumber.erase(watched->second.number);
  part.processes.erase(watched);
}

void TqProcessWatch::TrimLingeringLocked(Part& part, bool all) {
  while (!part.lingering.empty() && (all || part.lingeringCount > kMaxLingeringPerPart)) {
    const Process process = part.lingering.front();
    part.lingering.pop_front();
    // A process named again since, or dropped already, is not lingering.
    auto watched = part.processes.find(process);
    if (watched == part.processes.end()) continue;
    watched->second.queued = false;
    if (watched->second.lingering) DropLocked(part, watched);
  }
}

size_t TqProcessWatch::Lingering() {
  size_t count = 0;
  for (Part& part : parts_) {
    std::lock_guard<std::mutex> lock(part.mutex);
    count += part.lingeringCount;
  }
  return count;
}

void TqProcessWatch::Wait(int timeoutMs, std::vector<uint64_t>& ended) {
  if (!epoll_) {
    if (timeoutMs > 0) usleep(static_cast<useconds_t>(timeoutMs) * 1000);
    return;
  }
  epoll_event events[256];
  int ready;
  do {
    ready = epoll_wait(epoll_.get(), events, 256, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  for (int i = 0; i < ready; ++i) {
    const uint64_t number = events[i].data.u64;
    if (number == kWakeKey) {
      uint64_t count = 0;
      (void)!read(wake_.get(), &count, sizeof count);
      continue;
    }
    Part& part = parts_[number % kParts];
    std::lock_guard<std::mutex> lock(part.mutex);
    auto byNumber = part.byNumber.find(number);
    if (byNumber == part.byNumber.end()) continue;
    auto watched = part.processes.find(byNumber->second);
    if (watched == part.processes.end() || watched->second.ended) continue;
    // The pidfd turned readable: the process ended. It is no longer
    // needed, and leaving it in the set would wake every wait.
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, watched->second.pidfd.get(), nullptr);
    watched->second.pidfd.reset();
    watched->second.ended = true;
    ended.insert(ended.end(), watched->second.keys.begin(), watched->second.keys.end());
    if (watched->second.keys.empty()) DropLocked(part, watched);  // it only lingered
  }
}

// Needs no lock, and a call made while nobody waits is not lost: the counter stays up until the
// next Wait reads it.
void TqProcessWatch::Wake() {
  const uint64_t one = 1;
  if (wake_) (void)!write(wake_.get(), &one, sizeof one);
}
