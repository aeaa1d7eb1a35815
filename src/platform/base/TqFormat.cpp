/*
 * Formats into a stack buffer first and, when the text does not fit, again straight into the
 * string at the size the first pass reported.
 */
#include "platform/base/TqFormat.h"

#include <cstdio>

void TqVAppendFormat(std::string& out, const char* format, va_list args) {
  char stackBuffer[512];
  va_list copy;
  // The first pass uses up its list, so it gets a copy and |args| stays fresh for the second.
  va_copy(copy, args);
  const int needed = std::vsnprintf(stackBuffer, sizeof stackBuffer, format, copy);
  va_end(copy);
  if (needed < 0) return;
  if (static_cast<size_t>(needed) < sizeof stackBuffer) {
    out.append(stackBuffer, static_cast<size_t>(needed));
    return;
  }
  const size_t start = out.size();
  // One byte more for the terminator vsnprintf writes; the last resize cuts it off.
  out.resize(start + static_cast<size_t>(needed) + 1);
  std::vsnprintf(&out[start], static_cast<size_t>(needed) + 1, format, args);
  out.resize(start + static_cast<size_t>(needed));
}

std::string TqVFormat(const char* format, va_list args) {
  std::string out;
  TqVAppendFormat(out, format, args);
  return out;
}

std::string FXString::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = TqVFormat(format, args);
  va_end(args);
  return out;
}
