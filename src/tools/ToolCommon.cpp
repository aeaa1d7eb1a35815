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
  for (const option* o = options; o != nullptr && o->name != nullptr; ++o) all.push_back(*o);
  all.push_back(option{"help", no_argument, nullptr, 'h'});
  all.push_back(option{nullptr, 0, nullptr, 0});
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
      return Usage(help,
                   "unknown option " +
                       (optopt != 0 ? std::string("-") + static_cast<char>(optopt) : written));
    }
    if (code == ':') {
      const std::string name = optopt != 0 ? std::string("-") + static_cast<char>(optopt) : written;
      return Usage(help, name.substr(0, name.find('=')) + " needs a value");
    }
    const std::string problem = take(code, optarg);
    if (!problem.empty()) return Usage(help, problem);
  }
  for (int i = optind; i < argc; ++i) positional.push_back(argv[i]);
  return -1;
}

std::string FormatTime(time_t when) {
  if (when == 0) return "-";
  struct tm local {};
  char text[32];
  if (localtime_r(&when, &local) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    return std::to_string(static_cast<long long>(when));
  }
  return text;
}

}  // namespace tool
