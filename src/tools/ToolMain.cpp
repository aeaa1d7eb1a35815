// vscleanup: the command-line tool of the VM cleanup library.
//
//   vscleanup check TEXT
//   vscleanup generate --job ID --app APP --vm-host H --vm-name N --vm-guid G --vm-cleanup C
//   vscleanup run TEXT
//   vscleanup status [--fleet] [--json]
//   vscleanup config check [--connect]
//   vscleanup credentials set APP HOST [--user U]
//   vscleanup watch --job ID --app APP --vm HOST NAME GUID CLEANUP [--vm ...] -- COMMAND...
//
// APP is an application's id string or its two id numbers P1:P2.
//
// Options are read with getopt_long: --opt=value and --opt value, "--" ends
// them. Exit codes: 0 success, 1 failure (standard output not written
// included), 2 bad usage, 3 (status) the service is not running; watch
// exits with its command's status.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/appmgr/vsAppMgr.h"
#include "platform/base/TqNumber.h"
#include "platform/log/EvEscape.h"
#include "platform/log/EvLogTap.h"
#include "platform/providers/CleanupActions.h"
#include "platform/settings/TqPaths.h"
#include "tools/ConfigCheck.h"
#include "tools/CredentialsCommand.h"
#include "tools/RunCommand.h"
#include "tools/StatusCommand.h"
#include "tools/ToolCommon.h"
#include "tools/WatchCommand.h"
#include "vscleanup/VSCleanupLib.h"
#include "vscleanup/vscleanup.h"

#ifndef VSC_VERSION
// Used when the build defines no version, so that --version still prints something.
#define VSC_VERSION "unknown"
#endif

using namespace tool;

