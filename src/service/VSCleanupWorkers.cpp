// The cleanup service's pool of cleanup workers.
#include "service/VSCleanupWorkers.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/base/TqClock.h"

void VSCleanupWorkers::Reporter::Cleaning(const std::string& host, const std::string& name,
                                          const std::string& guid, const std::string& cleanup) {
  const time_t now = TqTime();
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto found = state_->running.find(job_);
  if (found == state_->running.end()) return;
  Progress& progress = found->second;
  progress.since = now;
  progress.vmHost = host;
  progress.vmName = name;
  progress.vmGuid = guid;
  progress.vmCleanup = cleanup;
}

void VSCleanupWorkers::Reporter::HostReached(const std::string& host, bool reached) {
  Note(state_, host, reached);
}

VSCleanupWorkers::~VSCleanupWorkers() {
  Stop(-1);
  // Threads an earlier Stop left still use the state: wait for them too,
  // since what they run belongs to the pool's owner.
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->idle.wait(lock, [this] { return state_->threads == 0; });
}

void VSCleanupWorkers::Configure(const Limits& limits) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->limits.workers = std::max<size_t>(1, limits.workers);
  state_->limits.perHost = std::max<size_t>(1, limits.perHost);
  SpawnIfWanted(state_);
  state_->work.notify_all();
}

bool VSCleanupWorkers::SpawnIfWanted(const std::shared_ptr<State>& shared) {
  State& state = *shared;
  if (state.stopping || state.idleThreads > 0 || state.threads >= state.limits.workers ||
      Eligible(state) == state.queued.end()) {
    return true;
  }
  try {
    state.handles.emplace_back(&VSCleanupWorkers::Worker, shared);
    ++state.threads;
    return true;
  } catch (...) {
    return false;  // no thread or memory: those there are take the job in turn
  }
}

VSCleanupWorkers::Limits VSCleanupWorkers::Configured() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->limits;
}

bool VSCleanupWorkers::Submit(Job job) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  State& state = *state_;
  if (state.stopping) return false;
  Entry entry;
  entry.id = state.nextId++;
  entry.progress.recordId = job.recordId;
  entry.progress.since = TqTime();
  entry.job = std::move(job);
  if (entry.job.urgent) {
    // Behind the other urgent ones, ahead of the rest.
    auto at = std::find_if(state.queued.begin(), state.queued.end(),
                           [](const Entry& queued) { return !queued.job.urgent; });
    state.queued.insert(at, std::move(entry));
  } else {
    state.queued.push_back(std::move(entry));
  }
  // No thread at all could be made: the caller keeps the job (the only
  // one, as nothing runs).
  if (!SpawnIfWanted(state_) && state.threads == 0) {
    state.queued.clear();
    return false;
  }
  state.work.notify_one();
  return true;
}

bool VSCleanupWorkers::HostFailing(const std::string& host) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->failing.count(host) != 0;
}

size_t VSCleanupWorkers::FailingHosts() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->failing.size();
}

void VSCleanupWorkers::NoteHost(const std::string& host, bool reached) {
  Note(state_, host, reached);
}

void VSCleanupWorkers::Note(const std::shared_ptr<State>& shared, const std::string& host,
                            bool reached) {
  State& state = *shared;
  std::lock_guard<std::mutex> lock(state.mutex);
  if (reached) {
    // Jobs held back by its failing may start now, on threads that wait or
    // on new ones when every thread is busy.
    if (state.failing.erase(host) != 0) {
      SpawnIfWanted(shared);
      state.work.notify_all();
    }
    return;
  }
  auto known = state.failing.find(host);
  if (known != state.failing.end()) {
    known->second = ++state.failingStamp;
    return;
  }
  if (state.failing.size() >= kMostFailingHosts) {
    // Host names come from what jobs register: one that registers VMs on
    // ever new hosts that fail must not grow this for good. The host that
    // failed longest ago goes - one no job runs on, if there is one - and
    // gets the usual limit back until it fails again.
    auto oldest = state.failing.end();
    auto oldestIdle = state.failing.end();
    for (auto entry = state.failing.begin(); entry != state.failing.end(); ++entry) {
      if (oldest == state.failing.end() || entry->second < oldest->second) oldest = entry;
      if (state.perHost.count(entry->first) == 0 &&
          (oldestIdle == state.failing.end() || entry->second < oldestIdle->second)) {
        oldestIdle = entry;
      }
    }
    state.failing.erase(oldestIdle != state.failing.end() ? oldestIdle : oldest);
  }
  state.failing.emplace(host, ++state.failingStamp);
}

