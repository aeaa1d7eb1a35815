/*
 * Decides from the text alone whether a libvirt URI may be opened; no connection is made here.
 * NormalizeLibvirtUri has to run before CheckLibvirtUri, because drivers, transports and paths are
 * matched by exact, case-sensitive comparison. The check lets libxml2 split the URI, finds the
 * scheme in the driver table, and lets that entry's reach and path list decide which hosts, paths
 * and query parameters pass. The first part that fails ends the check with a reason in why.
 * NamesSocket walks the query in the same way, so that it recognises every spelling of "socket"
 * the check accepts.
 */
#include "platform/providers/LibvirtUri.h"

#include <libxml/uri.h>
#include <libxml/xmlmemory.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <vector>

namespace {

// How a driver's URIs look.
struct Driver {
  const char* name;
  // Decides whether a "+transport" may follow the name, whether a host is required or refused, and
  // which query parameters are accepted.
  enum Reach {
    kDaemon,  // through libvirt's daemon: transports, daemon parameters
    kVmware,  // esx, gsx, vpx: the driver speaks HTTPS to the host itself
    kLocal,   // a driver of this machine that takes no host
  } reach;
  // An entry of "" accepts a URI without a path. A list with no entries at all selects the
  // inventory path rule in CheckPath instead.
  std::vector<std::string> paths;  // what it opens; test: see CheckPath
  const char* pathRule;            // for the refusal
};

// "" and "/" are separate entries because normalizing keeps a path of "/" alone and the comparison
// is exact.
const Driver kDrivers[] = {
    {"test", Driver::kDaemon, {"/default"}, "/default"},
    {"qemu", Driver::kDaemon, {"/system", "/session"}, "/system or /session"},
    {"lxc", Driver::kDaemon, {"", "/", "/system"}, "/system"},
    {"xen", Driver::kDaemon, {"", "/", "/system"}, "/system"},
    {"vbox", Driver::kDaemon, {"/system", "/session"}, "/system or /session"},
    {"esx", Driver::kVmware, {"", "/"}, "empty"},
    {"gsx", Driver::kVmware, {"", "/"}, "empty"},
    {"vpx", Driver::kVmware, {}, "the inventory path (/DATACENTER/...)"},
    {"openvz", Driver::kLocal, {"/system"}, "/system"},
    {"vmwareplayer", Driver::kLocal, {"/session"}, "/session"},
    {"vmwarews", Driver::kLocal, {"/session"}, "/session"},
    {"vmwarefusion", Driver::kLocal, {"/session"}, "/session"},
};
// How the daemon is reached; "ext" is not among them: it runs a command.
const std::set<std::string> kTransports = {"unix", "ssh", "libssh2", "libssh", "tls", "tcp"};
const std::set<std::string> kModes = {"auto", "direct", "legacy"};

// Shown in refusals only. It is not built from kDrivers and kTransports, so a change to either has
// to be repeated here.
constexpr char kSchemes[] =
    "test, qemu, lxc, xen and vbox, each also with +unix, +ssh, +libssh2, +libssh, +tls or +tcp; "
    "esx, gsx, vpx; openvz, vmwareplayer, vmwarews, vmwarefusion";
constexpr char kRoute[] =
    "a host reached another way is named by its bare host name, which the application's "
    "opt.uriTemplate turns into the URI it needs";

// The result points into the static table, so it stays valid and is not to be freed. It is null
// for an unknown name.
const Driver* FindDriver(const std::string& name) {
  for (const Driver& driver : kDrivers) {
    if (name == driver.name) return &driver;
  }
  return nullptr;
}

// The ranges are spelled out so that the result does not depend on the locale, as isalnum would.
bool IsLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits and |extra|, at least one, none outside that set.
bool OnlyOf(const std::string& text, const char* extra) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsLetterOrDigit(c) && std::string(extra).find(c) == std::string::npos) return false;
  }
  return true;
}

// An empty path is refused too: reading [0] of an empty string yields NUL, which is not "/".
bool IsSafePath(const std::string& path) { return path[0] == '/' && OnlyOf(path, "/._-"); }

// A leading "-" is refused because a command line would read such a name as an option.
bool IsUserName(const std::string& user) {
  return user.size() <= 64 && OnlyOf(user, "._-") && user[0] != '-';
}

bool IsHost(const std::string& host) {
  // "[]" is too short for this branch and then fails below, where brackets are not in the set. A
  // colon passes only inside brackets: "[fe80::1]" is accepted, "fe80::1" is not.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return OnlyOf(host.substr(1, host.size() - 2), ":.") &&
           host.find_first_not_of("[]0123456789abcdefABCDEF:.") == std::string::npos;
  }
  return host.size() <= 253 && OnlyOf(host, ".-") && host[0] != '-' && host[0] != '.';
}

