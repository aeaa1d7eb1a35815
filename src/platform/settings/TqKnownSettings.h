// TqKnownSettings: every setting, application key and provider option the
// platform reads, with what its value may be. "vscleanup config check"
// checks configuration files against it and proposes the nearest known
// name for a misspelt one.
//
// This is the one list of them: whoever adds a setting, an application key
// or a provider option adds it to the tables in TqKnownSettings.cpp.
#ifndef TQPLATFORM_TQKNOWNSETTINGS_H
#define TQPLATFORM_TQKNOWNSETTINGS_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/TqExport.h"

struct TqSettingSpec {
  enum Kind {
    kNumber,        // whole decimal number in [lowest, highest]
    kFlag,          // 0 or 1
    kText,          // anything
    kChoice,        // one of |choices|, separated by '|'
    kAbsolutePath,  // an absolute path
    kHostPatterns,  // comma-separated host names, patterns ('*' allowed) or whole URIs
  };
  const char* section;  // settings.ini: the section; otherwise null
  const char* key;      // the key, or its prefix when |prefix|
  bool prefix;
  Kind kind;
  int64_t lowest;
  int64_t highest;
  const char* choices;
};

class TQ_EXPORT TqKnownSettings {
 public:
  // settings.ini, by section.
  static const std::vector<TqSettingSpec>& Settings();
  // The keys of an application's section in applications.ini, options
  // ("opt.<name>") excluded.
  static const std::vector<TqSettingSpec>& ApplicationKeys();
  // The keys of a host's section in a credentials file.
  static const std::vector<TqSettingSpec>& CredentialKeys();
  // The options of the provider |type| (without "opt."); empty for an
  // unknown provider.
  static const std::vector<TqSettingSpec>& ProviderOptions(const std::string& type);
  // The provider types the table knows options of.
  static std::vector<std::string> ProviderTypes();

  // The spec of |key| in |specs| (|section| too for settings), or null.
  static const TqSettingSpec* Find(const std::vector<TqSettingSpec>& specs,
                                   const std::string& section, const std::string& key);
  // Empty when |value| suits |spec|, else what is wrong with it.
  static std::string CheckValue(const TqSettingSpec& spec, const std::string& value);
  // The candidate closest to |name| by edit distance (case ignored), when
  // it is close enough to be a likely misspelling; else empty.
  static std::string Nearest(const std::string& name, const std::vector<std::string>& candidates);
};

#endif  // TQPLATFORM_TQKNOWNSETTINGS_H
