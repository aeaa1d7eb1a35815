// Shared pieces of the vscleanup tool's commands: exit codes, usage
// messages, option parsing with getopt_long, and how times are shown.
#ifndef VSCLEANUP_TOOLS_TOOLCOMMON_H
#define VSCLEANUP_TOOLS_TOOLCOMMON_H

#include <getopt.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace tool {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNotRunning = 3;  // status: no service to ask (as systemctl status)

// Prints "vscleanup: |problem|" and |help| to standard error; returns kUsage.
int Usage(const char* help, const std::string& problem);

// One command's options. |options| ends with a zero entry; every option
// with a short form lists it in |shortOptions| (getopt syntax, without the
// leading ':' and '+', which are added). "--help" and "-h" are handled
// here. |take| gets each option's code and value (null without one) and
// returns an empty text or the problem with it. Positional arguments land
// in |positional|; with |stopAtPositional| the first one and all that
// follow it are positional (a command line to run), otherwise options may
// follow them. "--" ends the options.
//
// Returns -1 to go on, or the exit code to end with (help printed: kOk;
// bad usage: kUsage, after a line saying what is wrong).
int ParseOptions(int argc, char** argv, const char* shortOptions, const option* options,
                 const char* help, const std::function<std::string(int, const char*)>& take,
                 std::vector<std::string>& positional, bool stopAtPositional = false);

// "2024-05-01 10:00:00" in local time; "-" for 0.
std::string FormatTime(time_t when);

}  // namespace tool

#endif  // VSCLEANUP_TOOLS_TOOLCOMMON_H
