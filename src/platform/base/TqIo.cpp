/*
 * Calls write() until all bytes are out, going on after a partial write from where it stopped.
 */
#include "platform/base/TqIo.h"

#include <unistd.h>

#include <cerrno>

int TqWriteAll(int fd, std::string_view data, size_t* written) {
  size_t done = 0;
  int error = 0;
  while (done < data.size()) {
    const ssize_t put = ::write(fd, data.data() + done, data.size() - done);
    if (put < 0) {
      // Interrupted before any byte went out: the same range is tried again.
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    done += static_cast<size_t>(put);
  }
  if (written != nullptr) *written = done;
  return error;
}