std::deque<VSCleanupWorkers::Entry>::iterator VSCleanupWorkers::Eligible(State& state) {
  for (auto entry = state.queued.begin(); entry != state.queued.end(); ++entry) {
    bool room = true;
    for (const std::string& host : entry->job.hosts) {
      auto busy = state.perHost.find(host);
      const size_t running = busy != state.perHost.end() ? busy->second : 0;
      const size_t limit = state.failing.count(host) != 0 ? 1 : state.limits.perHost;
      if (running >= limit) {
        room = false;
        break;
      }
    }
    if (room) return entry;
  }
  return state.queued.end();
}

void VSCleanupWorkers::Worker(std::shared_ptr<State> shared) {
  State& state = *shared;
  std::unique_lock<std::mutex> lock(state.mutex);
  for (;;) {
    auto next = Eligible(state);
    if (next == state.queued.end()) {
      if (state.stopping) break;
      ++state.idleThreads;
      state.work.wait(lock);
      --state.idleThreads;
      continue;
    }
    Entry entry = std::move(*next);
    state.queued.erase(next);
    for (const std::string& host : entry.job.hosts) ++state.perHost[host];
    entry.progress.running = true;
    entry.progress.since = TqTime();
    state.running.emplace(entry.id, entry.progress);
    // Another job may be startable too, with no idle thread to take it.
    SpawnIfWanted(shared);
    lock.unlock();
    Reporter reporter(shared, entry.id);
    try {
      entry.job.run(reporter);
    } catch (...) {
      // A job handles its own failures; nothing of one may end the worker.
    }
    std::vector<std::string> hosts = std::move(entry.job.hosts);
    entry.job = Job();  // what the job held goes before the next one starts
    lock.lock();
    for (const std::string& host : hosts) {
      auto busy = state.perHost.find(host);
      if (busy != state.perHost.end() && --busy->second == 0) state.perHost.erase(busy);
    }
    state.running.erase(entry.id);
    state.work.notify_all();
    state.idle.notify_all();
  }
  --state.threads;
  state.idle.notify_all();
}

bool VSCleanupWorkers::WaitIdle(long timeoutMs) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  auto done = [this] { return state_->queued.empty() && state_->running.empty(); };
  if (timeoutMs < 0) {
    state_->idle.wait(lock, done);
    return true;
  }
  return state_->idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
}

size_t VSCleanupWorkers::Stop(long graceMs) {
  std::deque<Entry> dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->queued);
    state_->work.notify_all();
    state_->idle.notify_all();
  }
  for (Entry& entry : dropped) {
    if (!entry.job.dropped) continue;
    try {
      entry.job.dropped();
    } catch (...) {
      // Dropping only gives back what the job had claimed; it must not stop
      // the others from being given back.
    }
  }
  size_t left = 0;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    auto done = [this] { return state_->running.empty(); };
    if (graceMs < 0) {
      state_->idle.wait(lock, done);
    } else {
      state_->idle.wait_for(lock, std::chrono::milliseconds(graceMs), done);
    }
    left = state_->running.size();
    state_->abandoned = left;
  }
  std::vector<std::thread> handles;
  {
    // No thread is made once stopping: the list is complete.
    std::lock_guard<std::mutex> lock(state_->mutex);
    handles.swap(state_->handles);
  }
  for (std::thread& thread : handles) {
    if (!thread.joinable()) continue;
    // With nothing running every thread ends at once; otherwise the ones
    // that still run a job end when it does.
    if (left == 0) {
      thread.join();
    } else {
      thread.detach();
    }
  }
  return left;
}

size_t VSCleanupWorkers::Abandoned() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->abandoned == 0 ? 0 : state_->running.size();  // until they end
}

std::vector<VSCleanupWorkers::Progress> VSCleanupWorkers::Snapshot() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<Progress> all;
  all.reserve(state_->running.size() + state_->queued.size());
  for (const auto& running : state_->running) all.push_back(running.second);
  for (const Entry& entry : state_->queued) all.push_back(entry.progress);
  return all;
}

size_t VSCleanupWorkers::Running() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->running.size();
}

size_t VSCleanupWorkers::Queued() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->queued.size();
}
