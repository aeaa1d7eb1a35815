// What became of one VM of a cleanup: the record the engine fills for each
// VM it handles and the service sends back for a cleanup string run with
// vscleanup run (VSCleanupClient::RunCleanupString).
#ifndef VSCLEANUP_VSCLEANUPOUTCOME_H
#define VSCLEANUP_VSCLEANUPOUTCOME_H

#include <string>

// The numbers are part of the protocol: they travel in the run answer.
enum class VSCleanupResult : int {
  kCleaned = 0,  // the provider cleaned it
  kSkipped = 1,  // the same cleanup started within the recent-cleanup window
  kFailed = 2,   // not cleaned; |reason| says why
};

struct VSCleanupVMOutcome {
  std::string vmHost;
  std::string vmName;
  std::string vmGuid;
  std::string vmCleanup;
  VSCleanupResult result = VSCleanupResult::kFailed;
  // Why it failed (the provider's error, a refused cleanup text, no
  // connection, settings not loadable), or why it was skipped; empty when
  // cleaned.
  std::string reason;
};

// "cleaned", "skipped" or "failed".
inline const char* VSCleanupResultName(VSCleanupResult result) {
  switch (result) {
    case VSCleanupResult::kCleaned:
      return "cleaned";
    case VSCleanupResult::kSkipped:
      return "skipped";
    case VSCleanupResult::kFailed:
      break;
  }
  return "failed";
}

#endif  // VSCLEANUP_VSCLEANUPOUTCOME_H
