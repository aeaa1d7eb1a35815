// Small blocking I/O helpers shared by the platform: the one write-all
// loop and the one read-all loop (partial transfers and EINTR retried).
#ifndef TQPLATFORM_BASE_TQIO_H
#define TQPLATFORM_BASE_TQIO_H

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/TqExport.h"

// Writes all of |data| to |fd|. Returns 0, or the errno of the write that
// failed (EPIPE included: the caller decides what a gone reader means).
// |written|, when given, receives how many bytes went out before that (a
// full disk may take part of the data first).
TQ_EXPORT int TqWriteAll(int fd, std::string_view data, size_t* written = nullptr);

// Reads |fd| to its end into |out| (replacing it). Returns 0, the errno of
// the read that failed, or EFBIG when the file holds more than |maxBytes|.
// The buffer the bytes pass through is wiped: credentials files are read
// with it.
TQ_EXPORT int TqReadAll(int fd, std::string& out, size_t maxBytes);

#endif  // TQPLATFORM_BASE_TQIO_H
