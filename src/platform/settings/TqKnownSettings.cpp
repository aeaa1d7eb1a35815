/*
 * Describes which configuration keys exist and judges keys and values against that description.
 * The constant tables hold one row per key, giving its section, kind and limits, and the accessors
 * hand them out by reference. A caller passes a table to Find to get the row of a key, then gives
 * that row to CheckValue, which answers with an empty string or the fault in words. For a key
 * without a row, Nearest looks for a similar name among the candidates the caller supplies.
 * Nothing here changes after the tables are built during static initialisation, so calls need no
 * locking.
 */
#include "platform/settings/TqKnownSettings.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "platform/base/TqNumber.h"

namespace {

// Doubles as the mark for "no upper limit": CheckValue leaves the upper bound out of its message
// when a row's |highest| equals this.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The largest value an unsigned 32-bit integer holds.
constexpr int64_t kMaxU32 = 4294967295LL;
using S = TqSettingSpec;

// settings.ini. Add new settings here.
const std::vector<S> kSettings = {
    {"VirtualServer", "nMaxExponentialBackOffDelayHrs", false, S::kNumber, 0, 8760, nullptr},
    {"VSCLEANUP", "nCleanupWorkers", false, S::kNumber, 1, 256, nullptr},
    {"VSCLEANUP", "nCleanupsPerHost", false, S::kNumber, 1, 256, nullptr},
    {"Library", "sLN", true, S::kAbsolutePath, 0, 0, nullptr},
    {"Log", "nLevel", false, S::kNumber, -1, 2, nullptr},
    {"Log", "sDestination", false, S::kChoice, 0, 0, "file|stderr|journal"},
    {"Log", "nMaxBytes", false, S::kNumber, 1, kMax, nullptr},
    {"Log", "nKeepFiles", false, S::kNumber, 1, 1000, nullptr},
    {"OnDemand", "sHostPath", false, S::kAbsolutePath, 0, 0, nullptr},
    {"OnDemand", "nLaunchTimeoutSecs", false, S::kNumber, 1, 3600, nullptr},
    {"OnDemand", "bSystemOnly", false, S::kFlag, 0, 1, nullptr},
    {"Network", "nReceiveTimeoutSecs", false, S::kNumber, 1, 2147483, nullptr},
    {"Network", "nSendTimeoutSecs", false, S::kNumber, 1, 2147483, nullptr},
    {"Host", "nMaxConnections", false, S::kNumber, 1, kMax, nullptr},
    {"Host", "nMaxConnectionsPerUid", false, S::kNumber, 1, kMax, nullptr},
    {"Host", "nMaxWorkers", false, S::kNumber, 1, 4096, nullptr},
    {"Host", "nControlDeadlineSecs", false, S::kNumber, 1, 3600, nullptr},
    {"Host", "nFrameDeadlineSecs", false, S::kNumber, 1, 86400, nullptr},
    {"Host", "nMaxFrameMemoryMiB", false, S::kNumber, 1, 1048576, nullptr},
    {"Host", "sAllowedGroup", false, S::kText, 0, 0, nullptr},
    {"Host", "sAdminGroup", false, S::kText, 0, 0, nullptr},
    {"Host", "sPreload", false, S::kText, 0, 0, nullptr},
    {"VSCLEANUP", "nMaxProcessesPerUid", false, S::kNumber, 1, kMaxU32, nullptr},
    {"VSCLEANUP", "nMaxVMsPerUid", false, S::kNumber, 1, kMaxU32, nullptr},
    {"Fleet", "sEndpoints", false, S::kText, 0, 0, nullptr},
    {"Fleet", "sAgentName", false, S::kText, 0, 0, nullptr},
    {"Fleet", "sPrefix", false, S::kText, 0, 0, nullptr},
    {"Fleet", "nLeaseSecs", false, S::kNumber, 2, 3600, nullptr},
    {"Fleet", "nTakeoverGraceSecs", false, S::kNumber, 0, 2592000, nullptr},
    {"Fleet", "sCaFile", false, S::kAbsolutePath, 0, 0, nullptr},
    {"Fleet", "sCertFile", false, S::kAbsolutePath, 0, 0, nullptr},
    {"Fleet", "sKeyFile", false, S::kAbsolutePath, 0, 0, nullptr},
    {"Fleet", "sCredentialsFile", false, S::kText, 0, 0, nullptr},
};

// An application's section of applications.ini. Add new keys here.
const std::vector<S> kApplicationKeys = {
    {nullptr, "nAppIdPart1", false, S::kNumber, 0, kMaxU32, nullptr},
    {nullptr, "nAppIdPart2", false, S::kNumber, 0, kMaxU32, nullptr},
    {nullptr, "sInstanceType", false, S::kText, 0, 0, nullptr},
    {nullptr, "sCredentialsFile", false, S::kText, 0, 0, nullptr},
    {nullptr, "sAllowedUsers", false, S::kText, 0, 0, nullptr},
    {nullptr, "sAllowedGroups", false, S::kText, 0, 0, nullptr},
};

// A host's section of a credentials file. Add new keys here.
const std::vector<S> kCredentialKeys = {
    {nullptr, "sUser", false, S::kText, 0, 0, nullptr},
    {nullptr, "sPassword", false, S::kText, 0, 0, nullptr},
};

// Provider options, "opt.<name>" in an application's section. Add new
// options (and providers) here.
const std::vector<S> kLibvirtOptions = {
    {nullptr, "uriTemplate", false, S::kText, 0, 0, nullptr},
    {nullptr, "knownHosts", false, S::kAbsolutePath, 0, 0, nullptr},
    {nullptr, "trustOnFirstUse", false, S::kFlag, 0, 1, nullptr},
    {nullptr, "keepaliveInterval", false, S::kNumber, 1, 3600, nullptr},
    {nullptr, "keepaliveCount", false, S::kNumber, 1, 3600, nullptr},
    {nullptr, "connectTimeoutSeconds", false, S::kNumber, 1, 3600, nullptr},
    {nullptr, "allowedHosts", false, S::kHostPatterns, 0, 0, nullptr},
    {nullptr, "allowTestFiles", false, S::kFlag, 0, 1, nullptr},
};
// Only kNumber rows have their two limits read; for the other kinds, including the 0 and 1 of
// kFlag, CheckValue ignores them.
const std::vector<S> kCommandOptions = {
    {nullptr, "command", false, S::kAbsolutePath, 0, 0, nullptr},
    {nullptr, "timeoutSeconds", false, S::kNumber, 1, 86400, nullptr},
    {nullptr, "maxOutputBytes", false, S::kNumber, 1, 16777216, nullptr},
    {nullptr, "allowedHosts", false, S::kHostPatterns, 0, 0, nullptr},
};
// Gives ProviderOptions an object that outlives the call to refer to for an unknown type.
const std::vector<S> kNoOptions;

// The cast to unsigned char matters: tolower is undefined for negative values, which a plain char
// above 0x7F may have.
std::string Lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Edits (insert, delete, replace, swap of neighbours) that turn |a| into |b|.
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the cost of turning the first i characters of |a| into the first j of |b|, so the
  // last cell is the answer.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  // Against an empty text the only way is i deletions, or j insertions in the row below.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t replace = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + replace});
      // A swap counts as one edit: "ab" to "ba" costs 2 by the line above, but d[0][0] + 1 = 1
      // here. The tests on i and j come first because the indexes reach back by two.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// A host name or pattern, or a whole URI written out (which matches only
// the very same URI: the way to allow one that names no host, or a socket
// of its own).
bool IsHostPattern(const std::string& pattern) {
  if (pattern.empty()) return false;
  // A URI may hold any visible ASCII character; blanks, control characters and bytes from 0x7F up
  // are refused.
  if (pattern.find("://") != std::string::npos) {
    for (unsigned char c : pattern) {
      if (c <= 0x20 || c >= 0x7F) return false;
    }
    return true;
  }
  for (unsigned char c : pattern) {
    // Host names, bracketed IPv6 addresses and the fnmatch patterns over them.
    if (!std::isalnum(c) && std::strchr("-._:*?[]", c) == nullptr) return false;
  }
  return true;
}

}  // namespace

