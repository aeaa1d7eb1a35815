#include "platform/providers/HostAllowlist.h"

#include <fnmatch.h>

namespace {

constexpr char kOption[] = "allowedHosts";

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Whether |name| can only be read as a host (a DNS name, an address, an
// IPv6 literal in brackets, perhaps with a port). Only such a name is
// matched against patterns: "*" matches any bytes, so a text like
// "evil.example/.lab.example" would pass "*.lab.example" while a program
// reading it as a URL goes to evil.example.
bool IsHostText(const std::string& name) {
  if (name.empty() || name[0] == '-' || name[0] == '.') return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

HostAllowlist::HostAllowlist(const VirtualServerInstanceType& type) {
  auto found = type.options.find(kOption);
  if (found == type.options.end()) return;
  set_ = true;
  text_ = found->second;
  size_t start = 0;
  for (;;) {
    const size_t comma = text_.find(',', start);
    const std::string pattern =
        Trim(text_.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!pattern.empty()) patterns_.push_back(pattern);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

bool HostAllowlist::Allows(const std::string& server, const std::string& host) const {
  if (!set_) return true;
  const std::string name = host.empty() ? "localhost" : host;
  const bool matchable = IsHostText(name);
  for (const std::string& pattern : patterns_) {
    if (pattern == server || pattern == name ||
        (matchable && fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0)) {
      return true;
    }
  }
  return false;
}
