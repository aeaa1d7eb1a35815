/*
 * Reads the [Fleet] section into the settings and connection data a fleet store is opened with.
 * Load works in order: endpoints, agent name, prefix and times, then TLS files and finally the
 * credentials, whose check depends on the endpoints and the TLS choice already made. The first
 * problem ends it with an error that names the key at fault. The small validators hold the syntax
 * rules, and files are read through one helper that applies the trust check and a size limit.
 */
#include "platform/fleet/TqFleetSettings.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/base/TqFd.h"
#include "platform/base/TqIo.h"
#include "platform/base/TqNumber.h"
#include "platform/settings/TQPlatformInfo.h"
#include "platform/settings/TqIniFile.h"
#include "platform/settings/TqPaths.h"
#include "platform/settings/TqTrustedFile.h"

namespace {

constexpr char kSection[] = "Fleet";
constexpr size_t kMaxFileBytes = 1 << 20;

CUxError Invalid(const char* key, const std::string& problem) {
  return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "[Fleet] %s: %s", key, problem.c_str());
}

// Strips spaces and tabs only; a text of nothing else becomes empty, which Load treats as not set.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Reads the whole of |path| once TqTrustedFile accepted it.
CUxError ReadTrusted(const char* key, const std::string& path, TqTrustedFile::Kind kind,
                     std::string& contents) {
  TqFd fd;
  // The descriptor opened by the check is the one read below, so the path is not looked up a
  // second time.
  CUxError opened = TqTrustedFile::Open(path, kind, fd);
  if (opened.IsError()) {
    return Invalid(key,
                   (TqTrustedFile::IsRefusal(opened) ? "refused: " : "cannot open " + path + ": ") +
                       (opened.Message().empty() ? opened.AsString() : opened.Message()));
  }
  const int failed = TqReadAll(fd.get(), contents, kMaxFileBytes);
  // EFBIG gets its own message because it reports the limit set here, not a failure of the disk or
  // file.
  if (failed == EFBIG) return Invalid(key, path + " is larger than 1 MiB");
  if (failed != 0) return Invalid(key, "cannot read " + path + ": " + std::strerror(failed));
  return CUxError::Success();
}

