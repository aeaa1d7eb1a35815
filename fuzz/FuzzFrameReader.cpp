// Reading frames from any byte stream: never a crash, never more than the
// stream holds, and every frame within the limits.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/sessions/TqFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;  // more than a socket buffer would need a writer thread
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  if (size > 0 && write(pair[1], data, size) != static_cast<ssize_t>(size)) __builtin_trap();
  close(pair[1]);
  TqFrameReader reader;
  std::string payload;
  size_t total = 0;
  while (!reader.Read(pair[0], payload).IsError()) {
    if (payload.empty() || payload.size() > kMaxFrameBytes) __builtin_trap();
    total += kFrameHeaderBytes + payload.size();
    if (total > size) __builtin_trap();
  }
  close(pair[0]);
  return 0;
}
