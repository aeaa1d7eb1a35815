/*
 * Turns each store operation into an etcd request and hands it to Run as a lambda, so failover,
 * the token and the deadline live in one place. Run picks an endpoint, gets a token, calls the
 * lambda with a fresh context and sorts the resulting status into success, refusal or try the
 * next. Since the lambda may run several times for one operation, the unary calls that fill a
 * response shared across attempts clear it first. The mutex guards the endpoint slots, the
 * preferred index and the token state, and is not held during an RPC.
 */
#include "platform/fleet/etcd/EtcdFleetStore.h"

#include <cerrno>
#include <chrono>

namespace {

using grpc::StatusCode;

// Keys per page in List; a longer result takes several Range requests.
constexpr int64_t kPageSize = 1000;
// 64 MiB. gRPC refuses received messages over 4 MB by default, which a page of 1000 large values
// could exceed.
constexpr int kMaxMessageBytes = 64 << 20;

// The first key after every key that begins with |prefix|.
std::string PrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    if (static_cast<unsigned char>(end.back()) < 0xFF) {
      end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // every key
}

// Whether another endpoint may answer what this one could not.
bool TryElsewhere(const grpc::Status& status) {
  switch (status.error_code()) {
    case StatusCode::PERMISSION_DENIED:
    case StatusCode::INVALID_ARGUMENT:
    case StatusCode::FAILED_PRECONDITION:
    case StatusCode::NOT_FOUND:
    case StatusCode::OUT_OF_RANGE:
    case StatusCode::UNAUTHENTICATED:
    case StatusCode::ALREADY_EXISTS:
      return false;
    default:
      return true;
  }
}

// Decides whether Run drops its token and asks again. The text is checked as well as the code, so
// an answer with this message counts under whatever status code it comes.
bool TokenExpired(const grpc::Status& status) {
  return status.error_code() == StatusCode::UNAUTHENTICATED ||
         status.error_message().find("invalid auth token") != std::string::npos;
}

// etcd's texts name no secret; they are cut so that a line stays a line.
std::string Text(const grpc::Status& status) {
  std::string message = status.error_message();
  if (message.size() > 300) message.resize(300);
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return message.empty() ? "gRPC status " + std::to_string(status.error_code()) : message;
}

// Lets callers tell refusals apart by errno: a lease that no longer exists comes back as ENOENT, a
// missing permission as EACCES.
int ErrnoOf(const grpc::Status& status) {
  switch (status.error_code()) {
    case StatusCode::PERMISSION_DENIED:
    case StatusCode::UNAUTHENTICATED:
      return EACCES;
    case StatusCode::INVALID_ARGUMENT:
    case StatusCode::FAILED_PRECONDITION:
    case StatusCode::OUT_OF_RANGE:
      return EINVAL;
    case StatusCode::NOT_FOUND:
      return ENOENT;
    case StatusCode::DEADLINE_EXCEEDED:
      return ETIMEDOUT;
    default:
      return EHOSTUNREACH;
  }
}

TqFleetKeyValue FromKv(const mvccpb::KeyValue& kv) {
  TqFleetKeyValue out;
  out.key = kv.key();
  out.value = kv.value();
  out.createRevision = kv.create_revision();
  out.modRevision = kv.mod_revision();
  out.lease = kv.lease();
  return out;
}

}  // namespace

// Fills addresses_ and endpoints_ in step, so one index serves both. addresses_ does not change
// afterwards and is read without the lock; a slot of endpoints_ may be replaced by Renew. gRPC
// channels connect lazily, so an unreachable cluster shows up at the first request, not here.
EtcdFleetStore::EtcdFleetStore(const TqFleetConnection& connection) : connection_(connection) {
  if (connection_.tls) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = connection_.caPem;
    ssl.pem_cert_chain = connection_.certPem;
    ssl.pem_private_key = connection_.keyPem;
    credentials_ = grpc::SslCredentials(ssl);
  } else {
    credentials_ = grpc::InsecureChannelCredentials();
  }
  arguments_.SetMaxReceiveMessageSize(kMaxMessageBytes);
  arguments_.SetMaxSendMessageSize(kMaxMessageBytes);
  // The first reconnection waits about 100 ms, and the cap of 1000 ms replaces gRPC's default of
  // two minutes, so that a member coming back is noticed soon.
  arguments_.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  arguments_.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1000);
  arguments_.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // Each endpoint has a channel of its own, not one shared with another
  // store of the same process.
  arguments_.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  for (const std::string& address : connection_.endpoints) {
    addresses_.push_back(address);
    endpoints_.push_back(Connect(address));
  }
}

