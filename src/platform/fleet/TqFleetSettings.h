// TqFleetSettings: the [Fleet] section of settings.ini, which puts an
// agent into a farm that shares an etcd cluster, and what it takes to
// reach that cluster.
//
//   [Fleet]
//   sEndpoints = https://etcd-1:2379, https://etcd-2:2379, https://etcd-3:2379
//   sAgentName = agent-07            ; default: the host name
//   sPrefix = /vscleanup/v1          ; where the farm's keys live
//   nLeaseSecs = 10                  ; the agent's lease
//   nTakeoverGraceSecs = 300         ; how long an agent may be gone before peers clean for it
//   sCaFile = /etc/tqagent/etcd/ca.pem
//   sCertFile = /etc/tqagent/etcd/agent-07.pem
//   sKeyFile = /etc/tqagent/etcd/agent-07-key.pem
//   sCredentialsFile = etcd          ; etcd user and password, under etc/credentials/
//
// Without the section (or with an empty sEndpoints) nothing of the fleet
// runs. Files are read through TqTrustedFile: the CA and certificate as
// shared files, the key and the credentials file as private ones (the
// service's user's own, chmod 600); their contents travel in
// TqFleetConnection, never their secrets in a log line. A password goes
// only over TLS or to loopback endpoints.
#ifndef TQPLATFORM_FLEET_TQFLEETSETTINGS_H
#define TQPLATFORM_FLEET_TQFLEETSETTINGS_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/CUxError.h"
#include "platform/base/TqExport.h"

// What a store module needs to reach the cluster.
struct TqFleetConnection {
  std::vector<std::string> endpoints;  // "host:port" each, scheme removed
  bool tls = false;
  std::string caPem;    // TLS: the CA's certificates (empty: the system's)
  std::string certPem;  // TLS client certificate and key (both or neither)
  std::string keyPem;
  std::string user;  // authentication; empty: none
  std::string password;
  // How long one request may take before the next endpoint is tried.
  unsigned int requestTimeoutMs = 3000;
};

struct TQ_EXPORT TqFleetSettings {
  static constexpr char kDefaultPrefix[] = "/vscleanup/v1";
  static constexpr int64_t kDefaultLeaseSecs = 10;
  static constexpr int64_t kDefaultGraceSecs = 300;

  bool configured = false;  // a [Fleet] section with endpoints
  std::string agentName;
  std::string prefix = kDefaultPrefix;
  int64_t leaseSecs = kDefaultLeaseSecs;
  int64_t graceSecs = kDefaultGraceSecs;
  TqFleetConnection connection;

  // Reads [Fleet] from the settings store and the files it names. Not
  // configured, and success, without the section or its endpoints; an
  // error naming the setting and what is wrong with it otherwise (the
  // caller then runs without the fleet and says so).
  static CUxError Load(TqFleetSettings& out);

  // Whether |name| may name an agent: 1 to 64 letters, digits, '.', '_'
  // and '-', not beginning with '.'.
  static bool IsAgentName(const std::string& name);
  // Whether |prefix| may be the farm's prefix: '/' and then letters,
  // digits, '.', '_', '-' and '/', no empty part, not ending in '/'.
  static bool IsPrefix(const std::string& prefix);
  // Reads one endpoint, "host:port" with an optional "http://" or
  // "https://"; |host| and |port| of it, |tls| from its scheme (-1: none).
  static bool ParseEndpoint(const std::string& text, std::string& hostPort, int& tls);
  // Whether |hostPort| names this machine (localhost, 127.0.0.0/8, ::1).
  static bool IsLoopback(const std::string& hostPort);
};

#endif  // TQPLATFORM_FLEET_TQFLEETSETTINGS_H
