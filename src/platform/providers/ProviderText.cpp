#include "platform/providers/ProviderText.h"

#include <algorithm>
#include <vector>

namespace {

// The length of the valid UTF-8 sequence of two or more bytes at |at|, or 0.
size_t Utf8Length(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

std::vector<std::string> SecretForms(const std::string& secret) {
  std::vector<std::string> forms;
  if (secret.empty()) return forms;
  forms.push_back(secret);
  const std::string upper = PercentEncode(secret, false);
  std::string lower = upper;
  for (size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] == '%' && i + 2 < lower.size()) {
      for (size_t digit = i + 1; digit <= i + 2; ++digit) {
        if (lower[digit] >= 'A' && lower[digit] <= 'F') lower[digit] = lower[digit] - 'A' + 'a';
      }
    }
  }
  for (const std::string& form : {upper, lower}) {
    bool known = false;
    for (const std::string& kept : forms) known = known || kept == form;
    if (!known) forms.push_back(form);
  }
  return forms;
}

}  // namespace

std::string EscapeForLog(const std::string& text, size_t limit) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    std::string piece;
    size_t taken = 1;
    if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (c == '\t') {
      piece = "\\t";
    } else if (c == '\\') {
      piece = "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      piece = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    } else if (c < 0x80) {
      piece = static_cast<char>(c);
    } else if (const size_t length = Utf8Length(text, at)) {
      piece = text.substr(at, length);
      taken = length;
    } else {
      piece = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    }
    if (out.size() + piece.size() > limit) break;
    out += piece;
    at += taken;
  }
  if (at < text.size()) out += "...(" + std::to_string(text.size() - at) + " bytes cut)";
  return out;
}

void MaskSecret(std::string& text, const std::string& secret) {
  text = MaskedPrefix(text, secret, std::string::npos);
}

std::string MaskedPrefix(const std::string& text, const std::string& secret, size_t limit) {
  const std::vector<std::string> forms = SecretForms(secret);
  const size_t end = std::min(limit, text.size());
  std::string out;
  out.reserve(end);
  size_t at = 0;
  while (at < end) {
    size_t matched = 0;
    for (const std::string& form : forms) {
      if (text.compare(at, form.size(), form) == 0) {
        matched = form.size();
        break;
      }
    }
    if (matched > 0) {
      out += kSecretMask;
      at += matched;
    } else {
      out += text[at++];
    }
  }
  return out;
}

size_t LongestSecretForm(const std::string& secret) {
  size_t longest = 0;
  for (const std::string& form : SecretForms(secret)) longest = std::max(longest, form.size());
  return longest;
}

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
