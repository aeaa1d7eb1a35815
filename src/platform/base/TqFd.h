// TqFd: owns one file descriptor and closes it on destruction. Move-only.
#ifndef TQPLATFORM_TQFD_H
#define TQPLATFORM_TQFD_H

#include <unistd.h>

#include <utility>

class TqFd {
 public:
  TqFd() = default;
  explicit TqFd(int fd) : fd_(fd) {}
  ~TqFd() { reset(); }
  // The source is left at -1, so its destructor closes nothing and the descriptor keeps one owner.
  TqFd(TqFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TqFd& operator=(TqFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  TqFd(const TqFd&) = delete;
  TqFd& operator=(const TqFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // The caller must now close the descriptor; -1 when none was held.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held before taking over |fd|, which must not be that same one.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

#endif  // TQPLATFORM_TQFD_H
