// ITqFleetStore: the distributed key-value store a farm of agents shares,
// as the cleanup service's fleet mode needs it.
//
// The store holds byte strings under byte-string keys, each with the
// revision it was created at (unique: a key deleted and made again gets a
// new one) and optionally a lease: a lease is granted for a number of
// seconds, kept alive by its holder, and when it runs out the store deletes
// every key attached to it. Commit applies a set of puts and deletes at
// once, and only if every condition holds (a key is absent, a key was
// created at a revision): that is all the protocol above it needs to claim
// a key on its own lease and to write only while it still holds a claim.
//
// The one implementation, for etcd, lives in the module tqagent/fleet/
// etcd.so (see TqFleetModule.h), so that nothing of gRPC is linked into
// the platform library or the job processes; tests use a fake behind the
// same interface.
//
// Every operation returns an error when the store cannot be reached or
// refuses the request (no permission, a bad request); an error says
// nothing about whether a Commit was applied, which the caller finds out by
// reading. Thread-safe: any number of threads may call at once. The object
// owns its connections; destroying it closes them (leases run out on their
// own).
#ifndef TQPLATFORM_FLEET_ITQFLEETSTORE_H
#define TQPLATFORM_FLEET_ITQFLEETSTORE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/CUxError.h"
#include "platform/base/TqExport.h"

struct TqFleetKeyValue {
  std::string key;
  std::string value;
  int64_t createRevision = 0;
  int64_t modRevision = 0;
  int64_t lease = 0;  // 0: none
};

// A condition of a Commit.
struct TqFleetCondition {
  enum class Kind {
    kAbsent,     // |key| does not exist
    kCreatedAt,  // |key| exists and was created at |revision|
  };
  Kind kind = Kind::kAbsent;
  std::string key;
  int64_t revision = 0;

  static TqFleetCondition Absent(std::string key) {
    return TqFleetCondition{Kind::kAbsent, std::move(key), 0};
  }
  static TqFleetCondition CreatedAt(std::string key, int64_t revision) {
    return TqFleetCondition{Kind::kCreatedAt, std::move(key), revision};
  }
};

// A change of a Commit.
struct TqFleetOp {
  enum class Kind {
    kPut,           // |key| = |value|, attached to |lease| (0: none)
    kDelete,        // |key|
    kDeletePrefix,  // every key that begins with |key|
  };
  Kind kind = Kind::kPut;
  std::string key;
  std::string value;
  int64_t lease = 0;

  static TqFleetOp Put(std::string key, std::string value, int64_t lease = 0) {
    return TqFleetOp{Kind::kPut, std::move(key), std::move(value), lease};
  }
  static TqFleetOp Delete(std::string key) {
    return TqFleetOp{Kind::kDelete, std::move(key), "", 0};
  }
  static TqFleetOp DeletePrefix(std::string prefix) {
    return TqFleetOp{Kind::kDeletePrefix, std::move(prefix), "", 0};
  }
};

class TQ_EXPORT ITqFleetStore {
 public:
  // The most changes one Commit may carry (etcd's default --max-txn-ops).
  static constexpr size_t kMaxOpsPerCommit = 128;

  virtual ~ITqFleetStore();

  // Grants a lease of |ttlSeconds|; its id in |lease|.
  virtual CUxError Grant(int64_t ttlSeconds, int64_t& lease) = 0;
  // Refreshes |lease| once; |ttl| receives the seconds it has now, 0 when
  // the lease is gone (expired or revoked: it cannot be refreshed again).
  virtual CUxError KeepAlive(int64_t lease, int64_t& ttl) = 0;
  // Ends |lease| at once, deleting its keys.
  virtual CUxError Revoke(int64_t lease) = 0;

  // Applies |ops| at once when every one of |conditions| holds (no
  // conditions: always). |applied| tells whether it did; |revision|, when
  // given, receives the store's revision after the commit (the revision a
  // key created by it was created at).
  virtual CUxError Commit(const std::vector<TqFleetCondition>& conditions,
                          const std::vector<TqFleetOp>& ops, bool& applied,
                          int64_t* revision = nullptr) = 0;

  // The keys beginning with |prefix|, in key order, all read at one
  // revision however many there are.
  virtual CUxError List(const std::string& prefix, std::vector<TqFleetKeyValue>& found) = 0;
  // The keys named by |keys|, read at one revision: |found| gets one entry
  // for each, in order, with an empty key where a key does not exist.
  virtual CUxError GetMany(const std::vector<std::string>& keys,
                           std::vector<TqFleetKeyValue>& found) = 0;

  // Where the store is, for log lines: "etcd 127.0.0.1:2379" and the like.
  virtual std::string Describe() const = 0;
};

#endif  // TQPLATFORM_FLEET_ITQFLEETSTORE_H
