// EtcdFleetStore: ITqFleetStore on an etcd cluster (API v3, over gRPC).
//
// One channel per endpoint. A request goes to the endpoint that answered
// last; when it cannot be reached, does not answer within the request
// time-out (a member that hangs or lost its quorum), or answers that it
// cannot serve now (no leader, a leader change), the next endpoint is tried,
// each once per request. A request the cluster refuses (no permission, a
// malformed request) is not tried elsewhere. Channels reconnect within a
// second of a member coming back.
//
// With a user name the store authenticates on first use and again when
// etcd says the token expired; the password stays in this object and goes
// nowhere but to etcd's Authenticate call. TLS uses the connection's CA
// (the system's roots when empty) and, when given, its client certificate.
//
// Lists are read a page at a time at the revision of the first page. No
// error text holds the password or the token. Thread-safe.
#ifndef TQPLATFORM_FLEET_ETCD_ETCDFLEETSTORE_H
#define TQPLATFORM_FLEET_ETCD_ETCDFLEETSTORE_H

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#include "platform/fleet/ITqFleetStore.h"
#include "platform/fleet/TqFleetSettings.h"

class EtcdFleetStore final : public ITqFleetStore {
 public:
  explicit EtcdFleetStore(const TqFleetConnection& connection);
  ~EtcdFleetStore() override;

  CUxError Grant(int64_t ttlSeconds, int64_t& lease) override;
  CUxError KeepAlive(int64_t lease, int64_t& ttl) override;
  CUxError Revoke(int64_t lease) override;
  CUxError Commit(const std::vector<TqFleetCondition>& conditions,
                  const std::vector<TqFleetOp>& ops, bool& applied,
                  int64_t* revision = nullptr) override;
  CUxError List(const std::string& prefix, std::vector<TqFleetKeyValue>& found) override;
  CUxError GetMany(const std::vector<std::string>& keys,
                   std::vector<TqFleetKeyValue>& found) override;
  std::string Describe() const override;

 private:
  // One endpoint's channel and stubs. A channel that failed to connect is
  // replaced by a new one (gRPC's own reconnection was seen to stay stuck
  // once a first connection was refused).
  struct Endpoint {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<etcdserverpb::KV::Stub> kv;
    std::unique_ptr<etcdserverpb::Lease::Stub> lease;
    std::unique_ptr<etcdserverpb::Auth::Stub> auth;
  };
  // One call on one endpoint (Run adds the token).
  using Call = std::function<grpc::Status(Endpoint&, grpc::ClientContext&)>;
  std::shared_ptr<Endpoint> Connect(const std::string& address) const;
  std::shared_ptr<Endpoint> Get(size_t index);
  void Renew(size_t index, const std::shared_ptr<Endpoint>& failed);

  // Runs |call| on the endpoints in turn, as described above. |what| names
  // the request in the error.
  CUxError Run(const char* what, const Call& call);
  // The token to send, authenticating on |endpoint| when there is none.
  grpc::Status Token(Endpoint& endpoint, std::string& token);
  void ForgetToken(const std::string& token);
  void Prepare(grpc::ClientContext& context) const;

  TqFleetConnection connection_;
  std::shared_ptr<grpc::ChannelCredentials> credentials_;
  grpc::ChannelArguments arguments_;
  std::vector<std::string> addresses_;
  std::vector<std::shared_ptr<Endpoint>> endpoints_;  // under mutex_
  mutable std::mutex mutex_;
  size_t current_ = 0;  // the endpoint that answered last
  std::string token_;   // authentication token; empty: none yet (or none needed)
  bool authDisabled_ = false;
};

#endif  // TQPLATFORM_FLEET_ETCD_ETCDFLEETSTORE_H
