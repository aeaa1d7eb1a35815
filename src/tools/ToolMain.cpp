// vscleanup: the command-line tool of the VM cleanup library.
//
//   vscleanup check TEXT
//   vscleanup generate --job ID --app APPID --vm-host H --vm-name N --vm-guid G --vm-cleanup C
//   vscleanup run TEXT
//   vscleanup status [--fleet] [--json]
//   vscleanup config check [--connect]
//   vscleanup credentials set APP HOST [--user U]
//   vscleanup watch --job ID --app P1:P2 --vm HOST NAME GUID CLEANUP [--vm ...] -- COMMAND...
//
// Options are read with getopt_long: --opt=value and --opt value, "--" ends
// them. Exit codes: 0 success, 1 failure (standard output not written
// included), 2 bad usage, 3 (status) the service is not running; watch
// exits with its command's status.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/base/TqNumber.h"
#include "tools/ConfigCheck.h"
#include "tools/CredentialsCommand.h"
#include "tools/RunCommand.h"
#include "tools/StatusCommand.h"
#include "tools/ToolCommon.h"
#include "tools/WatchCommand.h"
#include "vscleanup/VSCleanupLib.h"
#include "vscleanup/vscleanup.h"

#ifndef VSC_VERSION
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
    "usage: vscleanup generate --job ID --app APPID --vm-host HOST --vm-name NAME\n"
    "                          --vm-guid GUID --vm-cleanup CLEANUP\n"
    "Prints the cleanup string of one VM. ID is a decimal job id; no value may hold a\n"
    "double quote, the application id no blank.\n";

const char kWatchHelp[] =
    "usage: vscleanup watch --job ID --app P1:P2 --vm HOST NAME GUID CLEANUP [--vm ...]\n"
    "                       -- COMMAND [ARGS...]\n"
    "Registers itself and the VMs with the cleanup service, runs COMMAND and waits,\n"
    "passing SIGTERM and SIGINT on to it. When COMMAND exits 0 the VMs count as taken\n"
    "back; otherwise the service cleans them at once. If this process is killed, the\n"
    "service cleans them when it notices. Exits with COMMAND's status.\n";

bool ParseAppNumbers(const char* text, unsigned int& part1, unsigned int& part2) {
  const std::string_view both(text);
  const size_t colon = both.find(':');
  return colon != std::string_view::npos && TqParseNumber(both.substr(0, colon), part1) &&
         TqParseNumber(both.substr(colon + 1), part2);
}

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

int Watch(int argc, char** argv) {
  static const option kOptions[] = {{"job", required_argument, nullptr, 'j'},
                                    {"app", required_argument, nullptr, 'a'},
                                    {"vm", required_argument, nullptr, 'v'},
                                    {}};
  WatchRequest request;
  bool haveJob = false;
  bool haveApp = false;
  const int parsed = ParseOptions(
      argc, argv, "", kOptions, kWatchHelp,
      [&](int code, const char* value) -> std::string {
        switch (code) {
          case 'j':
            haveJob = true;
            return TqParseNumber(value, request.jobId) ? ""
                                                       : "--job must be a whole decimal number";
          case 'a':
            haveApp = true;
            return ParseAppNumbers(value, request.appIdPart1, request.appIdPart2)
                       ? ""
                       : "--app must be two numbers P1:P2";
          case 'v':
            // HOST is the option's value; NAME, GUID and CLEANUP follow it.
            if (optind + 2 >= argc) return "--vm needs HOST NAME GUID CLEANUP";
            request.vms.push_back(
                WatchedVM{value, argv[optind], argv[optind + 1], argv[optind + 2]});
            optind += 3;
            return "";
        }
        return "";
      },
      request.command, true);
  if (parsed >= 0) return parsed;
  if (!haveJob || !haveApp) return Usage(kWatchHelp, "--job and --app are required");
  if (request.command.empty()) return Usage(kWatchHelp, "no COMMAND after --");
  return RunWatch(request);
}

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

int main(int argc, char** argv) {
  const int code = Dispatch(argc, argv);
  // What was printed must have reached standard output (a full disk, a
  // closed file): a report that was lost is not a success.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "vscleanup: cannot write standard output: %s\n",
                 errno != 0 ? std::strerror(errno) : "write error");
    return code == kOk ? kFailed : code;
  }
  return code;
}
