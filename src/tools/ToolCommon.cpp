/*
 * Gives the commands one way to parse options, report misuse and show times. ParseOptions runs
 * getopt_long over the arguments, hands each option to the command's callback and collects the
 * rest as positional. It works through getopt's global variables, so scans must not overlap,
 * though a callback may read optind while its scan runs.
 */
#include "tools/ToolCommon.h"

#include <cstdio>
#include <cstring>

namespace tool {

int Usage(const char* help, const std::string& problem) {
  std::fprintf(stderr, "vscleanup: %s\n%s", problem.c_str(), help);
  return kUsage;
}

int ParseOptions(int argc, char** argv, const char* shortOptions, const option* options,
                 const char* help, const std::function<std::string(int, const char*)>& take,
                 std::vector<std::string>& positional, bool stopAtPositional) {
  std::vector<option> all;
  // The table is copied so that --help and a fresh end entry can be appended; null |options| means
  // none but --help.
  for (const option* o = options; o != nullptr && o->name != nullptr; ++o) all.push_back(*o);
  all.push_back(option{"help", no_argument, nullptr, 'h'});
  all.push_back(option{nullptr, 0, nullptr, 0});
  // The leading ':' makes getopt return ':' for a missing value instead of '?'. '+' stops the scan
  // at the first positional argument.
  const std::string spec = std::string(stopAtPositional ? "+:" : ":") + shortOptions + "h";
  optind = 0;  // a fresh scan, GNU getopt's full reset
  opterr = 0;
  for (;;) {
    const int code = getopt_long(argc, argv, spec.c_str(), all.data(), nullptr);
    if (code == -1) break;
    const std::string written = optind >= 1 && optind - 1 < argc ? argv[optind - 1] : "";
    if (code == 'h') {
      std::fputs(help, stdout);
      return kOk;
    }
    if (code == '?') {
      // "--name=value" of an option without a value: getopt gives its code
      // in optopt, which is no short option of that name.
      const std::string name = written.substr(0, written.find('='));
      // For "--json=x" the name is "--json". Comparing only the typed length also matches an
      // abbreviation such as "--js=x", and the message then gives the full name.
      if (optopt != 0 && written.rfind("--", 0) == 0 && name.size() < written.size()) {
        for (const option& o : all) {
          if (o.name != nullptr && o.val == optopt && o.has_arg == no_argument &&
              std::strncmp(o.name, name.c_str() + 2, name.size() - 2) == 0) {
            return Usage(help, std::string("--") + o.name + " takes no value");
          }
        }
      }
      return Usage(help,
                   "unknown option " +
                       (optopt != 0 ? std::string("-") + static_cast<char>(optopt) : written));
    }
    if (code == ':') {
      const std::string name = optopt != 0 ? std::string("-") + static_cast<char>(optopt) : written;
      return Usage(help, name.substr(0, name.find('=')) + " needs a value");
    }
    // The first problem ends the scan, so later options never reach |take|.
    const std::string problem = take(code, optarg);
    if (!problem.empty()) return Usage(help, problem);
  }
  // Without '+', getopt has moved the positional arguments behind the options, so they all start
  // at optind.
  for (int i = optind; i < argc; ++i) positional.push_back(argv[i]);
  return -1;
}

std::string FormatTime(time_t when) {
  if (when == 0) return "-";
  struct tm local {};
  char text[32];
  // A time that cannot be converted or formatted is shown as its plain number of seconds.
  if (localtime_r(&when, &local) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    return std::to_string(static_cast<long long>(when));
  }
  return text;
}

}  // namespace tool
