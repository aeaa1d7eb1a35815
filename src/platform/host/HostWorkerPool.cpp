#include "platform/host/HostWorkerPool.h"

#include <chrono>
#include <exception>
#include <thread>

namespace {

bool SpawnThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::exception&) {  // EAGAIN: a thread or memory limit
    return false;
  }
}

}  // namespace

HostWorkerPool::HostWorkerPool(size_t maxThreads, int idleMs, Spawner spawn)
    : maxThreads_(maxThreads > 0 ? maxThreads : 1),
      idleMs_(idleMs),
      spawn_(spawn ? std::move(spawn) : Spawner(SpawnThread)) {}

HostWorkerPool::~HostWorkerPool() { Join(); }

bool HostWorkerPool::Submit(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return false;
  try {
    tasks_.push_back(std::move(task));
  } catch (const std::exception&) {
    return false;
  }
  if (idle_ > 0) work_.notify_one();
  // Every queued task needs an idle thread; threads just made count as
  // idle until they take one.
  if (tasks_.size() > idle_ && threads_ < maxThreads_) {
    ++threads_;
    ++idle_;  // counts as idle until it takes the task
    lock.unlock();
    const bool made = spawn_([this] { Work(); });
    lock.lock();
    if (made) return true;
    --threads_;
    --idle_;
  }
  if (threads_ > 0) return true;  // a running thread takes it when free
  tasks_.pop_back();
  return false;
}

void HostWorkerPool::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      const bool woken = work_.wait_for(lock, std::chrono::milliseconds(idleMs_),
                                        [this] { return !tasks_.empty() || stopping_; });
      if (!woken) break;  // idle too long: end
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    --idle_;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks catch what they throw; nothing may end a host thread.
    }
    task = nullptr;
    lock.lock();
    ++idle_;
  }
  --idle_;
  --threads_;
  ended_.notify_all();
}

bool HostWorkerPool::Join(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  work_.notify_all();
  auto done = [this] { return threads_ == 0; };
  if (timeoutMs < 0) {
    ended_.wait(lock, done);
    return true;
  }
  return ended_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

size_t HostWorkerPool::Threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

size_t HostWorkerPool::Busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_ - idle_;
}
