// VSCleanupWorkers: the cleanup service's bounded pool of cleanup workers.
//
// The monitor and the unregister path hand it the cleanup of one process
// record at a time (a job). Up to Limits::workers threads run jobs at once,
// each job whole on one thread, so one process's VMs are cleaned in their
// order by one engine. A job names the hosts of its VMs and starts only
// while each of them runs fewer than Limits::perHost jobs, or none while
// the host fails (its connect failed or a provider call on it ran out of
// time, until a call on it goes through again; of the hosts that fail, the
// kMostFailingHosts that failed last are remembered, so that hosts no job
// names any more do not pile up). A job that has to wait lets
// the jobs queued behind it pass: a hypervisor that hangs holds up only the
// jobs on it, and at most one worker while it fails.
//
// Ownership: the pool owns its threads and the jobs it holds; a job's
// closures own what they clean. The threads start with the first job, so a
// pool that was never handed one costs nothing. Thread-safety: every
// operation may be called from any thread; the closures run on the pool's
// threads without any of its locks held. Stop ends the pool for good; a
// false Submit (a pool stopping or stopped) leaves the job to the caller.
#ifndef VSCLEANUP_SERVICE_VSCLEANUPWORKERS_H
#define VSCLEANUP_SERVICE_VSCLEANUPWORKERS_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class VSCleanupWorkers {
  struct State;

 public:
  struct Limits {
    size_t workers = 8;  // [VSCLEANUP] nCleanupWorkers
    size_t perHost = 2;  // [VSCLEANUP] nCleanupsPerHost
  };
  // The most hosts remembered as failing.
  static constexpr size_t kMostFailingHosts = 1024;

  // What one job does now, as the status shows it.
  struct Progress {
    uint64_t recordId = 0;
    bool running = false;  // false: waiting for a worker or for its hosts
    time_t since = 0;      // when it was queued; once running, when its VM began
    std::string vmHost;    // the VM in hand (running only; empty before the first)
    std::string vmName;
    std::string vmGuid;
    std::string vmCleanup;
  };

  // Handed to a running job: it tells which VM it works on now, and which
  // hosts its provider could or could not reach.
  class Reporter {
   public:
    void Cleaning(const std::string& host, const std::string& name, const std::string& guid,
                  const std::string& cleanup);
    void HostReached(const std::string& host, bool reached);

   private:
    friend class VSCleanupWorkers;
    Reporter(std::shared_ptr<State> state, uint64_t job) : state_(std::move(state)), job_(job) {}
    std::shared_ptr<State> state_;
    uint64_t job_;
  };

  struct Job {
    uint64_t recordId = 0;
    std::vector<std::string> hosts;      // each host once
    std::function<void(Reporter&)> run;  // on a worker thread
    std::function<void()> dropped;       // instead of run, when the pool stops first
    bool urgent = false;                 // ahead of the jobs queued (someone waits for it)
  };

  VSCleanupWorkers() = default;
  ~VSCleanupWorkers();  // Stop with no limit
  VSCleanupWorkers(const VSCleanupWorkers&) = delete;
  VSCleanupWorkers& operator=(const VSCleanupWorkers&) = delete;

  // Sets the limits (at least 1 each) for the jobs to come.
  void Configure(const Limits& limits);
  Limits Configured() const;

  // Queues |job|; false, and nothing kept, once Stop began.
  bool Submit(Job job);
  // Whether a job may start on |host| as when its connects fail.
  bool HostFailing(const std::string& host) const;
  void NoteHost(const std::string& host, bool reached);
  // How many hosts count as failing now.
  size_t FailingHosts() const;

  // Waits until no job is queued or running; false when |timeoutMs| (< 0:
  // no limit) passed first.
  bool WaitIdle(long timeoutMs);
  // Takes no more jobs, drops the queued ones (their |dropped| runs on
  // this thread), waits up to |graceMs| (< 0: no limit) for the running
  // ones and joins the threads that ended. What still runs then is left to
  // its threads, which end on their own: the number of them.
  size_t Stop(long graceMs);
  // Jobs that run on threads Stop left.
  size_t Abandoned() const;

  // Every job queued or running, in the order they came.
  std::vector<Progress> Snapshot() const;
  size_t Running() const;
  size_t Queued() const;

 private:
  struct Entry {
    uint64_t id = 0;  // the pool's own number for the job
    Job job;
    Progress progress;
  };
  // What the threads share; a thread Stop leaves keeps it alive.
  struct State {
    mutable std::mutex mutex;
    std::condition_variable work;  // a job came, a host freed, or stop
    std::condition_variable idle;  // a job ended or was dropped
    Limits limits;
    bool stopping = false;
    uint64_t nextId = 1;
    std::deque<Entry> queued;
    std::map<uint64_t, Progress> running;   // by the pool's number
    std::map<std::string, size_t> perHost;  // running jobs on each host
    // The hosts that fail, each with when it last failed (in the order of
    // failingStamp); at most kMostFailingHosts of them (see Note).
    std::map<std::string, uint64_t> failing;
    uint64_t failingStamp = 0;
    size_t threads = 0;      // started and not ended
    size_t idleThreads = 0;  // waiting for work
    size_t abandoned = 0;
    std::vector<std::thread> handles;  // of the threads started, for Stop
  };

  static void Worker(std::shared_ptr<State> state);
  static void Note(const std::shared_ptr<State>& state, const std::string& host, bool reached);
  // The first queued job whose hosts all have room (state locked).
  static std::deque<Entry>::iterator Eligible(State& state);
  // Starts one more thread (state locked) when a job could start now that
  // no idle thread would take, and the limit allows one: whenever a job is
  // queued, a job is taken, a host recovers or the limits grow, so that a
  // job that became startable never waits while the pool is below its
  // bound. False when a thread was wanted but could not be made.
  static bool SpawnIfWanted(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

#endif  // VSCLEANUP_SERVICE_VSCLEANUPWORKERS_H
