/*
 * Cuts a cleanup text at semicolons and matches each trimmed piece against three forms in one
 * pass, all or nothing; a separate check tests the shape of UUIDs.
 */
#include "platform/providers/CleanupActions.h"

#include <cctype>

namespace {

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

bool ParseCleanupActions(const std::string& text, std::vector<CleanupAction>& actions,
                         std::string& error) {
  actions.clear();
  size_t start = 0;
  for (;;) {
    const size_t semicolon = text.find(';', start);
    const std::string action = Trim(
        text.substr(start, semicolon == std::string::npos ? std::string::npos : semicolon - start));
    if (action == "domain") {
      actions.push_back({CleanupAction::kDomain, ""});
    } else if (action.compare(0, 9, "snapshot:") == 0 && action.size() > 9) {
      actions.push_back({CleanupAction::kSnapshot, action.substr(9)});
    } else if (action.compare(0, 7, "volume:") == 0 && action.size() > 8 && action[7] == '/') {
      // Skipping 7 characters keeps the slash: "volume:/a" gives "/a", while "volume:/" alone, 8
      // characters, is refused.
      actions.push_back({CleanupAction::kVolume, action.substr(7)});
    } else {
      error = action.empty() ? "empty action" : "unknown action \"" + action + "\"";
      // Drops the actions already read, so a failed parse leaves no partial list to run.
      actions.clear();
      return false;
    }
    if (semicolon == std::string::npos) return true;
    // After a trailing ";" this equals the text's size, which substr accepts; the empty piece then
    // fails, so "domain;" is an error.
    start = semicolon + 1;
  }
}

bool IsUuid(const std::string& guid) {
  // The cast matters: isxdigit is undefined for negative char values.
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (guid.size() == 32) {
    for (char c : guid) {
      if (!hex(c)) return false;
    }
    return true;
  }
  if (guid.size() != 36) return false;
  for (size_t i = 0; i < guid.size(); ++i) {
    // Dash offsets follow from 8-4-4-4-12: 8, then 8+1+4 = 13, 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? guid[i] != '-' : !hex(guid[i])) return false;
  }
  return true;
}
