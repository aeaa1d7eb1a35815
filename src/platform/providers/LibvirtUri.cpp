#include "platform/providers/LibvirtUri.h"

#include <libxml/uri.h>
#include <libxml/xmlmemory.h>

#include <algorithm>
#include <memory>
#include <set>

namespace {

const std::set<std::string> kAllowedSchemes = {
    "test",         "test+unix",   "qemu",     "qemu+unix", "qemu+ssh",
    "qemu+libssh2", "qemu+libssh", "qemu+tls", "qemu+tcp",
};
const std::set<std::string> kModes = {"auto", "direct", "legacy"};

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

bool IsSafePath(const std::string& path) { return path[0] == '/' && OnlyOf(path, "/._-"); }

bool IsUserName(const std::string& user) {
  return user.size() <= 64 && OnlyOf(user, "._-") && user[0] != '-';
}

bool IsHost(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return OnlyOf(host.substr(1, host.size() - 2), ":.") &&
           host.find_first_not_of("[]0123456789abcdefABCDEF:.") == std::string::npos;
  }
  return host.size() <= 253 && OnlyOf(host, ".-") && host[0] != '-' && host[0] != '.';
}

std::string Decode(const std::string& raw) {
  if (raw.empty()) return "";
  char* decoded = xmlURIUnescapeString(raw.c_str(), static_cast<int>(raw.size()), nullptr);
  if (decoded == nullptr) return "";
  std::string text(decoded);
  xmlFree(decoded);
  return text;
}

bool CheckParameter(const std::string& piece, std::string& why) {
  const size_t equals = piece.find('=');
  const std::string name = Decode(piece.substr(0, equals));
  const std::string value = equals == std::string::npos ? "" : Decode(piece.substr(equals + 1));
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
    why = "the URI parameter \"" + name + "\" is not allowed";
  }
  return false;
}

struct UriDeleter {
  void operator()(xmlURIPtr uri) const { xmlFreeURI(uri); }
};

}  // namespace

bool LooksLikeUri(const std::string& server) { return server.find("://") != std::string::npos; }

bool NamesSocket(const std::string& uri) {
  std::unique_ptr<xmlURI, UriDeleter> parsed(xmlParseURI(uri.c_str()));
  const std::string query = parsed && parsed->query_raw != nullptr ? parsed->query_raw : "";
  size_t start = 0;
  while (start < query.size()) {
    const size_t end = std::min(query.find_first_of("&;", start), query.size());
    const std::string piece = query.substr(start, end - start);
    if (Decode(piece.substr(0, piece.find('='))) == "socket") return true;
    start = end + 1;
  }
  return false;
}

bool CheckLibvirtUri(const std::string& uri, bool allowTestFiles, std::string& host,
                     std::string& why) {
  host.clear();
  for (unsigned char c : uri) {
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
  if (kAllowedSchemes.count(scheme) == 0) {
    why = "the URI scheme \"" + scheme + "\" is not allowed";
    return false;
  }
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
  if (scheme == "test" || scheme == "test+unix") {
    // The test driver reads any other path as its node file.
    if (!server.empty() || !user.empty()) {
      why = "a test driver URI names no host";
      return false;
    }
    if (path != "/default" && !(allowTestFiles && !path.empty() && IsSafePath(path))) {
      why = allowTestFiles ? "the test driver's file must be an absolute path of letters, "
                             "digits and /._-"
                           : "the test driver only opens test:///default here (the application "
                             "option opt.allowTestFiles = 1 allows files)";
      return false;
    }
  } else if (path != "/system" && path != "/session") {
    why = "the URI's path must be /system or /session";
    return false;
  }
  const std::string query = parsed->query_raw != nullptr ? parsed->query_raw : "";
  size_t start = 0;
  while (start < query.size()) {
    const size_t end = std::min(query.find_first_of("&;", start), query.size());
    const std::string piece = query.substr(start, end - start);
    if (!piece.empty() && !CheckParameter(piece, why)) return false;
    start = end + 1;
  }
  host = server;
  return true;
}
