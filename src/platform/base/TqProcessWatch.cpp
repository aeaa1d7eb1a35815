#include "platform/base/TqProcessWatch.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/base/TqProcess.h"

namespace {

int PidfdOpen(uint32_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

TqProcessWatch::~TqProcessWatch() {
  for (auto& entry : entries_) {
    if (entry.second.fd >= 0) close(entry.second.fd);
  }
}

void TqProcessWatch::Refresh() {
  polls_.clear();
  pollPids_.clear();
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    if (!entry->second.asked) {
      if (entry->second.fd >= 0) close(entry->second.fd);
      entry = entries_.erase(entry);
      continue;
    }
    entry->second.asked = false;
    if (!entry->second.ended) {
      polls_.push_back(pollfd{entry->second.fd, POLLIN, 0});
      pollPids_.push_back(entry->first);
    }
    ++entry;
  }
  if (polls_.empty()) return;
  int ready;
  do {
    ready = poll(polls_.data(), polls_.size(), 0);
  } while (ready < 0 && errno == EINTR);
  for (size_t i = 0; i < polls_.size(); ++i) {
    // Ended, or (should poll fail) not known: look again in /proc.
    if (ready < 0 || polls_[i].revents != 0) entries_[pollPids_[i]].ended = true;
  }
}

bool TqProcessWatch::IsRunning(uint32_t pid) {
  auto found = entries_.find(pid);
  if (found != entries_.end() && !found->second.ended) {
    found->second.asked = true;
    return true;
  }
  std::string name;
  const bool running = GetProcessName(std::to_string(pid), name);
  if (!running) {
    if (found != entries_.end()) found->second.asked = true;  // stays ended
    return false;
  }
  // A process runs with this id (perhaps a new one): watch it.
  const int fd = PidfdOpen(pid);
  if (found != entries_.end()) {
    if (found->second.fd >= 0) close(found->second.fd);
    if (fd < 0) {
      entries_.erase(found);
      return true;
    }
    found->second = Entry{fd, false, true};
  } else if (fd >= 0) {
    entries_.emplace(pid, Entry{fd, false, true});
  }
  return true;
}
