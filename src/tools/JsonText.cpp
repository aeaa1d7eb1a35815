/*
 * Turns a byte string into a quoted JSON literal in one pass, copying valid UTF-8 sequences whole
 * and escaping what JSON cannot hold.
 */
#include "tools/JsonText.h"

#include <cstdio>

#include "platform/base/TqUtf8.h"

namespace tool {

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    // Unsigned, as a negative char would pass the test for control characters below 0x20.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const size_t length = TqUtf8SequenceLength(text, i)) {
      out.append(text, i, length);
      i += length;
      continue;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace tool
