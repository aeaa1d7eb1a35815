/*
 * Walks the text once, alternating between copying a run of plain bytes and handling the one byte
 * or UTF-8 sequence that stopped the run. EvEscape does the same walk into a new string.
 */
#include "platform/log/EvEscape.h"

#include <cstddef>

#include "platform/base/TqUtf8.h"

namespace {

void AppendHex(std::string& out, unsigned char byte) {
  static const char kDigits[] = "0123456789abcdef";
  out += '\\';
  out += 'x';
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
}

}  // namespace

void EvAppendEscaped(std::string& out, std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    // Copy the run of plain printable ASCII at once.
    size_t plain = at;
    while (plain < text.size()) {
      const unsigned char byte = static_cast<unsigned char>(text[plain]);
      if (byte < 0x20 || byte >= 0x7F || byte == '\\') break;
      ++plain;
    }
    out.append(text, at, plain - at);
    at = plain;
    if (at == text.size()) break;

    // Unsigned matters here: as a negative char, a byte from 0x80 up would pass the byte < 0x80
    // test and never reach the UTF-8 branch.
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x80) {
      AppendHex(out, byte);  // other C0 controls and DEL
    } else {
      const size_t length = TqUtf8SequenceLength(text, at);
      const bool c1Control =
          length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
      // U+0085 arrives as c2 85: c2 is written as \xc2, then 85 starts the next round as a stray
      // continuation byte and becomes \x85.
      if (length == 0 || c1Control) {
        AppendHex(out, byte);  // the bytes after it are judged on their own
      } else {
        out.append(text, at, length);
        at += length;
        continue;
      }
    }
    ++at;
  }
}

std::string EvEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  EvAppendEscaped(out, text);
  return out;
}
