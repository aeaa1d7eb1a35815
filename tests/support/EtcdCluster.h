// Real etcd members for the fleet tests: a cluster of N members on free
// loopback ports, each with its own data folder under a temporary root,
// started and stopped by pid (SIGKILL, or SIGSTOP to partition one), and a
// store of the project's etcd module to reach them. Everything is stopped
// and removed when the object goes. Fast elections (50 ms heartbeat,
// 500 ms election time-out) keep the tests short.
#ifndef VSCLEANUP_TESTS_SUPPORT_ETCDCLUSTER_H
#define VSCLEANUP_TESTS_SUPPORT_ETCDCLUSTER_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/fleet/ITqFleetStore.h"

namespace vsctest {

// Whether the etcd server and the fleet module are there to test with.
bool HaveEtcd();
// The folder of the built etcd module.
std::string FleetModuleDir();

class EtcdCluster {
 public:
  explicit EtcdCluster(size_t members = 3);
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // Starts every member (or member |i|, again with its data) and waits up
  // to |timeoutMs| until the cluster answers a write.
  bool Start(int timeoutMs = 20000);
  bool StartMember(size_t i);
  void Kill(size_t i);
  void Pause(size_t i);   // SIGSTOP: the member holds its connections and answers nothing
  void Resume(size_t i);  // SIGCONT
  bool Running(size_t i) const { return pids_[i] > 0; }
  size_t Size() const { return clientPorts_.size(); }

  // "127.0.0.1:PORT, ..." of every member, for sEndpoints.
  std::string Endpoints() const;
  std::string Endpoint(size_t i) const;
  // The member that leads now, or -1.
  int Leader() const;
  // etcdctl against the running members (or member |member| alone): its
  // output; |status| its exit status.
  std::string Ctl(const std::string& arguments, int* status = nullptr, int member = -1) const;

  // A store on every member, through the module.
  std::unique_ptr<ITqFleetStore> Store(const std::string& user = "",
                                       const std::string& password = "") const;
  // Why the last Start or Store failed.
  const std::string& LastError() const { return lastError_; }
  // The keys under |prefix| now (empty on error).
  std::vector<TqFleetKeyValue> List(const std::string& prefix) const;

 private:
  std::string root_;
  std::string token_;
  std::vector<int> clientPorts_;
  std::vector<int> peerPorts_;
  std::vector<pid_t> pids_;
  std::vector<bool> started_;
  mutable std::string lastError_;
};

}  // namespace vsctest

#endif  // VSCLEANUP_TESTS_SUPPORT_ETCDCLUSTER_H
