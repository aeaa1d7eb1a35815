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
  if (epoll_ && wake_) {
    epoll_event event{EPOLLIN, {}};
    event.data.u64 = kWakeKey;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event);
  }
}

TqProcessWatch::~TqProcessWatch() = default;

TqProcessState TqProcessWatch::Check(uint64_t key, uint32_t pid, uint64_t startTime) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(key);
  if (found != entries_.end()) {
    if (found->second.pid == pid && found->second.startTime == startTime) {
      return found->second.ended ? TqProcessState::kGone : TqProcessState::kRunning;
    }
    if (found->second.pidfd) {
      epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, found->second.pidfd.get(), nullptr);
    }
    entries_.erase(found);
  }
  return Look(key, pid, startTime);
}

bool TqProcessWatch::Watch(uint64_t key, uint32_t pid, uint64_t startTime) {
  if (pid == 0 || !epoll_) return false;
  TqFd pidfd(PidfdOpen(pid));
  if (!pidfd) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.count(key) != 0) return true;
  epoll_event event{EPOLLIN, {}};
  event.data.u64 = key;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pidfd.get(), &event) != 0) return false;
  entries_.emplace(key, Entry{pid, startTime, std::move(pidfd), false});
  return true;
}

size_t TqProcessWatch::Watched() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

TqProcessState TqProcessWatch::Look(uint64_t key, uint32_t pid, uint64_t startTime) {
  if (pid == 0) return TqProcessState::kGone;
  TqFd pidfd(PidfdOpen(pid));
  if (!pidfd) {
    if (errno == ESRCH) return TqProcessState::kGone;
    return Lookup(pid, startTime);  // no pidfd to be had: /proc alone
  }
  // The pidfd was opened before this look: if the process we look at now
  // is the one we want, the pidfd is its own (a pid is reused only after
  // its process ended, and ours runs).
  const TqProcessState state = Lookup(pid, startTime);
  if (state != TqProcessState::kRunning || !epoll_) return state;
  epoll_event event{EPOLLIN, {}};
  event.data.u64 = key;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pidfd.get(), &event) != 0) return state;
  entries_.emplace(key, Entry{pid, startTime, std::move(pidfd), false});
  return state;
}

void TqProcessWatch::Forget(uint64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return;
  if (found->second.pidfd && epoll_) {
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, found->second.pidfd.get(), nullptr);
  }
  entries_.erase(found);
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
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < ready; ++i) {
    const uint64_t key = events[i].data.u64;
    if (key == kWakeKey) {
      uint64_t count = 0;
      (void)!read(wake_.get(), &count, sizeof count);
      continue;
    }
    auto found = entries_.find(key);
    if (found == entries_.end() || found->second.ended) continue;
    // The pidfd turned readable: the process ended. It is no longer
    // needed, and leaving it in the set would wake every wait.
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, found->second.pidfd.get(), nullptr);
    found->second.pidfd.reset();
    found->second.ended = true;
    ended.push_back(key);
  }
}

void TqProcessWatch::Wake() {
  const uint64_t one = 1;
  if (wake_) (void)!write(wake_.get(), &one, sizeof one);
}
