#include "platform/base/TqProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Valid process ids are 1 .. 2^22 on Linux; anything longer is not one.
bool IsPidText(const std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return text != "0" && text[0] != '0';
}

int ProcFd() {
  // Opened once and kept: lookups are relative to it.
  static const int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

}  // namespace

bool GetProcessName(const std::string& process, std::string& name) {
  if (process != "self" && !IsPidText(process)) return false;
  const int proc = ProcFd();
  if (proc < 0) return false;
  const std::string path = process + "/stat";
  const int fd = openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // "pid (comm) S ...": comm may hold blanks and parentheses, so it ends at
  // the last ')'. 512 bytes reach well past the state field.
  char buffer[512];
  ssize_t got;
  do {
    got = read(fd, buffer, sizeof buffer - 1);
  } while (got < 0 && errno == EINTR);
  close(fd);
  if (got <= 0) return false;
  buffer[got] = '\0';
  const char* open = std::strchr(buffer, '(');
  const char* close = std::strrchr(buffer, ')');
  if (open == nullptr || close == nullptr || close < open || close[1] != ' ') return false;
  const char state = close[2];
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  name.assign(open + 1, close);
  return true;
}
