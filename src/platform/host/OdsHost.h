// OdsHost: the on-demand service host of one platform root.
//
// Listens on TqPaths::RunDir()/ods-host.sock (folder 0700, socket 0600), or
// on a listening socket that systemd passed (socket activation), and serves
// only peers whose uid is its own or root, or who belong to the group named
// by [Host] sAllowedGroup. A connection first speaks the control protocol -
// launch requests, answered with the service's details, and one attach
// request - and then, attached, becomes a session of that service: its
// messages go to the service's IncomingMsgXMLCallback in the order they
// came; when the session ends the service is told with
// TQN_CALLBACK_DISCONNECTED and no message. A peer that sends a malformed or
// oversized frame, takes longer than its deadline for a frame, or does not
// attach in time has its connection closed with one log line.
//
// Connections are spread over a few event loops, each an epoll set of its
// own with its own worker threads: threads of one loop take turns waiting
// in its set (each connection armed for one event at a time), and the
// thread a connection's data wakes reads what arrived and handles it
// itself, then arms the connection again. So one connection's frames run
// one at a time, in order, connections in parallel, and a request costs the
// same one wake-up as it would on a plain server; the loops keep threads
// from queueing in the kernel for one epoll set's lock (past a few threads
// that lock, not the requests, is what a busy host spends its time on). The
// first loop also watches the listening socket. A thread that takes work
// while no other thread of its loop waits makes another (up to [Host]
// nMaxWorkers in all; at that limit, a thread waiting in a loop where
// another waits too moves over); threads left idle for a while end, one
// staying in each loop. No thread waits on an idle connection. Limits on
// connections in all and per uid come from the settings; past them, or
// when descriptors, threads or memory run short, that one connection is
// refused with a log line and the host goes on.
//
// Messages larger than kFrameShrinkBytes take the room they need, at the
// size their header announces, from one TqFrameMemory of [Host]
// nMaxFrameMemoryMiB for all connections, while they arrive; a user other
// than root and the host's own may hold half of it. A connection whose
// message does not fit is closed with a log line (at most one a second);
// smaller messages need none of it and flow on.
//
// One host per root: run/ods-host.lock is held while the host lives,
// run/ods-host.pid names it.
#ifndef TQPLATFORM_HOST_ODSHOST_H
#define TQPLATFORM_HOST_ODSHOST_H

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/TqFd.h"
#include "platform/host/ServiceLoader.h"
#include "platform/log/EvDebug.h"
#include "platform/sessions/CTqNetwork.h"
#include "platform/sessions/CTqNetworkServer.h"
#include "platform/sessions/TqFrameMemory.h"
#include "platform/sessions/TqSocket.h"

class OdsHost {
 public:
  // Exit codes of the host program.
  static constexpr int kExitOk = 0;
  static constexpr int kExitFailed = 1;
  static constexpr int kExitUsage = 2;
  static constexpr int kExitAlreadyRunning = 3;

  // Limits and deadlines, from the [Host] settings.
  struct Limits {
    size_t maxConnections = 16384;       // nMaxConnections
    size_t maxConnectionsPerUid = 4096;  // nMaxConnectionsPerUid
    size_t maxWorkers = 64;              // nMaxWorkers
    int controlSeconds = 30;             // nControlDeadlineSecs: to send each control frame
    int frameSeconds = 60;               // nFrameDeadlineSecs: to finish a begun frame
    // nMaxFrameMemoryMiB: what large frames being received may hold in all.
    size_t maxFrameMemoryBytes = size_t{256} << 20;
    int workerIdleMs = 10000;
    // Event loops: one per two CPUs the host may run on, at most 16 and at
    // most maxWorkers (ReadLimits); 0 means one.
    size_t loops = 1;
    std::string allowedGroup;  // sAllowedGroup
    // Services loaded at start, besides those with journaled state
    // (sPreload: names separated by commas or blanks).
    std::vector<std::string> preload;
  };
  static Limits ReadLimits();

  // Runs its argument on a new thread, or returns false (the host's thread
  // creation; tests make it fail).
  using Spawner = std::function<bool(std::function<void()>)>;

  OdsHost(int argc, char** argv);
  OdsHost(int argc, char** argv, const Limits& limits, Spawner spawn);
  ~OdsHost();
  OdsHost(const OdsHost&) = delete;
  OdsHost& operator=(const OdsHost&) = delete;

  // Takes the root's host lock and starts listening: on the socket systemd
  // passed (LISTEN_FDS), else on its own. Returns kExitOk or the exit code
  // to end with (kExitAlreadyRunning with a line on standard error when
  // another host serves the root).
  int Start();
  // Stops accepting and launching, calls KillAllJobs and CleanUp on every
  // running service, ends the sessions and the threads. False when some
  // requests were still running after the grace time (the caller should
  // exit at once rather than run destructors under them).
  bool Stop();
  // Whether the socket file is still the one this host listens on. A host
  // whose socket was removed (its root deleted) cannot be reached any more.
  // Always true for a socket systemd passed.
  bool StillReachable() const;
  // One line on what the host serves, for systemd's STATUS=.
  std::string StatusLine();
  // The status the host program should exit with once stopped: kExitOk,
  // or kExitAlreadyRunning when a service found its state owned by
  // another host (the host then stopped itself with SIGTERM).
  int ExitCode() const { return exitCode_.load(); }

