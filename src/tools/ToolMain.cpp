// vscleanup: the command-line tool of the VM cleanup library.
//
//   vscleanup check TEXT
//   vscleanup generate --job ID --app APPID --vm-host H --vm-name N --vm-guid G --vm-cleanup C
//   vscleanup run TEXT
//   vscleanup watch --job ID --app P1:P2 --vm HOST NAME GUID CLEANUP [--vm ...] -- COMMAND...
//
// Exit codes: 0 success, 1 failure, 2 bad usage; watch exits with its
// command's status.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/TqNumber.h"
#include "platform/log/EvLogFile.h"
#include "platform/settings/TqPaths.h"
#include "tools/WatchCommand.h"
#include "vscleanup/VSCleanupLib.h"
#include "vscleanup/vscleanup.h"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

const char kMainHelp[] =
    "usage: vscleanup COMMAND [ARGS]\n"
    "Makes sure the VMs a job works with are not left behind.\n"
    "\n"
    "commands:\n"
    "  check TEXT       exit 0 when TEXT is a cleanup string, else 1\n"
    "  generate ...     print the cleanup string of one VM\n"
    "  run TEXT         have the cleanup service execute a cleanup string now\n"
    "  watch ...        run a job's command; clean its VMs if the job fails or dies\n"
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

const char kRunHelp[] =
    "usage: vscleanup run TEXT\n"
    "Has the cleanup service execute the cleanup string TEXT now and waits for its\n"
    "answer. Exits 0 when it succeeded, 1 with the reason otherwise.\n";

const char kWatchHelp[] =
    "usage: vscleanup watch --job ID --app P1:P2 --vm HOST NAME GUID CLEANUP [--vm ...]\n"
    "                       -- COMMAND [ARGS...]\n"
    "Registers itself and the VMs with the cleanup service, runs COMMAND and waits,\n"
    "passing SIGTERM and SIGINT on to it. When COMMAND exits 0 the VMs count as taken\n"
    "back; otherwise the service cleans them at once. If this process is killed, the\n"
    "service cleans them when it notices. Exits with COMMAND's status.\n";

int Usage(const char* help, const std::string& problem) {
  std::fprintf(stderr, "vscleanup: %s\n%s", problem.c_str(), help);
  return kUsage;
}

bool WantsHelp(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    if (std::strcmp(argv[i], "--") == 0) return false;
  }
  return false;
}

bool ParseJob(const char* text, TQJobID& job) { return TqParseNumber(text, job); }

bool ParseAppNumbers(const char* text, unsigned int& part1, unsigned int& part2) {
  const std::string_view both(text);
  const size_t colon = both.find(':');
  return colon != std::string_view::npos && TqParseNumber(both.substr(0, colon), part1) &&
         TqParseNumber(both.substr(colon + 1), part2);
}

int Check(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return std::fputs(kCheckHelp, stdout), kOk;
  if (argc != 1) return Usage(kCheckHelp, "check takes one TEXT");
  return IsVSCleanupString(argv[0]) == 1 ? kOk : kFailed;
}

int Generate(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return std::fputs(kGenerateHelp, stdout), kOk;
  std::map<std::string, std::string> values;
  const std::vector<std::string> keys = {"--job",     "--app",     "--vm-host",
                                         "--vm-name", "--vm-guid", "--vm-cleanup"};
  for (int i = 0; i < argc; ++i) {
    const std::string key = argv[i];
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      return Usage(kGenerateHelp, "unknown option " + key);
    }
    if (i + 1 >= argc) return Usage(kGenerateHelp, key + " needs a value");
    if (!values.emplace(key, argv[++i]).second) return Usage(kGenerateHelp, key + " given twice");
  }
  for (const std::string& key : keys) {
    if (values.count(key) == 0 || values[key].empty()) {
      return Usage(kGenerateHelp, key + " is missing or empty");
    }
    if (values[key].find('"') != std::string::npos) {
      return Usage(kGenerateHelp, key + " may not hold a double quote");
    }
  }
  if (values["--app"].find(' ') != std::string::npos) {
    return Usage(kGenerateHelp, "--app may not hold a blank");
  }
  TQJobID job = 0;
  if (!ParseJob(values["--job"].c_str(), job)) {
    return Usage(kGenerateHelp, "--job must be a whole decimal number");
  }
  std::string text = vscleanup::GenerateVSCleanupString(job, values["--app"], values["--vm-host"],
                                                        values["--vm-name"], values["--vm-guid"],
                                                        values["--vm-cleanup"]);
  text.pop_back();  // the NUL
  std::printf("%s\n", text.c_str());
  return kOk;
}

