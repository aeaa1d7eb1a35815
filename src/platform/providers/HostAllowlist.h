// HostAllowlist: the hosts an application's credentials may be sent to, from
// its option opt.allowedHosts, a comma-separated list of patterns:
//
//   opt.allowedHosts = esx-07.lab.example, *.lab.example, localhost
//
// A pattern matches a host name as fnmatch(3) does, ignoring case ("*", "?"
// and "[...]"), or is compared as it is. Only a host name (letters, digits
// and "-._:[]", not starting with "-" or ".") is matched against a pattern;
// any other text must be listed exactly. For a URI the pattern is matched
// against the URI's host part; a URI without one (test:///default,
// qemu:///system) is on this machine and matches "localhost" or the whole
// URI written out as the pattern. When the option is absent every host is
// allowed; when it is present but lists nothing, none is.
#ifndef TQPLATFORM_PROVIDERS_HOSTALLOWLIST_H
#define TQPLATFORM_PROVIDERS_HOSTALLOWLIST_H

#include <string>
#include <vector>

#include "platform/appmgr/VMInfoTypes.h"

class HostAllowlist {
 public:
  explicit HostAllowlist(const VirtualServerInstanceType& type);

  // Whether the application restricts its hosts at all.
  bool IsSet() const { return set_; }
  // Whether it is set but lists nothing: every host is refused, so no VM
  // of the application can be cleaned.
  bool AllowsNone() const { return set_ && patterns_.empty(); }
  // Whether |server| may be connected to; |host| is its host part ("" for
  // a URI that names none; for a plain name, the name itself).
  bool Allows(const std::string& server, const std::string& host) const;
  // The option's text, for log lines.
  const std::string& Text() const { return text_; }

 private:
  bool set_ = false;
  std::string text_;
  std::vector<std::string> patterns_;
};

#endif  // TQPLATFORM_PROVIDERS_HOSTALLOWLIST_H