const std::vector<S>& TqKnownSettings::Settings() { return kSettings; }

const std::vector<S>& TqKnownSettings::ApplicationKeys() { return kApplicationKeys; }

const std::vector<S>& TqKnownSettings::CredentialKeys() { return kCredentialKeys; }

// Types are matched exactly, case included. A new provider needs a branch here and its name in
// ProviderTypes.
const std::vector<S>& TqKnownSettings::ProviderOptions(const std::string& type) {
  if (type == "libvirt") return kLibvirtOptions;
  if (type == "command") return kCommandOptions;
  return kNoOptions;
}

std::vector<std::string> TqKnownSettings::ProviderTypes() { return {"command", "libvirt"}; }

// The first matching row wins. The result points into |specs|, so that vector must outlive it.
const S* TqKnownSettings::Find(const std::vector<S>& specs, const std::string& section,
                               const std::string& key) {
  for (const S& spec : specs) {
    // A row with a null section matches whatever |section| the caller passes.
    if (spec.section != nullptr && section != spec.section) continue;
    // A prefix row needs at least one character after the prefix: "sLN1" matches the "sLN" row,
    // "sLN" alone does not.
    if (spec.prefix ? key.size() > std::strlen(spec.key) && key.rfind(spec.key, 0) == 0
                    : key == spec.key) {
      return &spec;
    }
  }
  return nullptr;
}