std::shared_ptr<EtcdFleetStore::Endpoint> EtcdFleetStore::Connect(
    const std::string& address) const {
  auto endpoint = std::make_shared<Endpoint>();
  endpoint->channel = grpc::CreateCustomChannel(address, credentials_, arguments_);
  endpoint->kv = etcdserverpb::KV::NewStub(endpoint->channel);
  endpoint->lease = etcdserverpb::Lease::NewStub(endpoint->channel);
  endpoint->auth = etcdserverpb::Auth::NewStub(endpoint->channel);
  return endpoint;
}

std::shared_ptr<EtcdFleetStore::Endpoint> EtcdFleetStore::Get(size_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The returned copy keeps the channel and its stubs alive for the caller even if Renew replaces
  // the slot meanwhile.
  return endpoints_[index];
}

void EtcdFleetStore::Renew(size_t index, const std::shared_ptr<Endpoint>& failed) {
  // The false argument only asks for the state and starts no connection. A channel in another
  // state is kept, since an UNAVAILABLE answer can also come from a member that is connected but
  // cannot serve.
  if (failed->channel->GetState(false) != GRPC_CHANNEL_TRANSIENT_FAILURE) return;
  std::shared_ptr<Endpoint> fresh = Connect(addresses_[index]);
  std::lock_guard<std::mutex> lock(mutex_);
  // Of several threads that saw the same channel fail, one puts its new channel in; the others
  // find a different pointer here and drop theirs.
  if (endpoints_[index] == failed) endpoints_[index] = std::move(fresh);
}

EtcdFleetStore::~EtcdFleetStore() = default;

std::string EtcdFleetStore::Describe() const {
  std::string out = "etcd";
  for (size_t i = 0; i < addresses_.size(); ++i) out += (i == 0 ? " " : ",") + addresses_[i];
  return out;
}

// The deadline is absolute and a ClientContext serves a single RPC, so each attempt needs a new
// context prepared just before its call. With three hanging endpoints, no user and 3000 ms, a
// request can thus last about 9 s.
void EtcdFleetStore::Prepare(grpc::ClientContext& context) const {
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::milliseconds(connection_.requestTimeoutMs));
}

// Returns OK with an empty token when none is needed. The lock is released for the Authenticate
// call, so threads that find no token at the same time may each authenticate; the last answer is
// the one kept for later requests.
grpc::Status EtcdFleetStore::Token(Endpoint& endpoint, std::string& token) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection_.user.empty() || authDisabled_) {
      token.clear();
      return grpc::Status::OK;
    }
    if (!token_.empty()) {
      token = token_;
      return grpc::Status::OK;
    }
  }
  etcdserverpb::AuthenticateRequest request;
  request.set_name(connection_.user);
  request.set_password(connection_.password);
  etcdserverpb::AuthenticateResponse response;
  grpc::ClientContext context;
  Prepare(context);
  grpc::Status status = endpoint.auth->Authenticate(&context, request, &response);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!status.ok()) {
    if (status.error_message().find("authentication is not enabled") != std::string::npos) {
      // The cluster checks no user: requests go without a token.
      authDisabled_ = true;
      token.clear();
      return grpc::Status::OK;
    }
    return status;
  }
  token_ = response.token();
  token = token_;
  return grpc::Status::OK;
}

void EtcdFleetStore::ForgetToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Compares first, because another thread may already have stored a newer token, which must
  // survive.
  if (token_ == token) token_.clear();
}