// Passes every log record on, keeping the last error line for the user.
class ErrorKeeper final : public EvLogFile {
 public:
  ErrorKeeper() : next_(EvLogFile::Default()) { EvLogFile::SetDefault(this); }
  ~ErrorKeeper() override { EvLogFile::SetDefault(nullptr); }
  void Write(const EvRecord& record) override {
    if (record.level == kEvLevelError && record.message != nullptr) {
      std::lock_guard<std::mutex> lock(mutex_);
      last_ = *record.message;
    }
    next_->Write(record);
  }
  std::string Last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  EvLogFile* next_;
  std::mutex mutex_;
  std::string last_;
};

int Run(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return std::fputs(kRunHelp, stdout), kOk;
  if (argc != 1) return Usage(kRunHelp, "run takes one TEXT");
  if (IsVSCleanupString(argv[0]) != 1) {
    std::fprintf(stderr,
                 "vscleanup run: TEXT is not a cleanup string (it must begin with VSBEX; "
                 "vscleanup generate writes one)\n");
    return kFailed;
  }
  ErrorKeeper errors;
  if (ProcessVSCleanupString(argv[0]) != 0) return kOk;
  const std::string why = errors.Last();
  std::fprintf(stderr, "vscleanup run: the cleanup failed: %s (more in %s/agent.log)\n",
               why.empty() ? "the service reported a failure" : why.c_str(),
               TqPaths::LogDir().c_str());
  return kFailed;
}

int Watch(int argc, char** argv) {
  if (WantsHelp(argc, argv)) return std::fputs(kWatchHelp, stdout), kOk;
  WatchRequest request;
  bool haveJob = false;
  bool haveApp = false;
  int i = 0;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--job" && i + 1 < argc) {
      if (!ParseJob(argv[++i], request.jobId)) {
        return Usage(kWatchHelp, "--job must be a whole decimal number");
      }
      haveJob = true;
    } else if (arg == "--app" && i + 1 < argc) {
      if (!ParseAppNumbers(argv[++i], request.appIdPart1, request.appIdPart2)) {
        return Usage(kWatchHelp, "--app must be two numbers P1:P2");
      }
      haveApp = true;
    } else if (arg == "--vm" && i + 4 < argc) {
      request.vms.push_back(WatchedVM{argv[i + 1], argv[i + 2], argv[i + 3], argv[i + 4]});
      i += 4;
    } else {
      return Usage(kWatchHelp, "unexpected argument " + arg);
    }
  }
  for (; i < argc; ++i) request.command.push_back(argv[i]);
  if (!haveJob || !haveApp) return Usage(kWatchHelp, "--job and --app are required");
  if (request.command.empty()) return Usage(kWatchHelp, "no COMMAND after --");
  return RunWatch(request);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(kMainHelp, "no command given");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kMainHelp, stdout);
    return kOk;
  }
  if (command == "check") return Check(argc - 2, argv + 2);
  if (command == "generate") return Generate(argc - 2, argv + 2);
  if (command == "run") return Run(argc - 2, argv + 2);
  if (command == "watch") return Watch(argc - 2, argv + 2);
  return Usage(kMainHelp, "unknown command " + command);
}
