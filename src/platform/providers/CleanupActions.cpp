/*
 * Splits a cleanup text at its semicolons into typed actions and judges up front whether a VM's
 * text and GUID can be used. One piece that fits no action form refuses the whole text. The
 * up-front check runs the same parser, drops the list and keeps the reason for a refusal.
 */
#include "platform/providers/CleanupActions.h"

#include <cctype>

#include "platform/providers/ProviderText.h"

namespace {

// Blanks alone end with begin == end and give "". The casts matter because isspace is undefined
// for negative char values.
std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// "|prefix|NAME" with a non-empty NAME.
bool Named(const std::string& action, const char* prefix, std::string& name) {
  const std::string start(prefix);
  // A bare "snapshot:" equals its prefix in size, so it fails here and ends as an unknown action.
  if (action.size() <= start.size() || action.compare(0, start.size(), start) != 0) return false;
  name = action.substr(start.size());
  return true;
}

}  // namespace

bool ParseCleanupActions(const std::string& text, std::vector<CleanupAction>& actions,
                         std::string& error) {
  actions.clear();
  size_t start = 0;
  // After a trailing ";" start equals text.size(), where substr still yields "": "domain;" is
  // refused, and so is an empty text.
  for (;;) {
    const size_t semicolon = text.find(';', start);
    const std::string action = Trim(
        text.substr(start, semicolon == std::string::npos ? std::string::npos : semicolon - start));
    std::string argument;
    if (action == "domain") {
      actions.push_back({CleanupAction::kDomain, "", action});
    } else if (Named(action, "snapshot:", argument)) {
      // Blanks after the colon stay: "snapshot: a" names " a", and "volume: /x" is refused because
      // its path starts with a blank.
      actions.push_back({CleanupAction::kSnapshot, argument, action});
    } else if (Named(action, "revert:", argument)) {
      actions.push_back({CleanupAction::kRevert, argument, action});
    } else if (Named(action, "volume:", argument) && argument[0] == '/' && argument.size() > 1) {
      actions.push_back({CleanupAction::kVolume, argument, action});
    } else {
      error = action.empty() ? "empty action" : "unknown action \"" + action + "\"";
      actions.clear();
      return false;
    }
    if (semicolon == std::string::npos) return true;
    start = semicolon + 1;
  }
}

bool IsUuid(const std::string& guid) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (guid.size() == 32) {
    for (char c : guid) {
      if (!hex(c)) return false;
    }
    return true;
  }
  if (guid.size() != 36) return false;
  for (size_t i = 0; i < guid.size(); ++i) {
    // Dash offsets follow from the group sizes: 8, then 8+1+4 = 13, 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? guid[i] != '-' : !hex(guid[i])) return false;
  }
  return true;
}

std::string CleanupTargetProblem(const std::string& type, const std::string& guid,
                                 const std::string& cleanupText) {
  std::vector<CleanupAction> actions;
  std::string why;
  // The text is judged before the GUID, so when both are bad only the text is reported.
  if (!ParseCleanupActions(cleanupText, actions, why)) {
    return "cleanup text [" + CutForLog(cleanupText) + "]: " + why +
           " (actions: snapshot:NAME, revert:NAME, domain, volume:PATH, separated by ;)";
  }
  // The libvirt provider finds the domain by its UUID; a GUID that is none
  // would only ever find nothing, and its VM would look cleaned.
  if (type == "libvirt" && !IsUuid(guid)) {
    return "malformed GUID [" + CutForLog(guid) +
           "]: the libvirt provider needs the domain's UUID (32 hex digits, grouped 8-4-4-4-12 "
           "or not)";
  }
  return "";
}
