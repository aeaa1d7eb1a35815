// printf-style formatting into std::string, shared by the logger, errors
// and FXString::Format.
#ifndef TQPLATFORM_TQFORMAT_H
#define TQPLATFORM_TQFORMAT_H

#include <cstdarg>
#include <string>

#include "platform/base/TqExport.h"

// Formats |format| with |args| (consumed).
TQ_EXPORT std::string TqVFormat(const char* format, va_list args);

// Appends the formatted text to |out|.
TQ_EXPORT void TqVAppendFormat(std::string& out, const char* format, va_list args);

class TQ_EXPORT FXString {
 public:
  static std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
};

#endif  // TQPLATFORM_TQFORMAT_H