 private:
  struct Connection;
  using ConnectionPtr = std::shared_ptr<Connection>;

  // One event loop: an epoll set, the eventfd that wakes its threads, how
  // many of them wait in it and the connections it watches, by id (under
  // |mutex|).
  struct Loop {
    TqFd epoll;
    TqFd wake;
    std::mutex mutex;
    size_t idle = 0;
    std::map<uint64_t, ConnectionPtr> connections;
    // Loops at the thread limit whose last waiting thread took work: the
    // next of this loop's threads woken by no work (a wake-up or its wait
    // timing out) moves to one of them, should another stay waiting here.
    std::vector<Loop*> wanted;
  };

  enum class Spawned { kMade, kAtLimit, kFailed };

  int TakeListener();
  // Loads every service of sPreload, and every one whose state folder
  // holds a journal with records, so that a host started again after a
  // crash or a reboot cleans up at once. kExitAlreadyRunning when one
  // found its state owned by another host.
  int PreloadServices();
  // A service found its state owned by another host: stop, and exit with
  // kExitAlreadyRunning.
  void ExitAsSecondHost(const std::string& service);
  // Starts a thread for |loop| unless there are maxWorkers already.
  Spawned SpawnWorker(Loop& loop);
  // At the thread limit: asks the loop where most threads wait to send one
  // of them to |needy|, at once when two wait there now.
  void LendThread(Loop& needy);
  // Serves |first|, or the loop it is moved to.
  void Work(Loop& first);
  // Accepts one connection (refusing, within a budget, those the limits
  // keep out) and returns it, not yet in the epoll set and owned by the
  // caller, which reads it at once: its request is usually there already.
  // Null when none was taken.
  ConnectionPtr Accept();
  void Serve(const ConnectionPtr& connection);
  // Puts a connection its caller owns back in the epoll set. |sameFrame|:
  // no frame was completed since it was last armed.
  void Arm(const ConnectionPtr& connection, bool sameFrame);
  void CheckDeadlines(int64_t now);
  bool HandleControl(const ConnectionPtr& connection, std::string& frame);
  bool HandleMessage(const ConnectionPtr& connection, std::string& frame);
  // Closes a connection its caller owns (see Connection::owned). |why|,
  // and |detail| after it, are logged; nothing is allocated for them, so a
  // request that failed for want of memory can still be closed.
  void Close(const ConnectionPtr& connection, const char* why, const char* detail = nullptr);
  void ArmListener();
  // Wakes a thread of every loop.
  void Wake();
  bool Allowed(const TqPeer& peer) const;
  // How much of the frame memory |uid| may hold.
  size_t FrameMemoryShare(uid_t uid) const;
  bool Reply(CTqNetwork& connection, RKMessageBase& reply);
  void Refuse(int fd, const char* why);

  Limits limits_;
  const std::shared_ptr<TqFrameMemory> frameMemory_;
  EvDebug log_;
  ServiceLoader loader_;
  CTqNetworkServer server_;
  Spawner spawn_;
  std::string socketPath_;
  std::string pidPath_;
  bool activated_ = false;  // the listener came from systemd
  TqFd lock_;
  // Made by Start, fixed from then on; loops_[0] watches the listener.
  std::vector<std::unique_ptr<Loop>> loops_;
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;
  gid_t allowedGid_ = static_cast<gid_t>(-1);
  const uid_t euid_ = geteuid();

  std::atomic<int> exitCode_{kExitOk};
  std::atomic<bool> stopWorkers_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> servicesStopped_{false};

  // The listener and what accepting needs, under acceptMutex_.
  std::mutex acceptMutex_;
  TqFd listen_;
  TqFd reserve_;  // a spare descriptor, given up to refuse a connection at EMFILE
  int64_t acceptPausedUntil_ = 0;
  std::atomic<bool> acceptPaused_{false};

  // The connection counts, under connectionsMutex_ (each connection itself
  // is in its loop's map).
  std::mutex connectionsMutex_;
  std::map<uid_t, size_t> perUid_;
  uint64_t nextId_ = 16;
  std::atomic<size_t> nextLoop_{0};
  std::atomic<size_t> connectionCount_{0};

  // The worker threads of all loops, under workersMutex_.
  std::mutex workersMutex_;
  std::condition_variable workersEnded_;
  size_t threads_ = 0;
  std::atomic<bool> starved_{false};  // the last thread that was needed could not be made
  std::atomic<int64_t> nextDeadlineCheck_{0};
  std::mutex deadlineMutex_;  // one thread checks deadlines at a time
};

#endif  // TQPLATFORM_HOST_ODSHOST_H
