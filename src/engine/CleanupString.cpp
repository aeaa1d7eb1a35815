// Writing, recognising and reading cleanup strings.
#include <boost/lexical_cast.hpp>
#include <cstring>
#include <locale>
#include <sstream>
#include <string_view>

#include "platform/base/CUxString.h"
#include "vscleanup/vscleanup.h"

namespace {

// Opens the string and also starts each further VM group within it.
constexpr char kHeader[] = "VSBEX";

// The text up to its first NUL.
std::string UpToNul(const std::string& text) {
  const size_t nul = text.find('\0');
  return nul == std::string::npos ? text : text.substr(0, nul);
}

}  // namespace

// Writes one VM group. Job 7, application A and the values H, N, G and C give: VSBEX -j 7 -a A
// -vmHost "H" -vmName "N" -vmGuid "G" -vmCleanup "C", then a space and a NUL.
std::string vscleanup::GenerateVSCleanupString(TQJobID jobId, const std::string& appIdStr,
                                               const std::string& vmHost, const std::string& vmName,
                                               const std::string& vmGuid,
                                               const std::string& vmCleanup) {
  std::ostringstream out;
  // The job id is written plain whatever locale the caller made global: a
  // reader (and the recent-cleanup key) must see the same digits.
  out.imbue(std::locale::classic());
  out << kHeader << ' ';
  out << "-j " << jobId << ' ';
  out << "-a " << appIdStr << ' ';
  out << "-vmHost \"" << vmHost << "\" ";
  out << "-vmName \"" << vmName << "\" ";
  out << "-vmGuid \"" << vmGuid << "\" ";
  out << "-vmCleanup \"" << vmCleanup << "\" ";
  // The NUL becomes part of the returned string and counts in its size; ParseVSCleanupString cuts
  // it off through UpToNul.
  out << '\0';
  return out.str();
}

// Compares just the first five characters, without the array's closing NUL. VSBEXtra passes here
// but fails in ParseVSCleanupString, which wants the header as a whole token.
bool vscleanup::IsVSCleanupString(const std::string& text) {
  return text.compare(0, sizeof kHeader - 1, kHeader) == 0;
}

bool vscleanup::ParseVSCleanupString(const std::string& text) {
  // Tokens are walked one by one. A key takes the token right after it as
  // its value, whatever that token holds; a key that is the last token has
  // no value and is ignored.
  enum class Key { kNone, kJob, kApp, kHost, kName, kGuid, kCleanup };
  bool first = true;
  bool failed = false;
  Key pending = Key::kNone;
  std::string host;
  std::string name;
  std::string guid;
  std::string cleanup;

  auto visit = [&](std::string_view token) -> bool {
    if (first) {
      first = false;
      // The outcome is kept in failed as well, because the result of Tokenize is not looked at.
      failed = token != kHeader;
      return !failed;
    }
    switch (pending) {
      case Key::kNone:
        break;
      case Key::kJob:
        pending = Key::kNone;
        // A jobId of 0 counts as unset, so the first non-zero number wins: after -j 7, a later -j
        // 9 is consumed without being converted or compared.
        if (!token.empty() && jobId == 0) {
          try {
            // The whole token must convert; 7x throws rather than giving 7.
            jobId = boost::lexical_cast<TQJobID>(token.data(), token.size());
          } catch (const boost::bad_lexical_cast&) {
            failed = true;
            return false;
          }
        }
        return true;
      case Key::kApp:
        pending = Key::kNone;
        if (appIdStr.empty()) appIdStr.assign(token);
        if (token != appIdStr) {
          // A string_view need not end in a NUL, so the token is copied before c_str() goes to the
          // log call.
          const std::string value(token);
          debug("mismatched app id strings in cleanup string %s %s", appIdStr.c_str(),
                value.c_str());
        }
        return true;
      case Key::kHost:
      case Key::kName:
      case Key::kGuid:
      case Key::kCleanup: {
        std::string& slot = pending == Key::kHost   ? host
                            : pending == Key::kName ? name
                            : pending == Key::kGuid ? guid
                                                    : cleanup;
        // A key repeated within one group overwrites the earlier value. The slot is chosen before
        // pending is reset, since the choice depends on it.
        slot.assign(token);
        pending = Key::kNone;
        return true;
      }
    }
    // A further header closes the group before it. The four values are then cleared, so that the
    // next group cannot inherit a value it lacks.
    if (token == kHeader) {
      if (!AddVMToCleanupList(host, name, guid, cleanup)) {
        failed = true;
        return false;
      }
      host.clear();
      name.clear();
      guid.clear();
      cleanup.clear();
    } else if (token == "-j") {
      pending = Key::kJob;
    } else if (token == "-a") {
      pending = Key::kApp;
    } else if (token == "-vmHost") {
      pending = Key::kHost;
    } else if (token == "-vmName") {
      pending = Key::kName;
    } else if (token == "-vmGuid") {
      pending = Key::kGuid;
    } else if (token == "-vmCleanup") {
      pending = Key::kCleanup;
    }
    return true;  // any other token is skipped
  };

  CUxString(UpToNul(text)).Tokenize(visit, '"', '"', '\0', ' ', false);
  // If first is still set, there was no token at all. The last group has no header after it, so it
  // is added here; a header alone fails because its values are empty.
  if (first || failed) return false;
  return AddVMToCleanupList(host, name, guid, cleanup);
}

bool vscleanup::AddVMToCleanupList(const std::string& vmHost, const std::string& vmName,
                                   const std::string& vmGuid, const std::string& vmCleanup) {
  if (vmHost.empty() || vmName.empty() || vmGuid.empty() || vmCleanup.empty()) return false;
  cleanupVMs.emplace_back(vmHost, vmName, vmGuid, vmCleanup);
  return true;
}
