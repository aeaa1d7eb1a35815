/*
 * Loops over blocking reads and writes until all bytes are moved or a call fails, handing back
 * errno values instead of throwing or logging.
 */
#include "platform/base/TqIo.h"

#include <string.h>
#include <unistd.h>

#include <cerrno>

int TqWriteAll(int fd, std::string_view data, size_t* written) {
  size_t done = 0;
  int error = 0;
  while (done < data.size()) {
    const ssize_t put = ::write(fd, data.data() + done, data.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<size_t>(put);
  }
  if (written != nullptr) *written = done;
  return error;
}

int TqReadAll(int fd, std::string& out, size_t maxBytes) {
  out.clear();
  char buffer[4096];
  int error = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    // Checked before appending, so out never exceeds maxBytes: with a limit of 4096, 4096 bytes
    // pass, and one more gives EFBIG with the first 4096 left in out.
    if (out.size() + static_cast<size_t>(got) > maxBytes) {
      error = EFBIG;
      break;
    }
    out.append(buffer, static_cast<size_t>(got));
  }
  explicit_bzero(buffer, sizeof buffer);
  return error;
}
