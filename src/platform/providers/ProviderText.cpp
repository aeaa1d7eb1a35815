#include "platform/providers/ProviderText.h"

#include <algorithm>
#include <vector>

#include "platform/base/TqUtf8.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether |text| holds "%XX" at |at| with XX (hex digits in either case)
// standing for |byte|.
bool EncodedAt(const std::string& text, size_t at, char byte) {
  if (at + 3 > text.size() || text[at] != '%') return false;
  const int high = HexValue(text[at + 1]);
  const int low = HexValue(text[at + 2]);
  return high >= 0 && low >= 0 && high * 16 + low == static_cast<unsigned char>(byte);
}

// The length of an occurrence of |secret| at |at| in |text|, or 0. Each of
// its bytes may stand as it is or percent-encoded: encoders differ in what
// they leave as it is ("/" for Python's quote, "!*'()" for
// encodeURIComponent and libxml2). Only a "%" of the secret can be read
// both ways (as itself, or starting "%25"); the other way is tried when the
// first fails further on.
size_t MatchAt(const std::string& text, size_t at, const std::string& secret) {
  struct Place {
    size_t index;  // in |secret|
    size_t next;   // in |text|
  };
  std::vector<Place> others;
  size_t index = 0;
  size_t next = at;
  for (;;) {
    if (index == secret.size()) return next - at;
    const char byte = secret[index];
    const bool plain = next < text.size() && text[next] == byte;
    const bool encoded = EncodedAt(text, next, byte);
    if (plain && encoded) others.push_back({index + 1, next + 3});
    if (plain || encoded) {
      ++index;
      next += plain ? 1 : 3;
      continue;
    }
    if (others.empty()) return 0;
    index = others.back().index;
    next = others.back().next;
    others.pop_back();
  }
}

}  // namespace

std::string CutForLog(const std::string& text, size_t limit) {
  // Whole characters only: a sequence that would run past the limit is cut
  // with what follows it.
  size_t end = 0;
  while (end < text.size()) {
    const size_t length = std::max<size_t>(1, TqUtf8SequenceLength(text, end));
    if (end + length > limit) break;
    end += length;
  }
  if (end == text.size()) return text;
  return text.substr(0, end) + "...(" + std::to_string(text.size() - end) + " bytes cut)";
}

void MaskSecret(std::string& text, const std::string& secret) {
  text = MaskedPrefix(text, secret, std::string::npos);
}

std::string MaskedPrefix(const std::string& text, const std::string& secret, size_t limit) {
  const size_t end = std::min(limit, text.size());
  std::string out;
  out.reserve(end);
  size_t at = 0;
  while (at < end) {
    const size_t matched = secret.empty() ? 0 : MatchAt(text, at, secret);
    if (matched > 0) {
      out += kSecretMask;
      at += matched;
    } else {
      out += text[at++];
    }
  }
  return out;
}

size_t LongestSecretForm(const std::string& secret) { return 3 * secret.size(); }

std::string PercentEncode(const std::string& text, bool keepSlash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/');
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
