#include "platform/providers/ProviderText.h"

#include <algorithm>
#include <vector>

#include "platform/base/TqUtf8.h"

namespace {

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
