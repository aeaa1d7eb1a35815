// Helpers for the logger's tests: standard error pointed elsewhere.
#ifndef VSCLEANUP_TESTS_PLATFORM_LOGTESTSUPPORT_H
#define VSCLEANUP_TESTS_PLATFORM_LOGTESTSUPPORT_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace vsctest {

// Points the process's standard error at a file of its own (Text() reads
// what was written), at /dev/null, or at nothing (closed) while it lives.
class ScopedStderr {
 public:
  enum Kind { kFile, kDevNull, kClosed };

  explicit ScopedStderr(Kind kind) : saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    if (kind == kClosed) {
      close(STDERR_FILENO);
      return;
    }
    char pattern[] = "/tmp/vsc-stderr-XXXXXX";
    const int fd = kind == kFile ? mkstemp(pattern) : open("/dev/null", O_WRONLY);
    if (kind == kFile) path_ = pattern;
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~ScopedStderr() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    if (!path_.empty()) unlink(path_.c_str());
  }
  ScopedStderr(const ScopedStderr&) = delete;
  ScopedStderr& operator=(const ScopedStderr&) = delete;

  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  int saved_;
  std::string path_;
};

}  // namespace vsctest

#endif  // VSCLEANUP_TESTS_PLATFORM_LOGTESTSUPPORT_H