// Checks characters and length only and resolves nothing. 253 is the longest DNS name in text
// form. The loop variable is unsigned because isalnum is undefined for negative char values.
bool IsHostName(const std::string& host) {
  if (host.empty() || host.size() > 253 || host[0] == '-' || host[0] == '.') return false;
  for (unsigned char c : host) {
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

// A name becomes one segment of a store key, so '/' must stay out: "a/b" would reach into another
// level of the layout.
bool TqFleetSettings::IsAgentName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// The shortest prefix is "/a". The layout appends its own "/...", so a trailing or doubled slash
// would give keys with empty segments.
bool TqFleetSettings::IsPrefix(const std::string& prefix) {
  if (prefix.size() < 2 || prefix.size() > 128 || prefix[0] != '/' || prefix.back() == '/') {
    return false;
  }
  for (size_t i = 0; i < prefix.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(prefix[i]);
    if (c == '/' && i > 0 && prefix[i - 1] == '/') return false;
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-' && c != '/') return false;
  }
  return true;
}

bool TqFleetSettings::ParseEndpoint(const std::string& text, std::string& hostPort, int& tls) {
  std::string rest = text;
  tls = -1;
  if (rest.rfind("https://", 0) == 0) {
    tls = 1;
    rest = rest.substr(8);
  } else if (rest.rfind("http://", 0) == 0) {
    tls = 0;
    rest = rest.substr(7);
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  // The last colon separates the port, since an IPv6 address has colons of its own. Without
  // brackets, "::1:2379" leaves the host "::1", which IsHostName rejects.
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = rest.substr(0, colon);
  unsigned int port = 0;
  if (!TqParseNumber(rest.substr(colon + 1), port) || port == 0 || port > 65535) return false;
  if (host.front() == '[') {
    if (host.back() != ']') return false;
    in6_addr address{};
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) != 1) return false;
  } else if (!IsHostName(host)) {
    return false;
  }
  hostPort = rest;
  return true;
}

bool TqFleetSettings::IsLoopback(const std::string& hostPort) {
  const std::string host = hostPort.substr(0, hostPort.rfind(':'));
  if (host == "localhost" || host == "[::1]") return true;
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

CUxError TqFleetSettings::Load(TqFleetSettings& out) {
  // Starting from fresh defaults keeps values of an earlier Load out, and lets the optional keys
  // below simply leave their defaults in place.
  out = TqFleetSettings();
  TQPlatformInfo settings;
  std::string endpoints;
  settings.getString(kSection, "sEndpoints", endpoints);
  // Having no endpoints is not an error: Load succeeds without setting configured, and the rest of
  // the section is not checked.
  if (Trim(endpoints).empty()) return CUxError::Success();

  int scheme = -1;
  size_t start = 0;
  // Each pass takes the piece up to the next comma. With "a:1, b:2" the pieces are "a:1" and "b:2"
  // after trimming; empty pieces, as from a trailing comma, are skipped.
  while (start <= endpoints.size()) {
    const size_t end = std::min(endpoints.find(',', start), endpoints.size());
    const std::string one = Trim(endpoints.substr(start, end - start));
    start = end + 1;
    if (one.empty()) continue;
    std::string hostPort;
    int tls = -1;
    if (!ParseEndpoint(one, hostPort, tls)) {
      return Invalid("sEndpoints", "\"" + one + "\" is not host:port (with http:// or https://)");
    }
    if (tls >= 0 && scheme >= 0 && tls != scheme) {
      return Invalid("sEndpoints", "mixes http:// and https:// endpoints");
    }
    if (tls >= 0) scheme = tls;
    out.connection.endpoints.push_back(hostPort);
  }
  if (out.connection.endpoints.empty()) return CUxError::Success();

  std::string name;
  // A missing or blank name falls back to the machine's name, which must pass the same check: a
  // host name over 64 characters needs an explicit sAgentName.
  if (settings.getString(kSection, "sAgentName", name) == 0 || Trim(name).empty()) {
    name = settings.getPhysicalMachine();
  }
  name = Trim(name);
  if (!IsAgentName(name)) {
    return Invalid(
        "sAgentName",
        "\"" + name + "\" is no agent name (letters, digits, '.', '_' and '-', at most 64)");
  }
  out.agentName = name;
  std::string prefix;
  if (settings.getString(kSection, "sPrefix", prefix) != 0 && !Trim(prefix).empty()) {
    prefix = Trim(prefix);
    if (!IsPrefix(prefix)) {
      return Invalid("sPrefix", "\"" + prefix +
                                    "\" is no key prefix ('/' and then letters, digits, '.', '_', "
                                    "'-' and '/', not ending in '/')");
    }
    out.prefix = prefix;
  }
  int64_t number = 0;
  if (settings.getNumber(kSection, "nLeaseSecs", number) != 0) {
    if (number < 2 || number > 3600) return Invalid("nLeaseSecs", "must be 2 to 3600 seconds");
    out.leaseSecs = number;
  }
  if (settings.getNumber(kSection, "nTakeoverGraceSecs", number) != 0) {
    // 30 days of 86400 seconds are the 2592000 in the message.
    if (number < 0 || number > 30 * 86400) {
      return Invalid("nTakeoverGraceSecs", "must be 0 to 2592000 seconds");
    }
    out.graceSecs = number;
  }

  std::string ca, cert, key, credentials;
  settings.getString(kSection, "sCaFile", ca);
  settings.getString(kSection, "sCertFile", cert);
  settings.getString(kSection, "sKeyFile", key);
  settings.getString(kSection, "sCredentialsFile", credentials);
  ca = Trim(ca);
  cert = Trim(cert);
  key = Trim(key);
  credentials = Trim(credentials);
  TqFleetConnection& connection = out.connection;
  connection.tls = scheme == 1 || !ca.empty() || !cert.empty();
  if (connection.tls && scheme == 0) {
    return Invalid("sEndpoints", "http:// endpoints with TLS files set; use https://");
  }
  // True when exactly one of the two is set; the error then names the missing one.
  if (cert.empty() != key.empty()) {
    return Invalid(cert.empty() ? "sCertFile" : "sKeyFile",
                   "a client certificate needs both sCertFile and sKeyFile");
  }
  // Looping over addresses lets the error find the matching setting by comparing pointers, which
  // works even when two paths are equal.
  for (const std::string* path : {&ca, &cert, &key}) {
    if (!path->empty() && (*path)[0] != '/') {
      return Invalid(path == &ca     ? "sCaFile"
                     : path == &cert ? "sCertFile"
                                     : "sKeyFile",
                     "must be an absolute path");
    }
  }
  CUxError error;
  if (!ca.empty())
    error = ReadTrusted("sCaFile", ca, TqTrustedFile::Kind::kShared, connection.caPem);
  // Each file is read only if the ones before it succeeded, so the first error is the one
  // returned.
  if (!error.IsError() && !cert.empty()) {
    error = ReadTrusted("sCertFile", cert, TqTrustedFile::Kind::kShared, connection.certPem);
  }
  if (!error.IsError() && !key.empty()) {
    // The private key is opened as kPrivate, unlike the CA and certificate, which are kShared.
    error = ReadTrusted("sKeyFile", key, TqTrustedFile::Kind::kPrivate, connection.keyPem);
  }
  if (error.IsError()) return error;

  if (!credentials.empty()) {
    // Unlike the TLS files, this one may be a relative path, taken from the credentials folder.
    const std::string path = credentials[0] == '/'
                                 ? credentials
                                 : CUxPath::Append(TqPaths::CredentialsDir(), credentials);
    std::string text;
    error = ReadTrusted("sCredentialsFile", path, TqTrustedFile::Kind::kPrivate, text);
    if (error.IsError()) return error;
    TqIniDocument document(TqIniComments::kWholeLine);
    CUxError parsed = TqIniDocument::Parse(text, document, TqIniComments::kWholeLine);
    if (parsed.IsError()) {
      return Invalid("sCredentialsFile", path + " is malformed: " + parsed.Message());
    }
    const std::string* user = document.Find("etcd", "sUser");
    const std::string* password = document.Find("etcd", "sPassword");
    // The user must not be empty, but an empty password is accepted as long as the entry exists.
    if (user == nullptr || user->empty() || password == nullptr) {
      return Invalid("sCredentialsFile", path + " needs sUser and sPassword in a section [etcd]");
    }
    for (const std::string& endpoint : connection.endpoints) {
      if (!connection.tls && !IsLoopback(endpoint)) {
        return Invalid("sCredentialsFile", "a password goes only over TLS or to this machine; " +
                                               endpoint +
                                               " is reached without TLS (use https:// endpoints)");
      }
    }
    connection.user = *user;
    connection.password = *password;
  }
  // Set last, after every check has passed. An error return can leave other members partly filled,
  // so callers must look at the error before using them.
  out.configured = true;
  return CUxError::Success();
}
