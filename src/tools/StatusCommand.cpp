/*
 * Answers the status command from one snapshot of the service. StatusCommand parses the options,
 * asks the client for a VSCleanupStatusReport with launching switched off, and passes it to
 * StatusJson or StatusTable, which only build text; printing comes last, so a failed query leaves
 * standard output empty. With --fleet the work goes to FleetStatusCommand before any client
 * exists. The helpers come in two kinds: the JSON ones turn absent values into null, the table
 * ones into words, escaping the registered texts.
 */
#include "tools/StatusCommand.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "platform/base/TqUsers.h"
#include "platform/log/EvEscape.h"
#include "platform/log/EvLogTap.h"
#include "platform/settings/TqPaths.h"
#include "platform/settings/TqTrustedFile.h"
#include "tools/FleetCommands.h"
#include "tools/JsonText.h"
#include "tools/ToolCommon.h"
#include "vscleanup/VSCleanupClient.h"

namespace tool {

namespace {

const char kHelp[] =
    "usage: vscleanup status [--fleet] [--json]\n"
    "Shows what the cleanup service tracks: each registered job process with its VMs,\n"
    "failed cleanups and when the next one is due, and what the service did since its\n"
    "host started: VMs cleaned, gone already (nothing was found to clean), failed and\n"
    "skipped. --json prints one JSON document instead of the table.\n"
    "--fleet shows the farm instead, read from the fleet store: each agent, alive or\n"
    "since when not, its job processes and VMs, takeovers running and done.\n"    "Starts nothing. Exits 0, or 3 when the service is not running.\n";

// A time of 0 stands for "none" in the report, so it becomes null rather than a date in 1970.
// Other values are written as bare numbers, without quotes.
std::string JsonTime(time_t when) { return when == 0 ? "null" : std::to_string(when); }

// "uid 1007 (builder)", escaped as the registered texts are.
std::string UserText(uid_t uid) { return EvEscape(TqTrustedFile::DescribeUser(uid)); }

// The user's name as a JSON string, or null when it has none.
std::string JsonUser(uid_t uid) {
  const std::string name = TqUsers::UserName(uid);
  return name.empty() ? "null" : JsonString(name);
}

// |now| is the report's own takenAt, so the answer fits the moment the snapshot was taken, not the
// moment it is printed. The test for 0 must stay first: 0 is also <= now and would otherwise read
// as "due now".
std::string NextAttempt(const VSCleanupProcessStatus& process, time_t now) {
  if (process.nextAttempt == 0) return "when the process ends";
  if (process.nextAttempt <= now) return "due now";
  return FormatTime(process.nextAttempt);
}

// The two numbers are shown in both cases, as they identify the application even without an id
// string: parts 7 and 12 give "7:12 (not configured)", or "builds (7:12)" when the id string is
// "builds".
std::string Application(const VSCleanupProcessStatus& process) {
  const std::string numbers =
      std::to_string(process.appIdPart1) + ":" + std::to_string(process.appIdPart2);
  return process.appIdStr.empty() ? numbers + " (not configured)"
                                  : EvEscape(process.appIdStr) + " (" + numbers + ")";
}

// The value of a process's "cleaning" key: null when no cleanup is under way, else an object that
// has the same three keys whether running or waiting, so a reader need not test for them.
std::string CleaningJson(const VSCleanupProcessStatus& process) {
  using Cleaning = VSCleanupProcessStatus::Cleaning;
  if (process.cleaning == Cleaning::kNone) return "null";
  std::ostringstream out;
  const bool running = process.cleaning == Cleaning::kRunning;
  out << "{\"state\": \"" << (running ? "running" : "waiting")
      << "\", \"since\": " << JsonTime(process.cleaningSince) << ", \"vm\": ";
  const VSCleanupVMStatus& vm = process.cleaningVm;
  // A VM is named only while a cleanup runs and its GUID is filled in; a waiting one gives null
  // whatever cleaningVm holds. This branch closes one brace, the other two, because there the VM
  // is an object of its own.
  if (!running || vm.vmGuid.empty()) {
    out << "null}";
  } else {
    out << "{\"host\": " << JsonString(vm.vmHost) << ", \"name\": " << JsonString(vm.vmName)
        << ", \"guid\": " << JsonString(vm.vmGuid) << ", \"cleanup\": " << JsonString(vm.vmCleanup)
        << "}}";
  }
  return out.str();
}

// "cleaning" line of the table: what the cleanup under way does.
std::string CleaningText(const VSCleanupProcessStatus& process) {
  using Cleaning = VSCleanupProcessStatus::Cleaning;
  // kNone has no branch here and would read as a started cleanup, so callers must rule it out
  // first, as StatusTable does.
  if (process.cleaning == Cleaning::kWaiting) {
    return "waiting for a worker since " + FormatTime(process.cleaningSince);
  }
  const VSCleanupVMStatus& vm = process.cleaningVm;
  // Running, but with no VM to name: the start time is all there is to tell.
  if (vm.vmGuid.empty()) return "started " + FormatTime(process.cleaningSince);
  return "VM [" + EvEscape(vm.vmName) + "] on [" + EvEscape(vm.vmHost) + "] since " +
         FormatTime(process.cleaningSince);
}

}  // namespace

// Writes the document by hand, so each key, comma and bracket here is part of the format readers
// depend on. The counters go out as reported: vms_cleaned still includes the VMs gone already,
// which the table subtracts. With 10 cleaned, 3 of them gone already, the JSON says 10 and 3, the
// table 7 and 3.
std::string StatusJson(const VSCleanupStatusReport& report) {
  std::ostringstream out;
  out << "{\n  \"schema_version\": 1,\n  \"service\": \"VSCLEANUP\",\n"
      << "  \"taken_at\": " << JsonTime(report.takenAt) << ",\n"
      << "  \"started_at\": " << JsonTime(report.startedAt) << ",\n"
      << "  \"max_backoff_hours\": " << report.maxBackOffHours << ",\n"
      << "  \"counters\": {\"vms_cleaned\": " << report.vmsCleaned
      << ", \"vms_gone_already\": " << report.vmsGoneAlready
      << ", \"vms_failed\": " << report.vmsFailed
      << ", \"vms_skipped_recent\": " << report.vmsSkipped
      << ", \"cleanup_strings\": " << report.cleanupStrings
      << ", \"refused_over_quota\": " << report.refusedQuota
      << ", \"refused_by_application\": " << report.refusedAccess << "},\n"
      << "  \"own_processes_only\": " << (report.ownOnly ? "true" : "false") << ",\n"
      << "  \"cleanups\": {\"running\": " << report.cleanupsRunning
      << ", \"waiting\": " << report.cleanupsWaiting << ", \"workers\": " << report.cleanupWorkers
      << "},\n"
      << "  \"processes\": [";
  for (size_t p = 0; p < report.processes.size(); ++p) {
    const VSCleanupProcessStatus& process = report.processes[p];
    // The separator goes before each element, a comma for all but the first, so none trails the
    // last one. A nextAttempt of 0 gives a null next_attempt, and next_attempt_when then says
    // "process_ends", so the null needs no guessing.
    out << (p == 0 ? "\n" : ",\n") << "    {\"pid\": " << process.pid
        << ", \"uid\": " << process.uid << ", \"user\": " << JsonUser(process.uid)
        << ", \"process_name\": " << JsonString(process.processName)
        << ", \"job_id\": " << process.jobId
        << ",\n     \"app\": {\"part1\": " << process.appIdPart1
        << ", \"part2\": " << process.appIdPart2
        << ", \"id\": " << (process.appIdStr.empty() ? "null" : JsonString(process.appIdStr))
        << "},\n"
        << "     \"registered_at\": " << JsonTime(process.registeredAt)
        << ", \"failed_attempts\": " << process.failedAttempts
        << ", \"last_attempt\": " << JsonTime(process.lastAttempt)
        << ", \"backoff_minutes\": " << process.backOffMinutes
        << ",\n     \"next_attempt\": " << JsonTime(process.nextAttempt)
        << ", \"next_attempt_when\": \"" << (process.nextAttempt == 0 ? "process_ends" : "at_time")
        << "\""
        << ", \"last_failure\": "
        << (process.lastFailure.empty() ? "null" : JsonString(process.lastFailure))
        << ",\n     \"cleaning\": " << CleaningJson(process) << ",\n     \"vms\": [";
    for (size_t v = 0; v < process.vms.size(); ++v) {
      const VSCleanupVMStatus& vm = process.vms[v];
      out << (v == 0 ? "\n" : ",\n") << "       {\"host\": " << JsonString(vm.vmHost)
          << ", \"name\": " << JsonString(vm.vmName) << ", \"guid\": " << JsonString(vm.vmGuid)
          << ", \"cleanup\": " << JsonString(vm.vmCleanup) << "}";
    }
    // An empty list closes on the same line as "[]"; otherwise the bracket goes on a line of its
    // own below the last VM. The process list ends the same way.
    out << (process.vms.empty() ? "]}" : "\n     ]}");
  }
  out << (report.processes.empty() ? "]\n}\n" : "\n  ]\n}\n");
  return out.str();
}

std::string StatusTable(const VSCleanupStatusReport& report) {
  size_t vms = 0;
  // Summed ahead of the process loop because the total belongs in the heading, above the first
  // process.
  for (const VSCleanupProcessStatus& process : report.processes) vms += process.vms.size();
  // vmsCleaned counts the VMs found gone already too; the table shows them
  // apart.
  const uint64_t gone = std::min(report.vmsGoneAlready, report.vmsCleaned);
  std::ostringstream out;
  // As |gone| is capped at vmsCleaned, the unsigned subtraction below cannot wrap: 2 cleaned and 3
  // gone already would print 0 and 2, not a huge number.
  out << "Cleanup service VSCLEANUP: running since " << FormatTime(report.startedAt) << "\n"
      << "Tracked: " << report.processes.size() << " job process"
      << (report.processes.size() == 1 ? "" : "es") << ", " << vms << " VM" << (vms == 1 ? "" : "s")
      << "\n"
      << "Since the host started: " << report.vmsCleaned - gone << " VMs cleaned, " << gone
      << " gone already, " << report.vmsFailed << " failed, " << report.vmsSkipped
      << " skipped as started recently, " << report.cleanupStrings << " cleanup strings handled\n";
  // Left out while both counts are 0; once either is not, both are shown.
  if (report.refusedQuota != 0 || report.refusedAccess != 0) {
    out << "Refused since the host started: " << report.refusedQuota << " over a user's quota, "
        << report.refusedAccess << " not allowed by their application\n";
  }
  // Tells the reader that the list is partial. The "Tracked" figures above are counted from the
  // same list, so they cover only these processes too.
  if (report.ownOnly) out << "Shown: the job processes of " << UserText(geteuid()) << " only\n";
  if (report.cleanupsRunning + report.cleanupsWaiting > 0) {
    out << "Cleaning now: " << report.cleanupsRunning << " running, " << report.cleanupsWaiting
        << " waiting (" << report.cleanupWorkers << " workers)\n";
  }
  // The texts are what jobs registered: escaped, so that none can end a
  // line, forge one or send the terminal a control sequence.
  for (const VSCleanupProcessStatus& process : report.processes) {
    out << "\nprocess " << process.pid << " (" << EvEscape(process.processName) << ") of "
        << UserText(process.uid) << ", job " << process.jobId << ", application "
        << Application(process) << "\n"
        << "  registered    " << FormatTime(process.registeredAt) << "\n"
        << "  failed        " << process.failedAttempts << " cleanup attempt"
        << (process.failedAttempts == 1 ? "" : "s");
    // Without this test a process never attempted would show "last -", which is how FormatTime
    // writes 0.
    if (process.lastAttempt != 0) out << ", last " << FormatTime(process.lastAttempt);
    out << "\n";
    if (!process.lastFailure.empty())
      out << "  last failure  " << EvEscape(process.lastFailure) << "\n";
    out << "  next attempt  " << NextAttempt(process, report.takenAt) << "\n";
    // CleaningText relies on this test, having no text for kNone.
    if (process.cleaning != VSCleanupProcessStatus::Cleaning::kNone) {
      out << "  cleaning      " << CleaningText(process) << "\n";
    }
    for (const VSCleanupVMStatus& vm : process.vms) {
      out << "  VM [" << EvEscape(vm.vmName) << "] [" << EvEscape(vm.vmGuid) << "] on ["
          << EvEscape(vm.vmHost) << "] cleanup [" << EvEscape(vm.vmCleanup) << "]\n";
    }
  }
  return out.str();
}

// Returns the exit code for main, which also checks that the text reached standard output; the
// write below is therefore not checked here.
int StatusCommand(int argc, char** argv) {
  bool json = false;
  bool fleet = false;
  // The letters are only codes for the callback. The short option list passed below is empty, so
  // -j and -f are not accepted. The empty last entry ends the table for getopt_long.
  static const option kOptions[] = {
      {"json", no_argument, nullptr, 'j'}, {"fleet", no_argument, nullptr, 'f'}, {}};
  std::vector<std::string> positional;
  const int parsed = ParseOptions(
      argc, argv, "", kOptions, kHelp,
      [&](int code, const char*) -> std::string {
        if (code == 'j') json = true;
        if (code == 'f') fleet = true;
        return "";
      },
      positional);
  // -1 means go on; 0 or more is a finished exit code, including kOk after --help.
  if (parsed >= 0) return parsed;
  if (!positional.empty()) return Usage(kHelp, "status takes no arguments");
  if (fleet) {
    EvLogTap tap;
    return FleetStatusCommand(json);
  }

  // Set up before the client, since its LastError is the fallback reason when the query fails.
  EvLogTap tap;
  VSCleanupClient client;
  // Must come before GetStatus: asking for the status may not start the service it asks about.
  client.SetLaunchAllowed(false);
  VSCleanupStatusReport report;
  if (!client.GetStatus(report)) {
    if (client.ServiceNotRunning()) {
      // Names the places a host could have served: one folder when this user's run folder is the
      // system's, otherwise both the system's and the user's own.
      const std::string where = TqPaths::RunDirIsSystem()
                                    ? TqPaths::RunDir()
                                    : TqPaths::SystemRunDir() + " or " + TqPaths::RunDir();
      std::fprintf(stderr,
                   "vscleanup status: the cleanup service is not running (no host serves %s with "
                   "it); nothing was started\n",
                   where.c_str());
      // A code of its own, so that scripts can tell a stopped service (3) from a query that failed
      // (1).
      return kNotRunning;
    }
    // The client's own connect failure is the more exact reason and wins; then the last logged
    // error, and if both are empty a pointer to the log.
    const std::string why =
        !client.ConnectFailure().empty() ? client.ConnectFailure() : tap.LastError();
    std::fprintf(stderr, "vscleanup status: cannot read the service's status: %s\n",
                 why.empty() ? "see the platform log" : why.c_str());
    return kFailed;
  }
  const std::string text = json ? StatusJson(report) : StatusTable(report);
  std::fputs(text.c_str(), stdout);
  return kOk;
}

}  // namespace tool
