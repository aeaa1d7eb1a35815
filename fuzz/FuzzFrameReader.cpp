// Reading frames from any byte stream: never a crash, never more than the
// stream holds, every frame within the limits, and the room for large
// frames, taken from a shared memory smaller than the largest frame, never
// more than it and all given back.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/sessions/TqFrame.h"
#include "platform/sessions/TqFrameMemory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;  // more than a socket buffer would need a writer thread
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  if (size > 0 && write(pair[1], data, size) != static_cast<ssize_t>(size)) __builtin_trap();
  close(pair[1]);
  auto memory = std::make_shared<TqFrameMemory>(1u << 20);
  {
    TqFrameReader reader;
    reader.SetMemory(memory, 1000, 1u << 20);
    std::string payload;
    size_t total = 0;
    while (!reader.Read(pair[0], payload).IsError()) {
      if (payload.empty() || payload.size() > kMaxFrameBytes) __builtin_trap();
      total += kFrameHeaderBytes + payload.size();
      if (total > size) __builtin_trap();
      if (memory->Held() > memory->Limit()) __builtin_trap();
    }
  }
  if (memory->Held() != 0) __builtin_trap();
  close(pair[0]);
  return 0;
}
