// What became of one VM of a cleanup: the record the engine fills for each
// VM it handles and the service sends back for a cleanup string run with
// vscleanup run (VSCleanupClient::RunCleanupString).
#ifndef VSCLEANUP_VSCLEANUPOUTCOME_H
#define VSCLEANUP_VSCLEANUPOUTCOME_H

#include <string>
#include <vector>

// The numbers are part of the protocol: they travel in the run answer.
enum class VSCleanupResult : int {
  kCleaned = 0,  // nothing of it is left to clean (see goneAlready)
  kSkipped = 1,  // the same cleanup started within the recent-cleanup window
  kFailed = 2,   // not cleaned; |reason| says why
};

// What one action of a cleanup text came to. The numbers travel in the run
// answer.
enum class VSCleanupActionResult : int {
  kCleaned = 0,      // something was done: removed, stopped, reverted
  kGoneAlready = 1,  // what it names was not there: nothing to do
  kFailed = 2,
  kNotRun = 3,  // an earlier action failed
};

struct VSCleanupActionOutcome {
  std::string action;  // as the cleanup text writes it ("snapshot:s1")
  VSCleanupActionResult result = VSCleanupActionResult::kFailed;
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
  // With kCleaned: the provider found nothing to clean, everything the text
  // names was gone already (a VM that no longer exists, or a GUID that
  // names none). Such a VM counts as cleaned, for the service's retries as
  // for the exit status of vscleanup run; it is shown as "gone already".
  bool goneAlready = false;
  // What each action came to, in the order of the text, when the provider
  // tells (the libvirt provider does; the command provider runs the whole
  // text as one step and gives none here); empty otherwise.
  std::vector<VSCleanupActionOutcome> actions;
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

// What |outcome| is shown as: "cleaned", "gone already", "skipped" or
// "failed".
inline const char* VSCleanupOutcomeName(const VSCleanupVMOutcome& outcome) {
  if (outcome.result == VSCleanupResult::kCleaned && outcome.goneAlready) return "gone already";
  return VSCleanupResultName(outcome.result);
}

// "cleaned", "gone already", "failed" or "not run".
inline const char* VSCleanupActionResultName(VSCleanupActionResult result) {
  switch (result) {
    case VSCleanupActionResult::kCleaned:
      return "cleaned";
    case VSCleanupActionResult::kGoneAlready:
      return "gone already";
    case VSCleanupActionResult::kNotRun:
      return "not run";
    case VSCleanupActionResult::kFailed:
      break;
  }
  return "failed";
}

#endif  // VSCLEANUP_VSCLEANUPOUTCOME_H