std::string TqKnownSettings::CheckValue(const S& spec, const std::string& value) {
  switch (spec.kind) {
    case S::kNumber: {
      int64_t number = 0;
      if (!TqParseNumber(value, number)) return "not a whole decimal number";
      // Both limits are inclusive. For limits -1 and 2, the value 3 gives "out of range (-1..2)";
      // with kMax on top the text ends in "..)".
      if (number < spec.lowest || number > spec.highest) {
        return "out of range (" + std::to_string(spec.lowest) + ".." +
               (spec.highest == kMax ? std::string("") : std::to_string(spec.highest)) + ")";
      }
      return "";
    }
    case S::kFlag:
      return value == "0" || value == "1" ? "" : "must be 0 or 1";
    case S::kText:
      return "";
    case S::kChoice: {
      const std::string choices = spec.choices != nullptr ? spec.choices : "";
      size_t start = 0;
      while (start <= choices.size()) {
        // Without the min, a missing '|' would leave npos in |end|, and end + 1 would wrap to 0
        // and restart the scan. In "file|stderr|journal" the pieces are 0..4, 5..11 and 12..19;
        // then start is 20 and the loop ends.
        const size_t end = std::min(choices.find('|', start), choices.size());
        if (choices.compare(start, end - start, value) == 0 && end - start == value.size()) {
          return "";
        }
        start = end + 1;
      }
      std::string listed = choices;
      std::replace(listed.begin(), listed.end(), '|', ',');
      return "must be one of " + listed;
    }
    case S::kAbsolutePath:
      // Looks at the text only; whether the path exists is not tested.
      return !value.empty() && value[0] == '/' ? "" : "must be an absolute path";
    case S::kHostPatterns: {
      size_t start = 0;
      // The <= lets an empty value or a trailing comma yield one last empty entry, which passes.
      while (start <= value.size()) {
        const size_t end = std::min(value.find(',', start), value.size());
        std::string pattern = value.substr(start, end - start);
        // Trims spaces only. An entry of nothing but spaces becomes empty: npos erases everything
        // here, and npos + 1 is 0 in the next line.
        pattern.erase(0, pattern.find_first_not_of(' '));
        pattern.erase(pattern.find_last_not_of(' ') + 1);
        // An empty entry stands for nothing (an empty list allows no host).
        if (!pattern.empty() && !IsHostPattern(pattern)) {
          return "\"" + pattern + "\" is not a host name or pattern";
        }
        start = end + 1;
      }
      return "";
    }
  }
  // Each case returns, so this is reached only by a |kind| outside the enumerators, which passes
  // unchecked.
  return "";
}

std::string TqKnownSettings::Nearest(const std::string& name,
                                     const std::vector<std::string>& candidates) {
  const std::string lowered = Lower(name);
  std::string best;
  size_t bestDistance = std::numeric_limits<size_t>::max();
  for (const std::string& candidate : candidates) {
    const size_t distance = EditDistance(lowered, Lower(candidate));
    // Strictly less, so the earlier candidate wins a tie.
    if (distance < bestDistance) {
      bestDistance = distance;
      best = candidate;
    }
  }
  // A likely misspelling: a few edits, fewer than half the name.
  const size_t allowed = std::max<size_t>(1, std::min<size_t>(3, name.size() / 2));
  // The allowance is half the name's length rounded down, kept between 1 and 3. "nlevl" has 5
  // characters and may differ by 2; "nLevel" is 1 edit away and is returned in its own spelling.
  // With no candidates the distance is still the maximum, so the result is empty.
  return bestDistance <= allowed ? best : "";
}