// Returns "" on failure as well, which no parameter name or value check accepts. The result is
// read as a C string, so an encoded NUL would cut it short: "socket%00x" would come out as
// "socket". CheckLibvirtUri therefore refuses "%00" before it gets here.
std::string Decode(const std::string& raw) {
  if (raw.empty()) return "";
  char* decoded = xmlURIUnescapeString(raw.c_str(), static_cast<int>(raw.size()), nullptr);
  if (decoded == nullptr) return "";
  std::string text(decoded);
  xmlFree(decoded);
  return text;
}

std::string NotAllowed(const std::string& name) {
  return "the URI parameter \"" + name +
         "\" is not allowed (parameters from outside may not pick a local file, key or command, "
         "or turn a check off); " +
         kRoute;
}

// Expects one non-empty piece of the query and writes why only when it refuses.
bool CheckParameter(const std::string& piece, Driver::Reach reach, std::string& why) {
  // The split comes before the decoding, so an encoded "=" stays part of the name: "mode%3Dauto"
  // is a parameter called "mode=auto" and is refused. Without any "=" the value is empty, which
  // fails each value check below.
  const size_t equals = piece.find('=');
  const std::string name = Decode(piece.substr(0, equals));
  const std::string value = equals == std::string::npos ? "" : Decode(piece.substr(equals + 1));
  if (reach == Driver::kVmware) {
    if (name == "transport") {
      if (value == "https") return true;
      why =
          "the URI parameter transport must be https (http would send the password in the "
          "clear)";
    } else if (name == "auto_answer") {
      if (value == "0" || value == "1") return true;
      why = "the URI parameter auto_answer must be 0 or 1";
    } else {
      why = NotAllowed(name);
    }
    return false;
  }
  if (name == "socket") {
    if (IsSafePath(value)) return true;
    why = "the URI parameter socket must be an absolute path of letters, digits and /._-";
  } else if (name == "no_tty") {
    if (value == "0" || value == "1") return true;
    why = "the URI parameter no_tty must be 0 or 1";
  } else if (name == "mode") {
    if (kModes.count(value) != 0) return true;
    why = "the URI parameter mode must be auto, direct or legacy";
  } else {
    why = NotAllowed(name);
  }
  return false;
}

// Whether |path| is one |driver| opens (test: see the caller).
bool CheckPath(const Driver& driver, const std::string& path, std::string& why) {
  if (driver.paths.empty()) {
    // vpx: the vCenter inventory path of the host; read by vCenter, not a
    // file of anyone's.
    if (path.size() > 1 && path[0] == '/') return true;
  } else if (std::find(driver.paths.begin(), driver.paths.end(), path) != driver.paths.end()) {
    return true;
  }
  why = std::string("the URI's path must be ") + driver.pathRule + " for the " + driver.name +
        " driver";
  return false;
}

// Lets unique_ptr release the parsed URI on every early return. It is not called for null, so a
// failed parse needs no extra care.
struct UriDeleter {
  void operator()(xmlURIPtr uri) const { xmlFreeURI(uri); }
};

}  // namespace

bool LooksLikeUri(const std::string& server) { return server.find("://") != std::string::npos; }

std::string NormalizeLibvirtUri(const std::string& uri) {
  const size_t separator = uri.find("://");
  if (separator == std::string::npos) return uri;
  std::string out = uri;
  // The cast is needed because tolower is undefined for negative char values.
  for (size_t i = 0; i < separator; ++i) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  // The path runs from the "/" that ends the authority to the query or
  // fragment; only its trailing slashes go, and a path of "/" alone stays.
  const size_t pathStart = out.find_first_of("/?#", separator + 3);
  if (pathStart == std::string::npos || out[pathStart] != '/') return out;
  size_t pathEnd = out.find_first_of("?#", pathStart);
  if (pathEnd == std::string::npos) pathEnd = out.size();
  size_t keep = pathEnd;
  while (keep > pathStart + 1 && out[keep - 1] == '/') --keep;
  return out.erase(keep, pathEnd - keep);
}

// Gives false for text that does not parse or has no query. Connect uses the answer to choose what
// the allowlist compares: the whole URI when a socket is named, otherwise the host.
bool NamesSocket(const std::string& uri) {
  std::unique_ptr<xmlURI, UriDeleter> parsed(xmlParseURI(uri.c_str()));
  const std::string query = parsed && parsed->query_raw != nullptr ? parsed->query_raw : "";
  size_t start = 0;
  while (start < query.size()) {
    const size_t end = std::min(query.find_first_of("&;", start), query.size());
    const std::string piece = query.substr(start, end - start);
    // Decoding first catches "sock%65t=/x". A bare "socket" without "=" counts as well.
    if (Decode(piece.substr(0, piece.find('='))) == "socket") return true;
    start = end + 1;
  }
  return false;
}

