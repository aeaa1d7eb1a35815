#include "platform/base/CUxError.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "platform/base/TqFormat.h"

struct CUxError::Details {
  int errnoValue = 0;
  std::string message;
  std::string file;
  std::string function;
  int line = 0;
};

CUxError::CUxError(int32_t code, int errnoValue, std::string message, const FXCodeLocation* where)
    : code_(code) {
  auto details = std::make_shared<Details>();
  details->errnoValue = errnoValue;
  details->message = std::move(message);
  // Without a location the file stays empty, and AsString then leaves out the "at" part.
  if (where != nullptr) {
    details->file = where->file != nullptr ? where->file : "";
    details->function = where->function != nullptr ? where->function : "";
    details->line = where->line;
  }
  details_ = std::move(details);
}

int CUxError::ErrNo() const { return details_ ? details_->errnoValue : 0; }

const std::string& CUxError::Message() const {
  // Static because the method returns a reference, which must outlive the call.
  static const std::string kEmpty;
  return details_ ? details_->message : kEmpty;
}

std::string CUxError::AsString() const {
  if (!IsError()) return "Success";
  std::string text = "error " + std::to_string(code_);
  if (!details_) return text;
  if (!details_->message.empty()) text += ": " + details_->message;
  if (details_->errnoValue > 0) {
    char buffer[128];
    text += " (";
    // The returned pointer is used, not the buffer: glibc's strerror_r may answer with a fixed
    // string and leave the buffer untouched.
    text += strerror_r(details_->errnoValue, buffer, sizeof buffer);
    text += ")";
  }
  if (!details_->file.empty()) {
    // Keeps only the file's base name: "src/base/a.cpp" and 12 give " at a.cpp:12".
    const char* base = std::strrchr(details_->file.c_str(), '/');
    text += " at ";
    text += base != nullptr ? base + 1 : details_->file.c_str();
    text += ":" + std::to_string(details_->line);
  }
  return text;
}

std::string CUxError::Reason() const {
  if (!IsError()) return "";
  const std::string& message = Message();
  const int number = ErrNo();
  std::string errnoText;
  if (number > 0) {
    char buffer[128];
    errnoText = strerror_r(number, buffer, sizeof buffer);
  }
  if (message.empty()) return errnoText.empty() ? "error " + std::to_string(code_) : errnoText;
  if (errnoText.empty() || number == EINVAL || number == EPERM) return message;
  return message + " (" + errnoText + ")";
}

CUxError FXErrorUtil::ErrorErrNo(const FXCodeLocation& where, int errnoValue, const char* format,
                                 ...) {
  std::string message;
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    message = TqVFormat(format, args);
    va_end(args);
  }
  // ENOENT (2) gives -2, while 0 or a negative number gives -1, so the result is an error in each
  // case.
  const int32_t code = errnoValue > 0 ? -errnoValue : -1;
  return CUxError(code, errnoValue, std::move(message), &where);
}
