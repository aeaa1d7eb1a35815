// OdsHost: the on-demand service host of one platform root.
//
// Listens on TqPaths::RunDir()/ods-host.sock (folder 0700, socket 0600) and
// serves only peers whose uid is its own or root. A connection first speaks
// the control protocol - launch requests, answered with the service's
// details, and one attach request - and then, attached, becomes a session of
// that service: every message goes to the service's IncomingMsgXMLCallback
// on the session's own thread; when the session ends the service is told
// with TQN_CALLBACK_DISCONNECTED and no message. A peer that sends a
// malformed or oversized frame has its session closed with one log line.
//
// Connections are served by a pool of threads that accept in turn; the pool
// grows when every thread is busy. One host per root: run/ods-host.lock is
// held while the host lives, run/ods-host.pid names it.
#ifndef TQPLATFORM_HOST_ODSHOST_H
#define TQPLATFORM_HOST_ODSHOST_H

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/base/TqFd.h"
#include "platform/host/ServiceLoader.h"
#include "platform/log/EvDebug.h"
#include "platform/sessions/CTqNetwork.h"
#include "platform/sessions/CTqNetworkServer.h"
#include "platform/sessions/TqSocket.h"

class OdsHost {
 public:
  // Exit codes of the host program.
  static constexpr int kExitOk = 0;
  static constexpr int kExitFailed = 1;
  static constexpr int kExitUsage = 2;
  static constexpr int kExitAlreadyRunning = 3;

  OdsHost(int argc, char** argv);
  ~OdsHost();
  OdsHost(const OdsHost&) = delete;
  OdsHost& operator=(const OdsHost&) = delete;

  // Takes the root's host lock and starts listening. Returns kExitOk or the
  // exit code to end with.
  int Start();
  // Stops accepting, calls KillAllJobs and CleanUp on every running
  // service, ends the sessions and joins every thread.
  void Stop();
  // Whether the socket file is still the one this host listens on. A host
  // whose socket was removed (its root deleted) cannot be reached any more.
  bool StillReachable() const;

 private:
  void SpawnWorkerLocked();
  void WorkerLoop();
  void Serve(TqFd connection);
  void RunSession(const std::shared_ptr<CTqNetwork>& session, IOnDemandSvcInterface* service,
                  const TqPeer& peer);
  bool Reply(CTqNetwork& connection, RKMessageBase& reply);

  EvDebug log_;
  ServiceLoader loader_;
  CTqNetworkServer server_;
  std::string socketPath_;
  std::string pidPath_;
  TqFd lock_;
  TqFd listen_;
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;

  std::mutex mutex_;
  std::list<std::thread> workers_;
  std::set<CTqNetwork*> connections_;  // every connection being served
  int idle_ = 0;
  bool stopping_ = false;
  std::atomic<bool> servicesStopped_{false};
};

#endif  // TQPLATFORM_HOST_ODSHOST_H