CUxError EtcdFleetStore::Run(const char* what, const Call& call) {
  size_t start = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    start = current_;
  }
  std::string problems;
  // Starts at the endpoint that answered last and wraps round: with three endpoints and current_
  // at 2 the order is 2, 0, 1. With no endpoints the loop is skipped and the error below is
  // returned.
  for (size_t attempt = 0; attempt < addresses_.size(); ++attempt) {
    const size_t index = (start + attempt) % addresses_.size();
    std::shared_ptr<Endpoint> chosen = Get(index);
    Endpoint& endpoint = *chosen;
    const std::string& address = addresses_[index];
    grpc::Status status;
    // The second round exists only for an expired token.
    for (int round = 0; round < 2; ++round) {
      std::string token;
      status = Token(endpoint, token);
      // A failed authentication is judged below like a failed call: a refusal ends the request, an
      // unreachable member leads to the next endpoint.
      if (!status.ok()) break;
      grpc::ClientContext context;
      Prepare(context);
      if (!token.empty()) context.AddMetadata("token", token);
      status = call(endpoint, context);
      if (status.ok()) {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = index;
        return CUxError::Success();
      }
      if (token.empty() || !TokenExpired(status)) break;
      ForgetToken(token);  // and once more with a fresh token
    }
    if (!TryElsewhere(status)) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ErrnoOf(status), "etcd %s at %s refused: %s",
                                     what, address.c_str(), Text(status).c_str());
    }
    if (status.error_code() == StatusCode::UNAVAILABLE) Renew(index, chosen);
    problems += (problems.empty() ? "" : "; ") + address + ": " + Text(status);
  }
  return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EHOSTUNREACH,
                                 "etcd %s failed at every endpoint (%s)", what, problems.c_str());
}

CUxError EtcdFleetStore::Grant(int64_t ttlSeconds, int64_t& lease) {
  etcdserverpb::LeaseGrantRequest request;
  request.set_ttl(ttlSeconds);
  etcdserverpb::LeaseGrantResponse response;
  CUxError error = Run("lease grant", [&](Endpoint& endpoint, grpc::ClientContext& context) {
    // An earlier attempt may have left data in the response.
    response.Clear();
    grpc::Status status = endpoint.lease->LeaseGrant(&context, request, &response);
    // A grant can carry an error text inside an OK answer. Turning it into UNAVAILABLE makes Run
    // try the next endpoint instead of returning an unusable lease id.
    if (status.ok() && !response.error().empty()) {
      return grpc::Status(StatusCode::UNAVAILABLE, response.error());
    }
    return status;
  });
  if (!error.IsError()) lease = response.id();
  return error;
}

// Uses the streaming RPC for one exchange: one request, one answer, then the stream is dropped.
// etcd answers a ttl of 0 for a lease that has expired or is unknown, so success here does not
// prove that the lease lives; callers must look at ttl.
CUxError EtcdFleetStore::KeepAlive(int64_t lease, int64_t& ttl) {
  etcdserverpb::LeaseKeepAliveRequest request;
  request.set_id(lease);
  etcdserverpb::LeaseKeepAliveResponse response;
  return Run("lease keep-alive", [&](Endpoint& endpoint, grpc::ClientContext& context) {
    response.Clear();
    auto stream = endpoint.lease->LeaseKeepAlive(&context);
    if (!stream->Write(request) || !stream->Read(&response)) {
      context.TryCancel();
      grpc::Status status = stream->Finish();
      return status.ok() ? grpc::Status(StatusCode::UNAVAILABLE, "the keep-alive stream ended")
                         : status;
    }
    stream->WritesDone();
    context.TryCancel();
    // Finish must be called to end the stream; after the cancel its status says nothing about the
    // answer already read, so it is ignored.
    stream->Finish();
    ttl = response.ttl();
    return grpc::Status::OK;
  });
}

CUxError EtcdFleetStore::Revoke(int64_t lease) {
  etcdserverpb::LeaseRevokeRequest request;
  request.set_id(lease);
  etcdserverpb::LeaseRevokeResponse response;
  return Run("lease revoke", [&](Endpoint& endpoint, grpc::ClientContext& context) {
    return endpoint.lease->LeaseRevoke(&context, request, &response);
  });
}