namespace {

const char kMainHelp[] =
    "usage: vscleanup COMMAND [ARGS]\n"
    "       vscleanup --version\n"
    "Makes sure the VMs a job works with are not left behind.\n"
    "\n"
    "commands:\n"
    "  check TEXT                  exit 0 when TEXT is a cleanup string, else 1\n"
    "  generate ...                print the cleanup string of one VM\n"
    "  run TEXT                    have the cleanup service execute a cleanup string now\n"
    "  status [--fleet] [--json]   what the cleanup service (or the farm) tracks\n"
    "  config check [--connect]    check the configuration files\n"
    "  credentials set APP HOST    write a host's credential of an application\n"
    "  watch ...                   run a job's command; clean its VMs if the job fails or dies\n"
    "\n"
    "\"vscleanup COMMAND --help\" describes each. AGENT_ROOT selects the platform root.\n";

const char kCheckHelp[] =
    "usage: vscleanup check TEXT\n"
    "Exits 0 when TEXT is a cleanup string (it begins with VSBEX), else 1.\n";

const char kGenerateHelp[] =
    "usage: vscleanup generate --job ID --app APP --vm-host HOST --vm-name NAME\n"
    "                          --vm-guid GUID --vm-cleanup CLEANUP\n"
    "Prints the cleanup string of one VM. ID is a decimal job id; APP the application's\n"
    "id string, or its two id numbers as P1:P2 (then looked up in applications.ini).\n"
    "No value may hold a double quote, the application id no blank.\n";

const char kWatchHelp[] =
    "usage: vscleanup watch --job ID --app APP --vm HOST NAME GUID CLEANUP [--vm ...]\n"
    "                       -- COMMAND [ARGS...]\n"
    "Registers itself and the VMs with the cleanup service, runs COMMAND and waits,\n"
    "passing SIGTERM and SIGINT on to it. When COMMAND exits 0 the VMs count as taken\n"
    "back; otherwise the service cleans them at once. If this process is killed, the\n"
    "service cleans them when it notices. APP is the application's two id numbers as\n"
    "P1:P2 or its id string; an application applications.ini does not have, and a VM\n"
    "its provider could not clean (a cleanup text it does not read, a GUID that is no\n"
    "UUID for libvirt), are refused before COMMAND runs. --vm takes exactly four\n"
    "values. Exits with COMMAND's status, or 1 when the VMs could not be taken back.\n";

// --app: the application's two id numbers "P1:P2", or else its id string.
struct AppArgument {
  bool byNumbers = false;
  std::string id;
  unsigned int part1 = 0;
  unsigned int part2 = 0;
};

AppArgument ParseApp(const std::string& text) {
  AppArgument app;
  const size_t colon = text.find(':');
  const std::string_view both(text);
  app.byNumbers = colon != std::string::npos && TqParseNumber(both.substr(0, colon), app.part1) &&
                  TqParseNumber(both.substr(colon + 1), app.part2);
  if (!app.byNumbers) app.id = text;
  return app;
}

std::string AppName(const AppArgument& app) {
  return app.byNumbers
             ? "with the id numbers " + std::to_string(app.part1) + ":" + std::to_string(app.part2)
             : "[" + EvEscape(app.id) + "]";
}

// Looks |app| up in applications.ini as the service would, its section only
// (the credentials may be another user's). kVsAppOk with |manager| holding
// it, or the code, with |problem| saying what is wrong.
int LookUpApp(const AppArgument& app, vsAppMgr& manager, std::string& problem) {
  EvLogTap tap;
  if (app.byNumbers) {
    manager.setAppId(app.part1, app.part2);
  } else {
    manager.setAppIdStr(app.id.c_str());
  }
  const int code = manager.queryApplication();
  const std::string file = TqPaths::ApplicationsFile();
  if (code == kVsAppNotFound ||
      (code == kVsAppConfigUnreadable && access(file.c_str(), F_OK) != 0 && errno == ENOENT)) {
    problem = "no application " + AppName(app) + " in " + file;
    return kVsAppNotFound;
  }
  if (manager.isRetCodeError(code)) {
    problem = "cannot look up the application " + AppName(app) + ": " + EvEscape(tap.LastError());
  }
  return code;
}

// Prints nothing for a valid call; the exit status is the answer.
int Check(int argc, char** argv) {
  std::vector<std::string> positional;
  const int parsed = ParseOptions(
      argc, argv, "", nullptr, kCheckHelp, [](int, const char*) { return std::string(); },
      positional);
  if (parsed >= 0) return parsed;
  if (positional.size() != 1) return Usage(kCheckHelp, "check takes one TEXT");
  return IsVSCleanupString(positional[0].c_str()) == 1 ? kOk : kFailed;
}

int Generate(int argc, char** argv) {
  static const option kOptions[] = {{"job", required_argument, nullptr, 'j'},
                                    {"app", required_argument, nullptr, 'a'},
                                    {"vm-host", required_argument, nullptr, 'H'},
                                    {"vm-name", required_argument, nullptr, 'N'},
                                    {"vm-guid", required_argument, nullptr, 'G'},
                                    {"vm-cleanup", required_argument, nullptr, 'C'},
                                    {}};
  std::map<int, std::string> values;
  std::map<int, std::string> names;
  for (const option* o = kOptions; o->name != nullptr; ++o)
    names[o->val] = std::string("--") + o->name;
  std::vector<std::string> positional;
  const int parsed = ParseOptions(
      argc, argv, "", kOptions, kGenerateHelp,
      [&](int code, const char* value) -> std::string {
        if (!values.emplace(code, value).second) return names[code] + " given twice";
        return "";
      },
      positional);
  if (parsed >= 0) return parsed;
  if (!positional.empty()) return Usage(kGenerateHelp, "unexpected argument " + positional[0]);
  for (const option* o = kOptions; o->name != nullptr; ++o) {  // in the order of the usage
    const std::string& value = values[o->val];
    if (value.empty()) return Usage(kGenerateHelp, names[o->val] + " is missing or empty");
    if (value.find('"') != std::string::npos) {
      return Usage(kGenerateHelp, names[o->val] + " may not hold a double quote");
    }
  }
  if (values['a'].find(' ') != std::string::npos) {
    return Usage(kGenerateHelp, "--app may not hold a blank");
  }
  // A cleanup string names the application by its id string.
  const AppArgument app = ParseApp(values['a']);
  if (app.byNumbers) {
    vsAppMgr manager;
    std::string problem;
    const int code = LookUpApp(app, manager, problem);
    if (code == kVsAppNotFound) return Usage(kGenerateHelp, problem);
    if (manager.isRetCodeError(code)) {
      std::fprintf(stderr, "vscleanup generate: %s\n", problem.c_str());
      return kFailed;
    }
    values['a'] = manager.appIdStr();
  }
  TQJobID job = 0;
  if (!TqParseNumber(values['j'], job)) {
    return Usage(kGenerateHelp, "--job must be a whole decimal number");
  }
  std::string text = vscleanup::GenerateVSCleanupString(job, values['a'], values['H'], values['N'],
                                                        values['G'], values['C']);
  text.pop_back();  // the NUL
  std::printf("%s\n", text.c_str());
  return kOk;
}

// Whether |text| may be one of --vm's values: there, not empty, not an
// option.
bool IsVMValue(const char* text) {
  return text != nullptr && text[0] != '\0' && std::strncmp(text, "--", 2) != 0;
}

int Watch(int argc, char** argv) {
  static const option kOptions[] = {{"job", required_argument, nullptr, 'j'},
                                    {"app", required_argument, nullptr, 'a'},
                                    {"vm", required_argument, nullptr, 'v'},
                                    {}};
  static const char* const kVMValues[] = {"HOST", "NAME", "GUID", "CLEANUP"};
  WatchRequest request;
  bool haveJob = false;
  std::string appText;
  const int parsed = ParseOptions(
      argc, argv, "", kOptions, kWatchHelp,
      [&](int code, const char* value) -> std::string {
        switch (code) {
          case 'j':
            haveJob = true;
            return TqParseNumber(value, request.jobId) ? ""
                                                       : "--job must be a whole decimal number";
          case 'a':
            appText = value;
            return "";
          case 'v': {
            // HOST is the option's value; NAME, GUID and CLEANUP follow it.
            // A value that is missing, empty or an option ("--", "--vm")
            // means one was left out.
            const char* values[] = {value, optind < argc ? argv[optind] : nullptr,
                                    optind + 1 < argc ? argv[optind + 1] : nullptr,
                                    optind + 2 < argc ? argv[optind + 2] : nullptr};
            for (int i = 0; i < 4; ++i) {
              if (IsVMValue(values[i])) continue;
              return std::string(
                         "--vm takes four values, HOST NAME GUID CLEANUP, none empty or "
                         "beginning with --; ") +
                     (values[i] == nullptr ? std::string("the arguments end")
                                           : "\"" + EvEscape(values[i]) + "\" stands") +
                     " where " + kVMValues[i] + " should be";
            }
            request.vms.push_back(WatchedVM{values[0], values[1], values[2], values[3]});
            optind += 3;
            return "";
          }
        }
        return "";
      },
      request.command, true);
  if (parsed >= 0) return parsed;
  if (!haveJob || appText.empty()) return Usage(kWatchHelp, "--job and --app are required");
  if (request.command.empty()) return Usage(kWatchHelp, "no COMMAND after --");

  // What can be known before the command starts: that the application
  // exists, and that its provider could clean these VMs at all.
  const AppArgument app = ParseApp(appText);
  vsAppMgr manager;
  std::string problem;
  const int code = LookUpApp(app, manager, problem);
  if (code == kVsAppNotFound) return Usage(kWatchHelp, problem + "; the command was not run");
  if (manager.isRetCodeError(code)) {
    // A configuration closed to this user may still be open to the
    // service's: id numbers can go to it unchecked, an id string cannot.
    if (!app.byNumbers) {
      std::fprintf(stderr, "vscleanup watch: %s; the command was not run\n", problem.c_str());
      return kFailed;
    }
    std::fprintf(stderr, "vscleanup watch: %s; going on unchecked\n", problem.c_str());
    request.appIdPart1 = app.part1;
    request.appIdPart2 = app.part2;
    return RunWatch(request);
  }
  if (!manager.hasAppIdNumbers()) {
    return Usage(kWatchHelp, "application " + AppName(app) +
                                 " has no nAppIdPart1 and nAppIdPart2 to register under; the "
                                 "command was not run");
  }
  request.appIdPart1 = manager.appIdPart1();
  request.appIdPart2 = manager.appIdPart2();
  const std::string type = manager.getInstanceType().name;
  for (const WatchedVM& vm : request.vms) {
    const std::string refused = CleanupTargetProblem(type, vm.guid, vm.cleanup);
    if (!refused.empty()) {
      return Usage(kWatchHelp, "--vm [" + EvEscape(vm.name) + "]: the " + EvEscape(type) +
                                   " provider of application [" + EvEscape(manager.appIdStr()) +
                                   "] cannot clean it: " + EvEscape(refused) +
                                   "; the command was not run");
    }
  }
  return RunWatch(request);
}

// Picks the command by its exact name; abbreviations are not accepted. Help and version are
// answered here only as the first argument, so a --help after a command reaches that command's
// parser.
int Dispatch(int argc, char** argv) {
  if (argc < 2) return Usage(kMainHelp, "no command given");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kMainHelp, stdout);
    return kOk;
  }
  if (command == "--version" || command == "-V") {
    std::printf("vscleanup %s\n", VSC_VERSION);
    return kOk;
  }
  // Each command parses its own options; its name stands in for argv[0].
  const int commandArgc = argc - 1;
  // For "vscleanup check TEXT" argc goes from 3 to 2 and element 0 is "check". getopt skips
  // element 0, so its scan starts at TEXT.
  char** commandArgv = argv + 1;
  if (command == "check") return Check(commandArgc, commandArgv);
  if (command == "generate") return Generate(commandArgc, commandArgv);
  if (command == "run") return RunCommand(commandArgc, commandArgv);
  if (command == "status") return StatusCommand(commandArgc, commandArgv);
  if (command == "config") return ConfigCommand(commandArgc, commandArgv);
  if (command == "credentials") return CredentialsCommand(commandArgc, commandArgv);
  if (command == "watch") return Watch(commandArgc, commandArgv);
  return Usage(kMainHelp, "unknown command " + command);
}

}  // namespace

// Every command returns through here instead of calling exit(), which lets the output check below
// cover them all.
int main(int argc, char** argv) {
  const int code = Dispatch(argc, argv);
  // What was printed must have reached standard output (a full disk, a
  // closed file): a report that was lost is not a success.
  errno = 0;
  // fflush reports a failure to write what is still buffered, and ferror one from an earlier
  // write. In the second case errno may still be 0, hence the plain "write error".
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "vscleanup: cannot write standard output: %s\n",
                 errno != 0 ? std::strerror(errno) : "write error");
    // Only success is turned into a failure; a code that already tells of a problem, such as 2 or
    // 3, is kept.
    return code == kOk ? kFailed : code;
  }
  return code;
}
