/*
 * Sends one cleanup string to the service and prints what became of each VM. The text is checked
 * locally before the client is asked, and the returned report then supplies the lines on standard
 * output, the refusal message on standard error and the exit code. A service that gives no report
 * is a separate failure, explained from the log tap.
 */
#include "tools/RunCommand.h"

#include <cstdio>

#include "platform/log/EvEscape.h"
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
    "if none runs) and prints one line per VM: cleaned (something was done), gone\n"
    "already (nothing was found to clean: the VM, snapshot or volume was not there),\n"
    "skipped (the same cleanup started within the last 5000 s) or failed, with the\n"
    "reason; a text of several actions shows each action's outcome. Exits 0 when\n"
    "every VM was cleaned, gone already or skipped, 1 otherwise.\n";

}  // namespace

std::string RunLines(const VSCleanupRunReport& report) {
  std::string out;
  for (const VSCleanupVMOutcome& vm : report.vms) {
    char result[32];
    // Pads the outcome to seven characters, so "failed" gets one more blank than "cleaned"; a
    // longer name is not cut to that width but shifts the rest of its line.
    std::snprintf(result, sizeof result, "%-7s ", VSCleanupOutcomeName(vm));
    // Every text here came from the cleanup string or the hypervisor: it is
    // escaped as status escapes, so none can end the line, forge another
    // or reach the terminal as a control sequence.
    out += std::string(result) + "VM [" + EvEscape(vm.vmName) + "] [" + EvEscape(vm.vmGuid) +
           "] on [" + EvEscape(vm.vmHost) + "] cleanup [" + EvEscape(vm.vmCleanup) + "]";
    // With a single action the VM's own outcome already says it all, so the list starts at two,
    // joined by "; ".
    if (vm.actions.size() > 1 && !vm.goneAlready) {
      std::string actions;
      for (const VSCleanupActionOutcome& action : vm.actions) {
        actions += (actions.empty() ? "" : "; ") + EvEscape(action.action) + " " +
                   VSCleanupActionResultName(action.result);
      }
      out += " (" + actions + ")";
    }
    // A reason is added only where the VM was not cleaned and the report gives one.
    if (vm.result != VSCleanupResult::kCleaned && !vm.reason.empty()) {
      out += ": " + EvEscape(vm.reason);
    }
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
  // RunCleanupString returns just true or false, so the reason for a failure is taken from the
  // last error the tap caught.
  EvLogTap tap;
  VSCleanupClient client;
  VSCleanupRunReport report;
  if (!client.RunCleanupString(text, report)) {
    std::fprintf(stderr,
                 "vscleanup run: the service could not be asked: %s (more in %s/agent.log)\n",
                 tap.LastError().empty() ? "no answer" : EvEscape(tap.LastError()).c_str(),
                 TqPaths::LogDir().c_str());
    return kFailed;
  }
  std::fputs(RunLines(report).c_str(), stdout);
  // A report can arrive although the service refused the text; its VM lines, if any, are printed
  // first and the reason follows on standard error.
  if (!report.accepted) {
    std::fprintf(stderr, "vscleanup run: %s\n", EvEscape(report.reason).c_str());
  }
  return RunExitCode(report);
}

}  // namespace tool
