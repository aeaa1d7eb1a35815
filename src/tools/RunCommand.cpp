/*
 * Sends one cleanup string to the cleanup service and prints the outcome for each VM. The text is
 * checked locally first, so a malformed one never reaches the client. RunLines and RunExitCode
 * work on the report alone, apart from the exchange with the service.
 */
#include "tools/RunCommand.h"

#include <cstdio>

#include "platform/log/EvLogTap.h"
#include "platform/settings/TqPaths.h"
#include "tools/ToolCommon.h"
#include "vscleanup/VSCleanupClient.h"
#include "vscleanup/VSCleanupLib.h"

namespace tool {

namespace {

const char kHelp[] =
    "usage: vscleanup run TEXT\n"
    "Has the cleanup service execute the cleanup string TEXT now (starting the host\n"
    "if none runs) and prints one line per VM: cleaned, skipped (the same cleanup\n"
    "started within the last 5000 s) or failed, with the reason. Exits 0 when every\n"
    "VM was cleaned or skipped, 1 otherwise.\n";

}  // namespace

std::string RunLines(const VSCleanupRunReport& report) {
  std::string out;
  for (const VSCleanupVMOutcome& vm : report.vms) {
    char result[16];
    // Padded to eight columns so the VM texts line up: "cleaned" gets one blank, "failed" two.
    std::snprintf(result, sizeof result, "%-8s", VSCleanupResultName(vm.result));
    out += std::string(result) + "VM [" + vm.vmName + "] [" + vm.vmGuid + "] on [" + vm.vmHost +
           "] cleanup [" + vm.vmCleanup + "]";
    // A reason is appended for skipped and failed VMs, and only when there is one.
    if (vm.result != VSCleanupResult::kCleaned && !vm.reason.empty()) out += ": " + vm.reason;
    out += '\n';
  }
  return out;
}

int RunExitCode(const VSCleanupRunReport& report) { return report.AllCleaned() ? kOk : kFailed; }

int RunCommand(int argc, char** argv) {
  std::vector<std::string> positional;
  const int parsed = ParseOptions(
      argc, argv, "", nullptr, kHelp, [](int, const char*) { return std::string(); }, positional);
  if (parsed >= 0) return parsed;
  if (positional.size() != 1) return Usage(kHelp, "run takes one TEXT");
  const std::string& text = positional[0];
  if (IsVSCleanupString(text.c_str()) != 1) {
    std::fprintf(stderr,
                 "vscleanup run: TEXT is not a cleanup string (it must begin with VSBEX; "
                 "vscleanup generate writes one)\n");
    return kFailed;
  }
  // Set up before the client, so an error logged during the call can be quoted in the message
  // below.
  EvLogTap tap;
  VSCleanupClient client;
  VSCleanupRunReport report;
  if (!client.RunCleanupString(text, report)) {
    std::fprintf(
        stderr, "vscleanup run: the service could not be asked: %s (more in %s/agent.log)\n",
        tap.LastError().empty() ? "no answer" : tap.LastError().c_str(), TqPaths::LogDir().c_str());
    return kFailed;
  }
  std::fputs(RunLines(report).c_str(), stdout);
  // The VM lines are printed even when the request was not accepted; the reason goes to standard
  // error, and the exit code still comes from AllCleaned().
  if (!report.accepted) std::fprintf(stderr, "vscleanup run: %s\n", report.reason.c_str());
  return RunExitCode(report);
}

}  // namespace tool
