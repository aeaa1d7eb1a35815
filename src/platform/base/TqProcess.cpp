#include "platform/base/TqProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/base/TqNumber.h"

namespace {

// /proc, opened on first success and kept: lookups are relative to it. A
// failed open is not remembered, so a descriptor shortage passes.
int ProcFd() {
  static std::atomic<int> kept{-1};
  int fd = kept.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int none = -1;
  if (!kept.compare_exchange_strong(none, fd, std::memory_order_acq_rel)) {
    close(fd);
    fd = none;
  }
  return fd;
}

// Whether an errno of open/read of /proc/PID/... means the process is not
// there (as opposed to: we could not look).
bool MeansGone(int error) { return error == ENOENT || error == ESRCH; }

TqProcessState ReadStat(const char* process, std::string* name, uint64_t* startTime) {
  const int proc = ProcFd();
  if (proc < 0) return TqProcessState::kUnknown;
  char path[32];
  std::snprintf(path, sizeof path, "%s/stat", process);
  const int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return MeansGone(errno) ? TqProcessState::kGone : TqProcessState::kUnknown;
  // "pid (comm) S ppid ...": comm may hold blanks and parentheses, so it
  // ends at the last ')'. 1 KiB reaches well past field 22.
  char buffer[1024];
  ssize_t got;
  do {
    got = read(fd, buffer, sizeof buffer - 1);
  } while (got < 0 && errno == EINTR);
  const int readErrno = errno;
  close(fd);
  if (got < 0) return MeansGone(readErrno) ? TqProcessState::kGone : TqProcessState::kUnknown;
  if (got == 0) return TqProcessState::kGone;
  buffer[got] = '\0';
  const char* open = std::strchr(buffer, '(');
  const char* close = std::strrchr(buffer, ')');
  if (open == nullptr || close == nullptr || close < open || close[1] != ' ' || close[2] == '\0') {
    return TqProcessState::kUnknown;
  }
  const char state = close[2];
  if (state == 'Z' || state == 'X' || state == 'x') return TqProcessState::kGone;
  if (startTime != nullptr) {
    // Fields after the name: 3 is the state, 22 the start time.
    const char* field = close + 2;
    for (int number = 3; number < 22 && field != nullptr; ++number) {
      field = std::strchr(field, ' ');
      if (field != nullptr) ++field;
    }
    if (field == nullptr) return TqProcessState::kUnknown;
    const char* end = std::strchr(field, ' ');
    const std::string_view text(
        field, end != nullptr ? static_cast<size_t>(end - field) : std::strlen(field));
    if (!TqParseNumber(text, *startTime)) return TqProcessState::kUnknown;
  }
  if (name != nullptr) name->assign(open + 1, close);
  return TqProcessState::kRunning;
}

// Valid process ids are 1 .. 2^22 on Linux; anything longer is not one.
bool IsPidText(const std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return text != "0" && text[0] != '0';
}

}  // namespace

TqProcessState TqLookupProcess(uint32_t pid, std::string* name, uint64_t* startTime) {
  if (pid == 0) return TqProcessState::kGone;
  char text[16];
  std::snprintf(text, sizeof text, "%u", pid);
  return ReadStat(text, name, startTime);
}

bool GetProcessName(const std::string& process, std::string& name) {
  if (process != "self" && !IsPidText(process)) return false;
  return ReadStat(process.c_str(), &name, nullptr) == TqProcessState::kRunning;
}
