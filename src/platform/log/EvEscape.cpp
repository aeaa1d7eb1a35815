#include "platform/log/EvEscape.h"

#include <cstddef>

namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence that starts |text| at |at|
// (its lead byte is at least 0x80), or 0 when there is none.
size_t SequenceLength(std::string_view text, size_t at) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const size_t left = text.size() - at;
  const unsigned char lead = byte(0);
  size_t length;
  unsigned char low = 0x80;  // range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;  // a continuation byte, an overlong lead (C0, C1) or F5 and above
  }
  if (left < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (!IsContinuation(byte(k))) return 0;
  }
  return length;
}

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
      const size_t length = SequenceLength(text, at);
      const bool c1Control =
          length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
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
