#include "platform/base/TqCancel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace {

std::atomic<bool> g_raised{false};
std::mutex g_mutex;  // orders Raise and Lower on the descriptor

int Descriptor() {
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

}  // namespace

void TqCancel::Raise() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_raised.exchange(true)) return;
  const int fd = Descriptor();
  const uint64_t one = 1;
  if (fd >= 0) (void)!write(fd, &one, sizeof one);
}

void TqCancel::Lower() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_raised.exchange(false)) return;
  const int fd = Descriptor();
  uint64_t count = 0;
  if (fd >= 0) (void)!read(fd, &count, sizeof count);
}

bool TqCancel::Raised() { return g_raised.load(); }

int TqCancel::Fd() { return Descriptor(); }
