#include "platform/base/TqProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/base/TqFd.h"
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
  // Fields after the name, numbered as in proc(5): 3 is the state, 20 the
  // number of threads, 22 the start time.
  const char* fields = close + 2;
  auto field = [fields](int wanted, uint64_t& value) {
    const char* at = fields;
    for (int number = 3; number < wanted && at != nullptr; ++number) {
      at = std::strchr(at, ' ');
      if (at != nullptr) ++at;
    }
    if (at == nullptr) return false;
    const char* end = std::strchr(at, ' ');
    const std::string_view text(at,
                                end != nullptr ? static_cast<size_t>(end - at) : std::strlen(at));
    return TqParseNumber(text, value);
  };
  const char state = fields[0];
  if (state == 'X' || state == 'x') return TqProcessState::kGone;
  if (state == 'Z') {
    // The thread-group leader shows as a zombie as soon as the main thread
    // ended, while the process's other threads may go on running: only a
    // zombie left alone in its group has ended.
    uint64_t threads = 0;
    if (!field(20, threads)) return TqProcessState::kUnknown;
    if (threads <= 1) return TqProcessState::kGone;
  }
  if (startTime != nullptr && !field(22, *startTime)) return TqProcessState::kUnknown;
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

std::string TqBootId() {
  TqFd file(open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
  if (!file) return std::string();
  char text[64];
  ssize_t got;
  do {
    got = read(file.get(), text, sizeof text);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::string();
  std::string id(text, static_cast<size_t>(got));
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}