// Sends all conditions and operations as one etcd transaction: the operations are applied together
// if every condition holds, otherwise not at all. A failed condition is no error: the call
// succeeds with applied false. On an error, applied and revision are left untouched.
CUxError EtcdFleetStore::Commit(const std::vector<TqFleetCondition>& conditions,
                                const std::vector<TqFleetOp>& ops, bool& applied,
                                int64_t* revision) {
  etcdserverpb::TxnRequest request;
  for (const TqFleetCondition& condition : conditions) {
    etcdserverpb::Compare* compare = request.add_compare();
    compare->set_key(condition.key);
    compare->set_target(etcdserverpb::Compare::CREATE);
    compare->set_result(etcdserverpb::Compare::EQUAL);
    // In etcd a create revision of 0 means the key does not exist. Any other value names one life
    // of the key: overwriting keeps it, while deleting and creating the key again changes it.
    compare->set_create_revision(
        condition.kind == TqFleetCondition::Kind::kAbsent ? 0 : condition.revision);
  }
  for (const TqFleetOp& op : ops) {
    etcdserverpb::RequestOp* one = request.add_success();
    switch (op.kind) {
      case TqFleetOp::Kind::kPut: {
        etcdserverpb::PutRequest* put = one->mutable_request_put();
        put->set_key(op.key);
        put->set_value(op.value);
        // Lease 0 ties the key to no lease; otherwise etcd deletes the key when the lease ends.
        put->set_lease(op.lease);
        break;
      }
      case TqFleetOp::Kind::kDelete:
        // Without a range end, etcd deletes just this one key.
        one->mutable_request_delete_range()->set_key(op.key);
        break;
      case TqFleetOp::Kind::kDeletePrefix: {
        etcdserverpb::DeleteRangeRequest* range = one->mutable_request_delete_range();
        range->set_key(op.key);
        range->set_range_end(PrefixEnd(op.key));
        break;
      }
    }
  }
  etcdserverpb::TxnResponse response;
  CUxError error = Run("transaction", [&](Endpoint& endpoint, grpc::ClientContext& context) {
    response.Clear();
    return endpoint.kv->Txn(&context, request, &response);
  });
  if (error.IsError()) return error;
  applied = response.succeeded();
  if (revision != nullptr) *revision = response.header().revision();
  return CUxError::Success();
}

// On an error part way, found keeps the pages read so far, so callers must not take it for the
// whole list.
CUxError EtcdFleetStore::List(const std::string& prefix, std::vector<TqFleetKeyValue>& found) {
  found.clear();
  etcdserverpb::RangeRequest request;
  request.set_key(prefix);
  request.set_range_end(PrefixEnd(prefix));
  request.set_limit(kPageSize);
  for (;;) {
    etcdserverpb::RangeResponse response;
    CUxError error = Run("range read", [&](Endpoint& endpoint, grpc::ClientContext& context) {
      response.Clear();
      return endpoint.kv->Range(&context, request, &response);
    });
    if (error.IsError()) return error;
    for (const mvccpb::KeyValue& kv : response.kvs()) found.push_back(FromKv(kv));
    if (!response.more() || response.kvs_size() == 0) return CUxError::Success();
    // The next page, at the same revision.
    request.set_revision(response.header().revision());
    // Key plus a zero byte is the smallest key after the last one read, so nothing is repeated or
    // skipped: after "/v1/a" the next page starts at "/v1/a" and a zero byte.
    request.set_key(response.kvs(response.kvs_size() - 1).key() + std::string(1, '\0'));
  }
}

// found matches keys by position; a missing key leaves a default entry. Keys go in batches of
// kMaxOpsPerCommit, each a transaction without conditions, whose success branch therefore runs.
CUxError EtcdFleetStore::GetMany(const std::vector<std::string>& keys,
                                 std::vector<TqFleetKeyValue>& found) {
  found.assign(keys.size(), TqFleetKeyValue());
  int64_t revision = 0;
  for (size_t first = 0; first < keys.size(); first += kMaxOpsPerCommit) {
    const size_t last = std::min(keys.size(), first + kMaxOpsPerCommit);
    etcdserverpb::TxnRequest request;
    for (size_t i = first; i < last; ++i) {
      etcdserverpb::RangeRequest* range = request.add_success()->mutable_request_range();
      range->set_key(keys[i]);
      // 0 reads the newest state in the first batch; later batches use the revision that one
      // reported, so all values belong to the same moment.
      range->set_revision(revision);
    }
    etcdserverpb::TxnResponse response;
    CUxError error = Run("read", [&](Endpoint& endpoint, grpc::ClientContext& context) {
      response.Clear();
      return endpoint.kv->Txn(&context, request, &response);
    });
    if (error.IsError()) return error;
    if (revision == 0) revision = response.header().revision();
    for (int i = 0; i < response.responses_size() && first + i < last; ++i) {
      const etcdserverpb::RangeResponse& range = response.responses(i).response_range();
      if (range.kvs_size() > 0) found[first + i] = FromKv(range.kvs(0));
    }
  }
  return CUxError::Success();
}
