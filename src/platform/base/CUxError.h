// CUxError: the platform's error value.
//
// A 32-bit code (0 success, negative error) plus optional details (errno
// number, message, code location). Details are immutable and shared by
// copies, so passing errors around by value is cheap. Thread-safe to copy.
#ifndef TQPLATFORM_CUXERROR_H
#define TQPLATFORM_CUXERROR_H

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/TqExport.h"

// Where an error was raised: source file, function text and line.
struct TQ_EXPORT FXCodeLocation {
  FXCodeLocation(const char* file, const char* function, int line)
      : file(file), function(function), line(line) {}
  const char* file;
  const char* function;
  int line;
};

#define FX_CODE_LOCATION FXCodeLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__)

class TQ_EXPORT CUxError {
 public:
  // A success value (code 0).
  CUxError() = default;
  static CUxError Success() { return CUxError(); }

  // An error with the given negative code and details. A non-negative code
  // makes a success value whatever the details say.
  CUxError(int32_t code, int errnoValue, std::string message, const FXCodeLocation* where);

  int32_t Code() const { return code_; }
  bool IsError() const { return code_ < 0; }
  // The errno number the error was built from, 0 when none.
  int ErrNo() const;
  // The message text alone ("" when none).
  const std::string& Message() const;
  // One line for logs: message, errno text and where it was raised.
  std::string AsString() const;
  // What went wrong, for people: the message and the errno text, without
  // the code or where in the source it was raised (the debug log keeps
  // those). The errno text is left out where it adds nothing to the
  // message: for EINVAL and EPERM, which the platform's own faults of
  // content and refusals carry. "" for a success.
  std::string Reason() const;

 private:
  struct Details;
  int32_t code_ = 0;
  std::shared_ptr<const Details> details_;
};

class TQ_EXPORT FXErrorUtil {
 public:
  // Builds an error from an errno number. Positive numbers give the code
  // -errno; any other number gives -1. |format| may be null.
  static CUxError ErrorErrNo(const FXCodeLocation& where, int errnoValue,
                             const char* format = nullptr, ...)
      __attribute__((format(printf, 3, 4)));
};

#endif  // TQPLATFORM_CUXERROR_H