bool CheckLibvirtUri(const std::string& uri, bool allowTestFiles, std::string& host,
                     std::string& why) {
  // Cleared first and filled only at the very end, so a refusal leaves no host behind.
  host.clear();
  for (unsigned char c : uri) {
    // This also refuses a raw NUL byte, so the c_str() handed to the parser below covers the whole
    // text.
    if (c <= 0x20 || c >= 0x7F) {
      why = "the URI holds blanks, control characters or non-ASCII bytes";
      return false;
    }
  }
  if (uri.find("%00") != std::string::npos) {
    why = "the URI holds an encoded NUL";
    return false;
  }
  std::unique_ptr<xmlURI, UriDeleter> parsed(xmlParseURI(uri.c_str()));
  if (!parsed || parsed->scheme == nullptr) {
    why = "it is not a URI";
    return false;
  }
  const std::string scheme = parsed->scheme;
  // "qemu+ssh" gives driver "qemu" and transport "ssh". Only the first "+" splits, so "qemu+ssh+x"
  // asks for transport "ssh+x" and is refused.
  const size_t plus = scheme.find('+');
  const Driver* driver = FindDriver(scheme.substr(0, plus));
  const std::string transport = plus == std::string::npos ? "" : scheme.substr(plus + 1);
  if (driver == nullptr || (!transport.empty() && (driver->reach != Driver::kDaemon ||
                                                   kTransports.count(transport) == 0))) {
    why = "the URI scheme \"" + scheme + "\" is not allowed (allowed: " + kSchemes + "); " + kRoute;
    return false;
  }
  // Refuses forms such as "qemu:/system", and any text the parser left unsplit, since the user and
  // host checks below would not see it.
  if (uri.compare(scheme.size(), 3, "://") != 0 || parsed->opaque != nullptr ||
      parsed->authority != nullptr) {
    why = "the URI must be written scheme://[host]/path";
    return false;
  }
  if (parsed->fragment != nullptr) {
    why = "the URI may not have a fragment";
    return false;
  }
  const std::string user = parsed->user != nullptr ? parsed->user : "";
  // A "name:password" user part fails here, because ":" is outside the accepted set.
  if (!user.empty() && !IsUserName(user)) {
    why = "the URI's user part is not a plain user name";
    return false;
  }
  const std::string server = parsed->server != nullptr ? parsed->server : "";
  if (!server.empty() && !IsHost(server)) {
    why = "the URI's host part is not a host name or address";
    return false;
  }
  if (parsed->port > 65535) {
    why = "the URI's port is out of range";
    return false;
  }
  const std::string path = parsed->path != nullptr ? parsed->path : "";
  const std::string name = driver->name;
  if (name == "test") {
    // The test driver reads any other path as its node file.
    if (!server.empty() || !user.empty()) {
      why = "a test driver URI names no host";
      return false;
    }
    // "/default" passes whatever the flag says; "/tmp/node.xml" passes only with allowTestFiles.
    if (path != "/default" && !(allowTestFiles && !path.empty() && IsSafePath(path))) {
      why = allowTestFiles ? "the test driver's file must be an absolute path of letters, "
                             "digits and /._-"
                           : "the test driver only opens test:///default here (the application "
                             "option opt.allowTestFiles = 1 allows files)";
      return false;
    }
  } else {
    if (driver->reach == Driver::kVmware && server.empty()) {
      why = "the " + name + " driver needs a host";
      return false;
    }
    if (driver->reach == Driver::kLocal && (!server.empty() || !user.empty())) {
      why = "the " + name + " driver works on this machine only and takes no host";
      return false;
    }
    if (!CheckPath(*driver, path, why)) return false;
  }
  // The raw query is used so that an encoded "&" or ";" inside a value does not split it.
  const std::string query = parsed->query_raw != nullptr ? parsed->query_raw : "";
  size_t start = 0;
  while (start < query.size()) {
    const size_t end = std::min(query.find_first_of("&;", start), query.size());
    const std::string piece = query.substr(start, end - start);
    // Empty pieces are skipped, as in "mode=auto&&no_tty=1", where the second piece starts and
    // ends at 10. Repeated parameters are each checked, so a good first value does not cover a bad
    // second one.
    if (!piece.empty() && !CheckParameter(piece, driver->reach, why)) return false;
    start = end + 1;
  }
  host = server;
  return true;
}
