/*
 * Finds problems in the configuration by comparing the raw ini entries with tables of known
 * settings and by loading the same settings through the settings store, the application manager
 * and the providers. ConfigCommand parses the arguments and calls CheckConfiguration, which runs
 * the settings, system instance, fleet and application checks in turn over one ConfigReport. The
 * checks here append lines to its problems or notes and return nothing, so a file that cannot be
 * used does not keep the next check from running. Order matters within an application: key and
 * option lines are written first, because the provider check then leaves out options that already
 * have one.
 */
#include "tools/ConfigCheck.h"

#include <algorithm>
#include <cstdio>
#include <list>
#include <map>
#include <set>
#include <utility>

#include "platform/appmgr/IVMInfo.h"
#include "platform/appmgr/vsAppMgr.h"
#include "platform/base/TqNumber.h"
#include "platform/log/EvLogTap.h"
#include "platform/settings/TQPlatformInfo.h"
#include "platform/settings/TqIniFile.h"
#include "platform/settings/TqKnownSettings.h"
#include "platform/settings/TqPaths.h"
#include "tools/FleetCommands.h"
#include "tools/SystemInstanceCheck.h"
#include "tools/ToolCommon.h"

namespace tool {

namespace {

// Names the checks made below one by one, so a check added or dropped there has to be changed here
// too.
const char kHelp[] =
    "usage: vscleanup config check [--connect]\n"
    "Reads settings.ini, applications.ini and the credentials files as the host would\n"
    "and prints one line for each problem: unknown sections, keys and options (with\n"
    "the nearest known name), values out of range, unknown provider types,\n"
    "applications sharing id numbers, credentials files the host would refuse or\n"
    "misspelt keys in them, and what each provider would refuse of its options\n"
    "(a cleanup command that is missing, not executable or open to others, a URI\n"
    "template without {host}, a missing known hosts file, an empty opt.allowedHosts)\n"
    "and of the credentials' hosts.\n"
    "--connect also opens each credential's host through the provider, and with\n"
    "[Fleet] reaches the etcd cluster and tries what the agent must be allowed there.\n"
    "Exits 0 when all is usable, 1 otherwise.\n";

// An array, not a pointer: CheckApplications cuts the prefix off with sizeof kOptionPrefix - 1,
// which is 5 bytes with the terminator, less 1, so 4.
constexpr char kOptionPrefix[] = "opt.";

// Gives an empty string when no known name is near, so callers append the result without a test.
// |prefix| and |suffix| dress the name as it stands in the file: a nearest section Log with "["
// and "]" becomes " (did you mean [Log]?)".
std::string Suggest(const std::string& name, const std::vector<std::string>& known,
                    const std::string& prefix = "", const std::string& suffix = "") {
  const std::string nearest = TqKnownSettings::Nearest(name, known);
  return nearest.empty() ? "" : " (did you mean " + prefix + nearest + suffix + "?)";
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Reports |key| when it is no known setting (|known| null; with the nearest
// of |keys|) or when its value is out of what |known| allows.
void CheckKey(const TqSettingSpec* known, const std::string& where, const std::string& key,
              const std::string& value, const std::vector<std::string>& keys,
              ConfigReport& report) {
  // Has to come before the value check, which dereferences |known|.
  if (known == nullptr) {
    report.problems.push_back(where + " " + key + ": unknown key" + Suggest(key, keys));
    return;
  }
  const std::string wrong = TqKnownSettings::CheckValue(*known, value);
  if (!wrong.empty()) report.problems.push_back(where + " " + key + " = " + value + ": " + wrong);
}

// Works in two steps: the settings store is asked whether it can be used at all, then the file is
// parsed raw, since going through its sections and keys needs the entries as written. A failure of
// either step ends the check with one "unusable" line.
void CheckSettings(ConfigReport& report) {
  const std::string file = "settings.ini";
  const std::string path = TqPaths::SettingsFile();
  {
    // The settings store itself, so whatever it refuses is reported.
    EvLogTap tap;
    TQPlatformInfo settings;
    std::string ignored;
    // The value read is thrown away; the call is made for the error that LastError then holds.
    settings.getString("Log", "sDestination", ignored);
    if (settings.LastError().IsError()) {
      report.problems.push_back(file + ": unusable: " + settings.LastError().Reason());
      return;
    }
  }
  TqIniDocument document;
  CUxError error = TqIniFile(path).Load(document);
  if (error.IsError()) {
    report.problems.push_back(file + ": unusable: " + error.Reason());
    return;
  }
  // The table holds a section name with each setting, so the same name comes up again and again;
  // it is kept once here, both for the lookup and as a candidate for Suggest.
  std::vector<std::string> sections;
  for (const TqSettingSpec& spec : TqKnownSettings::Settings()) {
    if (std::find(sections.begin(), sections.end(), spec.section) == sections.end()) {
      sections.push_back(spec.section);
    }
  }
  for (const TqIniSection& section : document.Sections()) {
    const std::string where = file + ": [" + section.name + "]";
    if (std::find(sections.begin(), sections.end(), section.name) == sections.end()) {
      report.problems.push_back(where + ": unknown section" +
                                Suggest(section.name, sections, "[", "]"));
      // The keys of an unknown section are passed over: a misspelt section name gives one line
      // instead of one more for each key under it.
      continue;
    }
    // Candidates for the "did you mean" text alone; whether a key is known is decided by Find on
    // the table. A prefix setting is listed with <SERVICE> behind its key, so the suggestion shows
    // that a name has to follow.
    std::vector<std::string> keys;
    for (const TqSettingSpec& spec : TqKnownSettings::Settings()) {
      if (section.name == spec.section)
        keys.push_back(spec.prefix ? spec.key + std::string("<SERVICE>") : spec.key);
    }
    for (const auto& entry : section.entries) {
      CheckKey(TqKnownSettings::Find(TqKnownSettings::Settings(), section.name, entry.first), where,
               entry.first, entry.second, keys, report);
    }
  }
  report.notes.push_back(file + ": " + std::to_string(document.Sections().size()) +
                         " sections checked");
}

// Whether a problem line for the key |key| of the section |where| is among
// |problems| from |from| on.
bool Reported(const ConfigReport& report, size_t from, const std::string& where,
              const std::string& key) {
  const std::string start = where + " " + key;
  // |from| is where the lines of the application in hand begin, so lines of earlier checks are not
  // looked at.
  for (size_t i = from; i < report.problems.size(); ++i) {
    const std::string& line = report.problems[i];
    // The character after the match must end the key. Without that test a line for "opt.hostName =
    // x" would count as one for "opt.host", whose own problem would then be lost. A line shorter
    // than |start| fails the compare, so the index stays within the line.
    if (line.compare(0, start.size(), start) == 0 &&
        (line.size() == start.size() || line[start.size()] == ' ' || line[start.size()] == ':')) {
      return true;
    }
  }
  return false;
}

// What the application's provider would refuse in its options and its
// credentials' hosts, by the provider's own checks; an option that has a
// line already gets no second one.
void CheckProvider(const std::string& where, const vsAppMgr& manager,
                   const std::list<SHostCredentials>& credentials, size_t from,
                   ConfigReport& report) {
  // Runs without --connect as well: the provider is created and asked about its options, but
  // neither Init nor Connect is called on it. The tap has to exist before CreateObject, so that
  // the reason for a failed load can be quoted.
  const VirtualServerInstanceType type = manager.getInstanceType();
  EvLogTap tap;
  IVMInfo* provider = IVMInfo::CreateObject(type);
  if (provider == nullptr) {
    report.problems.push_back(where + " sInstanceType = " + type.name +
                              ": the provider cannot be " + "loaded" +
                              (tap.LastError().empty() ? "" : ": " + tap.LastError()));
    return;
  }
  // The result is held by value, so the provider can go back through DeleteObject before the
  // problems are turned into lines.
  const std::vector<SOptionProblem> problems = provider->CheckOptions(credentials);
  IVMInfo::DeleteObject(provider);
  for (const SOptionProblem& problem : problems) {
    // A problem that names no option is not about one key, so its line carries the application
    // alone and is not compared with earlier lines.
    if (problem.option.empty()) {
      report.problems.push_back(where + ": " + problem.problem);
      continue;
    }
    const std::string key = kOptionPrefix + problem.option;
    if (Reported(report, from, where, key)) continue;
    auto value = type.options.find(problem.option);
    // Keeps an option that is not set apart from one set to nothing: the line reads
    // "opt.allowedHosts: ...", "opt.allowedHosts = (empty): ..." or "opt.allowedHosts = a: ...".
    const std::string shown = value == type.options.end() ? ""
                              : value->second.empty()     ? " = (empty)"
                                                          : " = " + value->second;
    report.problems.push_back(where + " " + key + shown + ": " + problem.problem);
  }
}

// Tries to open each credential's host through the application's provider.
void Connect(const std::string& app, const vsAppMgr& manager, ConfigReport& report) {
  std::list<SHostCredentials> credentials;
  manager.getCredentials(credentials);
  // Having no credentials is a note, not a problem, so it does not add to the problem count.
  if (credentials.empty()) {
    report.notes.push_back("connect [" + app +
                           "]: no credentials: each VM's host is connected when it is cleaned");
    return;
  }
  // Each credential gets its own tap and its own provider, so the error quoted belongs to this
  // host and no state of a failed attempt reaches the next one.
  for (const SHostCredentials& credential : credentials) {
    const std::string who = "connect [" + app + "] " + credential.hostName +
                            (credential.userName.empty() ? "" : " as " + credential.userName);
    EvLogTap tap;
    IVMInfo* provider = IVMInfo::CreateObject(manager.getInstanceType());
    if (provider == nullptr) return;  // reported as an unknown provider type
    // Init and Connect tell success by a value other than 0. The calls are undone in reverse and
    // only as far as they got: Disconnect after a Connect that worked, Uninit after an Init that
    // worked, DeleteObject in either case.
    bool ok = provider->Init(0) != 0;
    if (ok) {
      ok = provider->Connect(credential.hostName, credential.userName, credential.password,
                             credentials) != 0;
      if (ok) provider->Disconnect();
      provider->Uninit(1);
    }
    IVMInfo::DeleteObject(provider);
    if (ok) {
      report.notes.push_back(who + ": ok");
    } else {
      report.problems.push_back(who + ": failed" +
                                (tap.LastError().empty() ? "" : ": " + tap.LastError()));
    }
  }
}

// Takes each application through three stages: its plain keys against the table, its opt. keys
// against the options of the provider it names, and then the application as the manager loads it,
// with the provider's own checks and, with |connect|, real connections. A problem in one
// application does not stop the check of the next.
void CheckApplications(bool connect, ConfigReport& report) {
  const std::string file = "applications.ini";
  const std::string path = TqPaths::ApplicationsFile();
  TqIniDocument document;
  CUxError error = TqIniFile(path).Load(document);
  if (error.IsError()) {
    report.problems.push_back(file + ": unusable: " + error.Reason());
    return;
  }
  if (document.Sections().empty()) {
    report.problems.push_back(file + ": no application configured (" + path +
                              "): no VM can be cleaned");
    return;
  }
  std::vector<std::string> keys;
  for (const TqSettingSpec& spec : TqKnownSettings::ApplicationKeys()) keys.push_back(spec.key);
  const std::vector<std::string> providers = VMInfoRegistry::Names();
  std::map<std::pair<unsigned int, unsigned int>, std::string> owners;
  size_t checked = 0;
  for (const TqIniSection& section : document.Sections()) {
    // Entries here belong to no application, so each gets its own line and the section is not
    // counted in |checked|.
    if (section.name.empty()) {
      for (const auto& entry : section.entries) {
        report.problems.push_back(file + ": " + entry.first + ": key outside any application");
      }
      continue;
    }
    ++checked;
    const std::string where = file + ": [" + section.name + "]";
    // Marks where this application's lines begin. It is used twice below: to stay silent about a
    // failed load that already has a line, and to let CheckProvider see which options were
    // reported.
    const size_t before = report.problems.size();
    for (const auto& entry : section.entries) {
      // Searching backwards from position 0 can match at the start of the key and nowhere else, so
      // this is a plain prefix test.
      if (entry.first.rfind(kOptionPrefix, 0) == 0) continue;  // below, by provider
      CheckKey(TqKnownSettings::Find(TqKnownSettings::ApplicationKeys(), "", entry.first), where,
               entry.first, entry.second, keys, report);
    }
    unsigned int part1 = 0;
    unsigned int part2 = 0;
    const std::string* one = section.Find("nAppIdPart1");
    const std::string* two = section.Find("nAppIdPart2");
    if (one == nullptr || two == nullptr) {
      report.problems.push_back(where + ": nAppIdPart1 and nAppIdPart2 are both needed");
    } else if (TqParseNumber(*one, part1) && TqParseNumber(*two, part2)) {
      // Reached when both numbers parse. emplace leaves an existing entry alone, so the first
      // application in the file keeps the pair: with [A] and [B] both at 1:2, the line is written
      // for [B] and names [A] as the one that job processes of 1:2 get.
      auto taken = owners.emplace(std::make_pair(part1, part2), section.name);
      if (!taken.second) {
        const std::string numbers = std::to_string(part1) + ":" + std::to_string(part2);
        report.problems.push_back(where + ": the same id numbers " + numbers + " as [" +
                                  taken.first->second + "]; job processes of " + numbers +
                                  " get [" + taken.first->second + "]");
      }
    }
    const std::string* type = section.Find("sInstanceType");
    if (type == nullptr || type->empty()) {
      report.problems.push_back(where + ": sInstanceType is missing: no provider cleans its VMs");
    } else if (std::find(providers.begin(), providers.end(), *type) == providers.end()) {
      report.problems.push_back(where + " sInstanceType = " + *type + ": unknown provider type" +
                                Suggest(*type, providers) + "; known: " + Joined(providers));
    } else {
      const std::vector<TqSettingSpec>& options = TqKnownSettings::ProviderOptions(*type);
      std::vector<std::string> names;
      for (const TqSettingSpec& spec : options) names.push_back(spec.key);
      for (const auto& entry : section.entries) {
        // An empty option table means there is nothing to compare with, so the opt. keys are
        // passed over rather than each being called unknown.
        if (entry.first.rfind(kOptionPrefix, 0) != 0 || options.empty()) continue;
        // The table has the names without the prefix: opt.allowedHosts is looked up as
        // allowedHosts. Suggest is therefore given the prefix, to put it back in front of the name
        // it proposes.
        const std::string name = entry.first.substr(sizeof kOptionPrefix - 1);
        const TqSettingSpec* spec = TqKnownSettings::Find(options, "", name);
        if (spec == nullptr) {
          report.problems.push_back(where + " " + entry.first + ": unknown option of the " + *type +
                                    " provider" + Suggest(name, names, kOptionPrefix));
          continue;
        }
        const std::string wrong = TqKnownSettings::CheckValue(*spec, entry.second);
        if (!wrong.empty()) {
          report.problems.push_back(where + " " + entry.first + " = " + entry.second + ": " +
                                    wrong);
        }
      }
    }
    // The application manager loads it as the host would: that is where a
    // credentials file is accepted or refused.
    EvLogTap tap;
    vsAppMgr manager;
    manager.setAppIdStr(section.name.c_str());
    const int code = manager.querySettings();
    // These two codes are kept apart from other load errors because the provider's checks below
    // still run after them, while another error skips those checks.
    const bool credentialsFailed =
        code == kVsAppCredentialsInsecure || code == kVsAppCredentialsUnreadable;
    // Refused credentials are reported whatever came before. Another load error gets a line only
    // when the application has none yet: after "sInstanceType is missing", for example, no "not
    // loadable" follows.
    if (credentialsFailed) {
      report.problems.push_back(where + " sCredentialsFile: refused: " + tap.LastError());
    } else if (manager.isRetCodeError(code) && report.problems.size() == before) {
      report.problems.push_back(where + ": not loadable: " + tap.LastError());
    }
    // Read whatever the load returned, so an application that loaded can still get lines about its
    // credentials file.
    for (const std::string& problem : manager.problems()) {
      report.problems.push_back(where + " sCredentialsFile: " + problem);
    }
    // The provider's own checks, on what the host would hand it: its
    // options, and the credentials when they could be read.
    if (!manager.isRetCodeError(code) || credentialsFailed) {
      std::list<SHostCredentials> credentials;
      manager.getCredentials(credentials);
      // A type that is not registered would fail in CreateObject and add a "cannot be loaded"
      // line, so CheckProvider is called for registered types alone.
      if (std::find(providers.begin(), providers.end(), manager.getInstanceType().name) !=
          providers.end()) {
        CheckProvider(where, manager, credentials, before, report);
      }
    }
    // Depends on the load code, not on the lines written so far: an application with an unknown
    // key is still connected if the manager loaded it.
    if (connect && !manager.isRetCodeError(code)) Connect(section.name, manager, report);
  }
  report.notes.push_back(file + ": " + std::to_string(checked) + " applications checked");
}

}  // namespace

// The order of the calls is the order of the printed lines. |connect| goes to the fleet and
// application checks, while the other two run the same way with or without it.
ConfigReport CheckConfiguration(bool connect) {
  ConfigReport report;
  CheckSettings(report);
  CheckSystemInstance(report);
  CheckFleet(connect, report.problems, report.notes);
  CheckApplications(connect, report);
  return report;
}

int ConfigCommand(int argc, char** argv) {
  bool connect = false;
  // The empty last entry ends the table, as getopt_long expects; 'c' is the code the lambda below
  // receives for --connect.
  static const option kOptions[] = {{"connect", no_argument, nullptr, 'c'}, {}};
  std::vector<std::string> positional;
  const int parsed = ParseOptions(
      argc, argv, "", kOptions, kHelp,
      [&](int code, const char*) -> std::string {
        if (code == 'c') connect = true;
        return "";
      },
      positional);
  // Zero or more is a finished exit code, returned as it is; a negative result means the command
  // goes on.
  if (parsed >= 0) return parsed;
  // Exactly one word may be left once the options are taken out, so "check extra" is turned down
  // just like no word at all.
  if (positional.size() != 1 || positional[0] != "check") {
    return Usage(kHelp, "the config command is: config check [--connect]");
  }
  const ConfigReport report = CheckConfiguration(connect);
  // Problems come before notes, and the verdict is the last line, so it stays in sight after a
  // long list.
  for (const std::string& line : report.problems) std::printf("%s\n", line.c_str());
  for (const std::string& line : report.notes) std::printf("%s\n", line.c_str());
  if (report.Usable()) {
    std::printf("configuration in %s is usable\n", TqPaths::EtcDir().c_str());
    return kOk;
  }
  // One problem reads "1 problem in", while two read "2 problems in".
  std::printf("%zu problem%s in %s\n", report.problems.size(),
              report.problems.size() == 1 ? "" : "s", TqPaths::EtcDir().c_str());
  return kFailed;
}

}  // namespace tool
