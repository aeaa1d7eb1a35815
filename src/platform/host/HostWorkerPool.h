// HostWorkerPool: the threads that run the host's requests.
//
// Threads are made when work waits and none is idle, up to a maximum, and
// end after a while without work, so an idle host keeps no threads and no
// thread ever holds a connection while it waits. Submit never throws and
// never blocks: false means the task could not be queued at all (no thread
// runs and none could be made), so the caller refuses that one request.
// Thread-safe.
#ifndef TQPLATFORM_HOST_HOSTWORKERPOOL_H
#define TQPLATFORM_HOST_HOSTWORKERPOOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

class HostWorkerPool {
 public:
  // Makes threads through |spawn| (the host's thread creation; tests make
  // it fail): it runs its argument on a new thread or returns false.
  using Spawner = std::function<bool(std::function<void()>)>;

  HostWorkerPool(size_t maxThreads, int idleMs, Spawner spawn = Spawner());
  ~HostWorkerPool();  // Join()s
  HostWorkerPool(const HostWorkerPool&) = delete;
  HostWorkerPool& operator=(const HostWorkerPool&) = delete;

  bool Submit(std::function<void()> task);
  // Stops taking tasks, lets the queued ones finish and waits up to
  // |timeoutMs| (negative: for ever) for every thread to end. False when
  // some are still busy then (they are left to finish on their own).
  bool Join(int timeoutMs = -1);

  size_t Threads() const;
  size_t Busy() const;

 private:
  void Work();

  const size_t maxThreads_;
  const int idleMs_;
  Spawner spawn_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> tasks_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

#endif  // TQPLATFORM_HOST_HOSTWORKERPOOL_H
