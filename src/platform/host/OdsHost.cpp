#include "platform/host/OdsHost.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "platform/base/TqClock.h"
#include "platform/base/TqFileLimit.h"
#include "platform/base/TqFormat.h"
#include "platform/base/TqIo.h"
#include "platform/base/TqProcess.h"
#include "platform/base/TqUsers.h"
#include "platform/host/Systemd.h"
#include "platform/journal/TqJournal.h"
#include "platform/messages/RKXmlCodec.h"
#include "platform/sessions/RKSessionMessages.h"
#include "platform/sessions/TQOnDemandSvcClient.h"
#include "platform/settings/TQPlatformInfo.h"
#include "platform/settings/TqIniFile.h"
#include "platform/settings/TqPaths.h"

namespace {

constexpr char kAccept[] = "void OdsHost::Accept()";
constexpr char kControl[] = "bool OdsHost::HandleControl(const ConnectionPtr&, string&)";
constexpr char kSession[] = "bool OdsHost::HandleMessage(const ConnectionPtr&, string&)";
constexpr char kServe[] = "void OdsHost::Serve(const ConnectionPtr&)";
constexpr char kClose[] = "void OdsHost::Close(const ConnectionPtr&, const char*, const char*)";
constexpr char kStart[] = "int OdsHost::Start()";
constexpr char kStop[] = "bool OdsHost::Stop()";
constexpr char kWork[] = "void OdsHost::Work()";

constexpr uint64_t kListenerId = 1;
constexpr uint64_t kWakeId = 2;
// Event loops at most, and CPUs per loop.
constexpr size_t kMaxLoops = 16;
constexpr size_t kCpusPerLoop = 2;
constexpr int kBacklog = 4096;
// What one wake-up reads from one connection, at most.
constexpr size_t kReadBudget = 256u << 10;
// Connections one wake-up accepts at most.
constexpr int kAcceptBudget = 64;
// How long accepting rests when descriptors or memory ran out.
constexpr int kAcceptPauseMs = 100;
// Descriptors the host's table holds from the start.
constexpr int kReservedDescriptors = 4096;
// How long Stop waits for requests still running once the services stopped.
constexpr int kStopGraceMs = 10000;
// The highest [Host] nMaxFrameMemoryMiB.
constexpr uint64_t kMaxFrameMemoryMiB = uint64_t{1} << 20;

// Logs a line at most once a second per kind, saying how many were left out.
// The line is made without allocating: these lines tell of shortages,
// memory running out among them, and are written where nothing may throw.
class RateLimitedLog {
 public:
  void Error(EvDebug& log, const char* function, const char* format, ...)
      __attribute__((format(printf, 4, 5))) {
    char text[1024];
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const int64_t now = TqMonotonicMs();
      if (now - last_ < 1000) {
        ++skipped_;
        return;
      }
      last_ = now;
      va_list args;
      va_start(args, format);
      const int made = std::vsnprintf(text, sizeof text, format, args);
      va_end(args);
      const size_t length = made < 0 ? 0 : std::min(static_cast<size_t>(made), sizeof text - 1);
      if (skipped_ > 0) {
        std::snprintf(text + length, sizeof text - length, " (%zu more like it left out)",
                      skipped_);
      }
      skipped_ = 0;
    }
    log.Error(function, "%s", text);
  }

 private:
  std::mutex mutex_;
  int64_t last_ = -1000000;
  size_t skipped_ = 0;
};

RateLimitedLog g_refusals;
RateLimitedLog g_shortages;
RateLimitedLog g_frameRefusals;

bool SpawnThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::exception&) {  // EAGAIN: a thread or memory limit
    return false;
  }
}

}  // namespace

// One connection. It is in the epoll set, armed for one event, or owned by
// the one thread that handles it now; only its owner reads it, handles its
// messages or closes it.
struct OdsHost::Connection {
  uint64_t id = 0;
  std::shared_ptr<CTqNetwork> session;
  TqPeer peer;

  Loop* loop = nullptr;  // the loop that watches it, from Accept on
  std::mutex mutex;      // guards |owned| and |closed|
  bool owned = false;
  bool closed = false;
  bool registered = false;  // in the epoll set

  // When a frame began to arrive while the connection was armed; the
  // owner's, read by the deadline check under |mutex|.
  int64_t frameStartedMs = 0;
  std::atomic<bool> attached{false};
  std::atomic<int64_t> controlDeadlineMs{0};
  // Set once, by the thread that attaches it.
  IOnDemandSvcInterface* service = nullptr;
  TqnHandle_t handle = 0;
};

OdsHost::Limits OdsHost::ReadLimits() {
  Limits limits;
  TQPlatformInfo settings;
  uint64_t number = 0;
  if (settings.getNumber("Host", "nMaxConnections", number) && number > 0) {
    limits.maxConnections = number;
  }
  if (settings.getNumber("Host", "nMaxConnectionsPerUid", number) && number > 0) {
    limits.maxConnectionsPerUid = number;
  }
  if (settings.getNumber("Host", "nMaxWorkers", number) && number > 0 && number <= 4096) {
    limits.maxWorkers = number;
  }
  if (settings.getNumber("Host", "nControlDeadlineSecs", number) && number > 0 && number <= 3600) {
    limits.controlSeconds = static_cast<int>(number);
  }
  if (settings.getNumber("Host", "nFrameDeadlineSecs", number) && number > 0 && number <= 86400) {
    limits.frameSeconds = static_cast<int>(number);
  }
  if (settings.getNumber("Host", "nMaxFrameMemoryMiB", number) && number > 0 &&
      number <= kMaxFrameMemoryMiB) {
    limits.maxFrameMemoryBytes = static_cast<size_t>(number) << 20;
  }
  settings.getString("Host", "sAllowedGroup", limits.allowedGroup);
  std::string preload;
  settings.getString("Host", "sPreload", preload);
  std::string name;
  for (char c : preload + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!name.empty()) limits.preload.push_back(name);
      name.clear();
    } else {
      name += c;
    }
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const size_t usable =
      sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<size_t>(CPU_COUNT(&cpus)) : 1;
  limits.loops =
      std::max<size_t>(1, std::min({usable / kCpusPerLoop, kMaxLoops, limits.maxWorkers}));
  return limits;
}

OdsHost::OdsHost(int argc, char** argv) : OdsHost(argc, argv, ReadLimits(), nullptr) {}

OdsHost::OdsHost(int argc, char** argv, const Limits& limits, Spawner spawn)
    : limits_(limits),
      frameMemory_(std::make_shared<TqFrameMemory>(limits.maxFrameMemoryBytes)),
      loader_(argc, argv),
      spawn_(spawn ? std::move(spawn) : Spawner(SpawnThread)) {}

OdsHost::~OdsHost() {
  stopWorkers_ = true;
  Wake();
  std::unique_lock<std::mutex> lock(workersMutex_);
  workersEnded_.wait_for(lock, std::chrono::milliseconds(kStopGraceMs),
                         [this] { return threads_ == 0; });
}

int OdsHost::TakeListener() {
  std::string refused;
  const int passed = SystemdListenFd(refused);
  if (!refused.empty()) log_.Error(kStart, "%s", refused.c_str());
  socketPath_ = TQOnDemandSvcClient::HostSocketPath();
  if (passed >= 0) {
    listen_.reset(passed);
    activated_ = true;
    return kExitOk;
  }
  // We own the root now: a socket file left by a host that died is stale.
  unlink(socketPath_.c_str());
  CUxError error = TqSocket::Listen(socketPath_, kBacklog, listen_);
  if (error.IsError()) {
    log_.Error(kStart, "Cannot listen: %s", error.AsString().c_str());
    return kExitFailed;
  }
  fcntl(listen_.get(), F_SETFL, fcntl(listen_.get(), F_GETFL) | O_NONBLOCK);
  // The folder, this user's alone to write, keeps anybody from swapping
  // the socket file between these calls.
  if (allowedGid_ != TqUsers::kNoGroup &&
      (chown(socketPath_.c_str(), static_cast<uid_t>(-1), allowedGid_) != 0 ||
       chmod(socketPath_.c_str(), 0660) != 0)) {
    log_.Error(kStart, "Members of group %s cannot connect to %s: %s", limits_.allowedGroup.c_str(),
               socketPath_.c_str(), strerror(errno));
  }
  struct stat socketInfo {};
  if (stat(socketPath_.c_str(), &socketInfo) == 0) {
    socketDevice_ = socketInfo.st_dev;
    socketInode_ = socketInfo.st_ino;
  }
  return kExitOk;
}

int OdsHost::Start() {
  const std::string runDir = TqPaths::RunDir();
  // The members of the allowed group reach the system instance's host (the
  // run folder of root, or of a platform root) through its folder and
  // socket, which are then that group's too (0750, 0660); its lock and pid
  // files stay this user's alone. A user's own host - the setting comes
  // from the machine's settings, which it reads too - stays that user's:
  // opened to the group, its folder under /tmp would let every member in.
  if (!limits_.allowedGroup.empty() && !TqPaths::RunDirIsSystem()) {
    log_.DebugLvl(kStart, kEvLevelNotice,
                  "[Host] sAllowedGroup = %s is for the system instance: this host of %s serves "
                  "its own user and root only",
                  limits_.allowedGroup.c_str(), runDir.c_str());
  } else if (!limits_.allowedGroup.empty() &&
             !TqUsers::GroupId(limits_.allowedGroup, allowedGid_)) {
    allowedGid_ = TqUsers::kNoGroup;
    log_.Error(kStart, "Group [%s] of setting [Host] sAllowedGroup does not exist; ignoring it",
               limits_.allowedGroup.c_str());
  }
  CUxError error = TqPaths::EnsurePrivateDir(runDir, 0700, true, allowedGid_);
  if (error.IsError()) {
    log_.Error(kStart, "Runtime folder unusable: %s", error.AsString().c_str());
    return kExitFailed;
  }
  if (allowedGid_ != TqUsers::kNoGroup) {
    error = TqPaths::ShareDirWithGroup(runDir, allowedGid_);
    if (error.IsError()) {
      log_.Error(kStart, "Members of group %s cannot reach this host: %s",
                 limits_.allowedGroup.c_str(), error.Message().c_str());
    }
  }
  const std::string lockPath = runDir + "/ods-host.lock";
  lock_.reset(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_) {
    log_.Error(kStart, "Cannot open %s: %s", lockPath.c_str(), strerror(errno));
    return kExitFailed;
  }
  if (flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "ods-host: another host already serves %s; exiting\n", runDir.c_str());
    log_.DebugLvl(kStart, kEvLevelNotice, "Another host serves %s already", runDir.c_str());
    return kExitAlreadyRunning;
  }
  const int listened = TakeListener();
  if (listened != kExitOk) return listened;

  // Large buffers (frames of up to 4 MiB) always get memory of their own,
  // which goes back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  TqRaiseFileLimit();  // children get the original limit back
  // Room for a few thousand connections and the pidfds of their jobs now:
  // grown later, with the workers running, each doubling of the table
  // would stall the request that opened a descriptor for a grace period.
  TqReserveDescriptors(kReservedDescriptors);
  reserve_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const size_t loops = std::max<size_t>(1, std::min(limits_.loops, limits_.maxWorkers));
  for (size_t i = 0; i < loops; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->epoll.reset(epoll_create1(EPOLL_CLOEXEC));
    loop->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!loop->epoll || !loop->wake) {
      log_.Error(kStart, "Cannot make the event loop: %s", strerror(errno));
      return kExitFailed;
    }
    epoll_event wakeEvent{EPOLLIN | EPOLLONESHOT, {}};
    wakeEvent.data.u64 = kWakeId;
    if (epoll_ctl(loop->epoll.get(), EPOLL_CTL_ADD, loop->wake.get(), &wakeEvent) != 0) {
      log_.Error(kStart, "Cannot make the event loop: %s", strerror(errno));
      return kExitFailed;
    }
    loops_.push_back(std::move(loop));
  }
  epoll_event listenEvent{EPOLLIN | EPOLLONESHOT, {}};
  listenEvent.data.u64 = kListenerId;
  if (epoll_ctl(loops_[0]->epoll.get(), EPOLL_CTL_ADD, listen_.get(), &listenEvent) != 0) {
    log_.Error(kStart, "Cannot watch the listening socket: %s", strerror(errno));
    return kExitFailed;
  }

  pidPath_ = runDir + "/ods-host.pid";
  const std::string pidText = std::to_string(getpid()) + "\n";
  TqFd pidFile(open(pidPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!pidFile || TqWriteAll(pidFile.get(), pidText) != 0) {
    log_.Error(kStart, "Cannot write %s: %s", pidPath_.c_str(), strerror(errno));
  }
  for (auto& loop : loops_) {
    if (SpawnWorker(*loop) != Spawned::kMade) {
      log_.Error(kStart, "Cannot start the threads to serve connections");
      return kExitFailed;
    }
  }
  log_.DebugLvl(kStart, kEvLevelNotice, "Host listening on %s%s", socketPath_.c_str(),
                activated_ ? " (socket from systemd)" : "");
  const int preloaded = PreloadServices();
  if (preloaded != kExitOk) {
    // Nobody is served by this host: its socket goes at once, so that
    // clients find the other one.
    std::lock_guard<std::mutex> lock(acceptMutex_);
    if (!activated_ && StillReachable()) unlink(socketPath_.c_str());
    unlink(pidPath_.c_str());
  }
  return preloaded;
}

int OdsHost::PreloadServices() {
  std::vector<std::string> names = limits_.preload;
  // Every service with a library setting whose state holds records.
  TqIniDocument settings;
  if (!TqIniFile(TqPaths::SettingsFile()).Load(settings).IsError()) {
    if (const TqIniSection* library = settings.FindSection("Library")) {
      for (const auto& entry : library->entries) {
        if (entry.first.size() <= 3 || entry.first.compare(0, 3, "sLN") != 0) continue;
        const std::string name = entry.first.substr(3);
        std::string folder = name;
        for (char& c : folder) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (ServiceLoader::IsServiceName(name) &&
            std::find(names.begin(), names.end(), name) == names.end() &&
            TqJournal::HoldsRecords(CUxPath::Append(TqPaths::StateDir(), folder))) {
          names.push_back(name);
        }
      }
    }
  }
  for (const std::string& name : names) {
    IOnDemandSvcInterface* service = nullptr;
    log_.DebugLvl(kStart, kEvLevelNotice, "Loading service %s at start", name.c_str());
    const CUxError loaded = loader_.Launch(name, &service);
    if (loaded.IsError() && loaded.ErrNo() == EBUSY) {
      std::fprintf(stderr, "ods-host: %s; exiting\n", loaded.Message().c_str());
      log_.Error(kStart, "%s: another host serves it; exiting", loaded.Message().c_str());
      exitCode_ = kExitAlreadyRunning;
      return kExitAlreadyRunning;
    }
  }
  return kExitOk;
}

void OdsHost::ExitAsSecondHost(const std::string& service) {
  int expected = kExitOk;
  if (!exitCode_.compare_exchange_strong(expected, kExitAlreadyRunning)) return;
  log_.Error(kControl, "The state of service %s belongs to another host: this host stops",
             service.c_str());
  kill(getpid(), SIGTERM);
}

bool OdsHost::StillReachable() const {
  if (activated_) return true;
  struct stat info {};
  return stat(socketPath_.c_str(), &info) == 0 && info.st_dev == socketDevice_ &&
         info.st_ino == socketInode_;
}

std::string OdsHost::StatusLine() {
  std::string line = std::to_string(connectionCount_.load()) + " connections";
  for (const auto& running : loader_.Running()) {
    line += "; " + running.first;
    if (auto* status = dynamic_cast<IOnDemandSvcStatus*>(running.second)) {
      try {
        line += ": " + status->StatusLine();
      } catch (const std::exception&) {
      }
    }
  }
  return line;
}

void OdsHost::Wake() {
  const uint64_t one = 1;
  for (auto& loop : loops_) (void)!write(loop->wake.get(), &one, sizeof one);
}

void OdsHost::ArmListener() {
  std::lock_guard<std::mutex> lock(acceptMutex_);
  if (!listen_ || acceptPaused_ || stopping_) return;
  epoll_event event{EPOLLIN | EPOLLONESHOT, {}};
  event.data.u64 = kListenerId;
  epoll_ctl(loops_[0]->epoll.get(), EPOLL_CTL_MOD, listen_.get(), &event);
}

bool OdsHost::Allowed(const TqPeer& peer) const {
  if (peer.uid == euid_ || peer.uid == 0) return true;
  return TqUsers::IsMember(allowedGid_, peer.gid, peer.groups);
}

size_t OdsHost::FrameMemoryShare(uid_t uid) const {
  // One user of a shared host cannot take all of it from root's jobs.
  const size_t all = frameMemory_->Limit();
  return uid == euid_ || uid == 0 ? all : all / 2;
}

void OdsHost::Refuse(int fd, const char* why) {
  TqPeer peer;
  TqSocket::Peer(fd, peer);
  g_refusals.Error(log_, kAccept, "Refusing connection from pid %d (uid %u): %s",
                   static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid), why);
}

OdsHost::Spawned OdsHost::SpawnWorker(Loop& loop) {
  {
    std::lock_guard<std::mutex> lock(workersMutex_);
    if (threads_ >= limits_.maxWorkers) return Spawned::kAtLimit;
    ++threads_;
  }
  if (spawn_([this, &loop] { Work(loop); })) return Spawned::kMade;
  std::lock_guard<std::mutex> lock(workersMutex_);
  --threads_;
  workersEnded_.notify_all();
  return Spawned::kFailed;
}

void OdsHost::LendThread(Loop& needy) {
  // The loop where most threads wait is asked; one where two wait now is
  // woken at once, another sends one at its next wake-up with a thread to
  // spare.
  Loop* donor = nullptr;
  size_t most = 0;
  for (auto& candidate : loops_) {
    if (candidate.get() == &needy) continue;
    std::lock_guard<std::mutex> lock(candidate->mutex);
    if (donor == nullptr || candidate->idle > most) {
      donor = candidate.get();
      most = candidate->idle;
    }
  }
  if (donor == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(donor->mutex);
    if (std::find(donor->wanted.begin(), donor->wanted.end(), &needy) == donor->wanted.end()) {
      donor->wanted.push_back(&needy);
    }
    if (donor->idle < 2) return;  // its one waiting thread stays
  }
  const uint64_t one = 1;
  (void)!write(donor->wake.get(), &one, sizeof one);
}

void OdsHost::Work(Loop& first) {
  Loop* current = &first;
  int64_t idleSince = TqMonotonicMs();
  for (;;) {
    Loop& loop = *current;
    {
      std::lock_guard<std::mutex> lock(loop.mutex);
      ++loop.idle;
    }
    epoll_event event{};
    const int timeout = acceptPaused_ ? kAcceptPauseMs : 1000;
    const int ready = epoll_wait(loop.epoll.get(), &event, 1, timeout);
    const int waitError = ready < 0 ? errno : 0;
    const int64_t now = TqMonotonicMs();
    const uint64_t id = ready > 0 ? event.data.u64 : 0;
    bool end = false;
    bool spawn = false;
    ConnectionPtr connection;
    Loop* target = nullptr;
    {
      std::lock_guard<std::mutex> lock(loop.mutex);
      --loop.idle;
      // A thread idle for long ends while another one of its loop waits
      // (one stays).
      const bool surplus = ready == 0 && loop.idle > 0 && now - idleSince >= limits_.workerIdleMs;
      end = stopWorkers_ || surplus;
      // Whoever takes work while nobody else of its loop waits makes another
      // thread, so that a long request never leaves the loop deaf.
      spawn = !end && ready > 0 && loop.idle == 0;
      // A thread woken by no work goes where a loop at the thread limit
      // asked for one, while another waits here still.
      if (!end && (ready == 0 || id == kWakeId) && loop.idle > 0 && !loop.wanted.empty()) {
        target = loop.wanted.back();
        loop.wanted.pop_back();
      }
      if (!end && id != 0 && id != kWakeId && id != kListenerId) {
        auto found = loop.connections.find(id);
        if (found != loop.connections.end()) connection = found->second;
      }
    }
    if (end) {
      if (stopWorkers_) {  // the next one of this loop learns it too
        epoll_event rearm{EPOLLIN | EPOLLONESHOT, {}};
        rearm.data.u64 = kWakeId;
        epoll_ctl(loop.epoll.get(), EPOLL_CTL_MOD, loop.wake.get(), &rearm);
        const uint64_t one = 1;
        (void)!write(loop.wake.get(), &one, sizeof one);
      }
      std::lock_guard<std::mutex> lock(workersMutex_);
      --threads_;
      workersEnded_.notify_all();
      return;
    }
    // Nothing in the rest of a turn may end the thread, memory running out
    // included: an exception out of a thread's body ends the host. What
    // failed is tried again at the next wake-up; a connection being served
    // has a guard of its own, which closes it.
    try {
      if (spawn) {
        // Without another thread, new connections are refused while every
        // thread of the loop is busy (Accept), rather than left waiting.
        const Spawned made = SpawnWorker(loop);
        // At the limit, a thread that waits elsewhere beside another comes
        // instead: threads idle in one loop must not leave another deaf.
        if (made == Spawned::kAtLimit) LendThread(loop);
        if (made != Spawned::kAtLimit) starved_ = made == Spawned::kFailed;
        if (made == Spawned::kFailed) {
          g_shortages.Error(log_, kWork,
                            "Cannot make another thread to serve connections; new connections "
                            "are refused while every thread is busy");
        }
      }
      if (now >= nextDeadlineCheck_.load()) {
        std::unique_lock<std::mutex> checking(deadlineMutex_, std::try_to_lock);
        if (checking.owns_lock()) {
          nextDeadlineCheck_ = now + 1000;
          CheckDeadlines(now);
        }
      }
      if (acceptPaused_) {
        bool resume = false;
        {
          std::lock_guard<std::mutex> lock(acceptMutex_);
          resume = acceptPaused_ && now >= acceptPausedUntil_;
          if (resume) acceptPaused_ = false;
        }
        if (resume) ArmListener();
      }
      if (ready < 0) {
        if (waitError != EINTR) {
          g_shortages.Error(log_, kWork, "epoll_wait failed: %s", strerror(waitError));
          UXSLEEP_InTeRnAl(10);
        }
        continue;
      }
      if (ready == 0) {
        if (target != nullptr) current = target;
        continue;
      }
      idleSince = now;
      if (id == kWakeId) {
        uint64_t count = 0;
        (void)!read(loop.wake.get(), &count, sizeof count);
        epoll_event rearm{EPOLLIN | EPOLLONESHOT, {}};
        rearm.data.u64 = kWakeId;
        epoll_ctl(loop.epoll.get(), EPOLL_CTL_MOD, loop.wake.get(), &rearm);
        if (target != nullptr) current = target;
        continue;
      }
      if (id == kListenerId) {
        // The first new connection is read by this thread, without another
        // wake-up; the others, and the listener, go to whoever waits.
        connection = Accept();
        ArmListener();
        if (!connection) continue;
      } else {
        if (!connection) continue;
        std::lock_guard<std::mutex> lock(connection->mutex);
        if (connection->owned || connection->closed) continue;
        connection->owned = true;
      }
      // Reading or handling may run out of memory or throw: that one
      // connection goes, the host stays.
      try {
        Serve(connection);
      } catch (const std::exception& e) {
        Close(connection, "the request failed", e.what());
      } catch (...) {
        Close(connection, "the request failed");
      }
    } catch (...) {
      g_shortages.Error(log_, kWork, "A worker's turn failed; memory may have run out");
    }
  }
}

OdsHost::ConnectionPtr OdsHost::Accept() {
  std::lock_guard<std::mutex> acceptLock(acceptMutex_);
  if (!listen_ || stopping_) return nullptr;
  // One connection is taken a wake-up, and at most a budget of refused ones
  // before it: a connect flood must not keep this thread here. The
  // listener, armed again, hands the next connection to whoever waits.
  for (int budget = 0; budget < kAcceptBudget; ++budget) {
    TqFd connection(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return nullptr;
      if ((error == EMFILE || error == ENFILE) && reserve_) {
        // Out of descriptors: give up the spare one to take the connection
        // off the queue and refuse it, rather than spin on it.
        reserve_.reset();
        TqFd refused(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (refused) Refuse(refused.get(), "the host is out of file descriptors");
        refused.reset();
        reserve_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (reserve_) continue;
      }
      g_shortages.Error(log_, kAccept, "Cannot accept connections for now: %s", strerror(error));
      acceptPaused_ = true;
      acceptPausedUntil_ = TqMonotonicMs() + kAcceptPauseMs;
      return nullptr;
    }
    // The spare descriptor is lost when another thread took its slot while
    // it was given up; descriptors are back now, so it is taken again.
    if (!reserve_) reserve_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    TqPeer peer;
    // Memory may run out anywhere in taking a connection in (its groups,
    // its record): that one is refused, closed here, and accepting goes on.
    try {
      if (!TqSocket::Peer(connection.get(), peer)) continue;
      // Who else may connect, and what a service lets each peer do, goes
      // by its groups: they are read while the peer waits, as its start
      // time is below. Root and this host's own user need none.
      if (peer.uid != 0 && peer.uid != euid_) TqSocket::PeerGroups(connection.get(), peer.groups);
      // Connections take turns among the loops.
      Loop& loop = *loops_[nextLoop_++ % loops_.size()];
      if (starved_) {
        bool nobodyWaits = false;
        {
          std::lock_guard<std::mutex> lock(loop.mutex);
          nobodyWaits = loop.idle == 0;
        }
        if (nobodyWaits) {
          Refuse(connection.get(), "no thread could be made to serve it");
          continue;
        }
      }
      if (!Allowed(peer)) {
        g_refusals.Error(log_, kAccept,
                         "Refusing connection from pid %d: uid %u may not use this host (only uid "
                         "%u, root%s%s may)",
                         static_cast<int>(peer.pid), static_cast<unsigned>(peer.uid),
                         static_cast<unsigned>(euid_),
                         allowedGid_ != TqUsers::kNoGroup ? " and members of group " : "",
                         allowedGid_ != TqUsers::kNoGroup ? limits_.allowedGroup.c_str() : "");
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        if (connectionCount_ >= limits_.maxConnections) {
          Refuse(connection.get(), "too many connections (setting [Host] nMaxConnections)");
          continue;
        }
        auto perUid = perUid_.find(peer.uid);
        if (perUid != perUid_.end() && perUid->second >= limits_.maxConnectionsPerUid) {
          Refuse(connection.get(),
                 "too many connections of this uid (setting [Host] nMaxConnectionsPerUid)");
          continue;
        }
      }
      // The start time names the process exactly; a failed lookup leaves 0.
      // It is taken now, while the peer waits for its answer: a peer that
      // sends its last messages and exits right after could be gone later.
      TqLookupProcess(static_cast<uint32_t>(peer.pid), nullptr, &peer.startTime);
      auto made = std::make_shared<Connection>();
      made->peer = peer;
      made->session = std::make_shared<CTqNetwork>();
      made->session->SetPeer(peer);
      made->session->SetBreakOnFailedSend(true);
      made->controlDeadlineMs = TqMonotonicMs() + int64_t{limits_.controlSeconds} * 1000;
      made->session->Adopt(std::move(connection));
      made->session->SetFrameMemory(frameMemory_, peer.uid, FrameMemoryShare(peer.uid));
      made->owned = true;  // the caller's until it arms it
      made->loop = &loop;
      {
        // Counted only once it is in its loop's table, whichever insertion
        // fails.
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        size_t& ofUid = perUid_[peer.uid];
        try {
          std::lock_guard<std::mutex> watching(loop.mutex);
          loop.connections.emplace(nextId_, made);
        } catch (...) {
          if (ofUid == 0) perUid_.erase(peer.uid);
          throw;
        }
        made->id = nextId_++;
        ++ofUid;
        ++connectionCount_;
      }
      return made;
    } catch (const std::exception& e) {
      g_shortages.Error(log_, kAccept, "Refusing connection from pid %d: %s",
                        static_cast<int>(peer.pid), e.what());
    }
  }
  return nullptr;
}

void OdsHost::Serve(const ConnectionPtr& connection) {
  std::vector<std::string> frames;
  CUxError error = connection->session->ReadAvailable(frames, kReadBudget);
  for (std::string& frame : frames) {
    const bool keep =
        connection->attached ? HandleMessage(connection, frame) : HandleControl(connection, frame);
    if (!keep) {
      Close(connection, nullptr);
      return;
    }
  }
  if (error.IsError() && error.ErrNo() == ENOBUFS) {
    // Many peers may begin large messages at once: their refusals share one
    // line a second.
    const int pid = static_cast<int>(connection->peer.pid);
    const unsigned uid = static_cast<unsigned>(connection->peer.uid);
    if (connection->attached) {
      g_frameRefusals.Error(log_, kServe,
                            "Closing session %lld of pid %d (uid %u): %s (setting [Host] "
                            "nMaxFrameMemoryMiB)",
                            static_cast<long long>(connection->handle), pid, uid,
                            error.Message().c_str());
    } else {
      g_frameRefusals.Error(log_, kServe,
                            "Closing connection of pid %d (uid %u): %s (setting [Host] "
                            "nMaxFrameMemoryMiB)",
                            pid, uid, error.Message().c_str());
    }
    Close(connection, nullptr);
    return;
  }
  if (error.IsError()) {
    // A peer that just went away is an ordinary end.
    Close(connection, error.ErrNo() == ECONNRESET ? nullptr : error.AsString().c_str());
    return;
  }
  const CTqNetwork::State state = connection->session->state();
  if (state == CTqNetwork::State::kBroken) {
    // An answer could not be sent (the peer does not read it, or left): the
    // session is of no more use, and its peer is not waited for.
    const std::string why = "an answer could not be sent: " + connection->session->BrokenReason();
    Close(connection, why.c_str());
    return;
  }
  if (state == CTqNetwork::State::kClosed) {  // shut down meanwhile (the host stops)
    Close(connection, nullptr);
    return;
  }
  Arm(connection, frames.empty());
}

void OdsHost::Arm(const ConnectionPtr& connection, bool sameFrame) {
  int failed = 0;
  {
    std::lock_guard<std::mutex> lock(connection->mutex);
    if (connection->closed) return;
    // A frame that began counts its time from now, when it can be read on:
    // not while the previous one was being handled. More bytes of the same
    // frame do not restart it, or a trickling peer would never be cut off.
    if (!connection->session->InsideFrame()) {
      connection->frameStartedMs = 0;
    } else if (!sameFrame || connection->frameStartedMs == 0) {
      connection->frameStartedMs = TqMonotonicMs();
    }
    connection->owned = false;
    epoll_event event{EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, {}};
    event.data.u64 = connection->id;
    const bool add = !connection->registered;
    connection->registered = true;
    if (epoll_ctl(connection->loop->epoll.get(), add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD,
                  connection->session->fd(), &event) != 0 &&
        add) {
      failed = errno;
      connection->owned = true;  // nobody else can reach it
    }
  }
  // Never watched, it would never be read again: it goes now.
  if (failed != 0) Close(connection, strerror(failed));
}

void OdsHost::CheckDeadlines(int64_t now) {
  std::vector<std::pair<ConnectionPtr, std::string>> expired;
  // Memory may run out while the expired ones are gathered: those taken by
  // then are closed, the others are found again at the next check.
  try {
    for (auto& loop : loops_) {
      std::lock_guard<std::mutex> lock(loop->mutex);
      for (const auto& entry : loop->connections) {
        const ConnectionPtr& connection = entry.second;
        std::lock_guard<std::mutex> owning(connection->mutex);
        if (connection->owned || connection->closed) continue;  // its owner reads it
        std::string why;
        const int64_t control = connection->controlDeadlineMs.load();
        if (!connection->attached && control != 0 && now > control) {
          why = "no complete request within " + std::to_string(limits_.controlSeconds) + " s";
        } else if (connection->attached && connection->frameStartedMs != 0 &&
                   now - connection->frameStartedMs > int64_t{limits_.frameSeconds} * 1000) {
          why = "a message took longer than " + std::to_string(limits_.frameSeconds) +
                " s to arrive (setting [Host] nFrameDeadlineSecs)";
        }
        if (why.empty()) continue;
        expired.emplace_back(connection, std::move(why));
        connection->owned = true;  // this check closes it
      }
    }
  } catch (const std::exception&) {
    g_shortages.Error(log_, kWork, "Connections past their deadlines cannot be closed for now");
  }
  for (const auto& entry : expired) Close(entry.first, entry.second.c_str());
}

bool OdsHost::Reply(CTqNetwork& connection, RKMessageBase& reply) {
  bool lost = false;
  return !connection.SendXMLMessage(reply, 0, limits_.controlSeconds, lost).IsError();
}

bool OdsHost::HandleControl(const ConnectionPtr& connection, std::string& frame) {
  const int pid = static_cast<int>(connection->peer.pid);
  std::unique_ptr<RKMessageBase> message;
  CUxError error = RKXmlCodec::DecodeInPlace(frame, message);
  if (error.IsError()) {
    log_.Error(kControl, "Closing connection of pid %d: %s", pid, error.AsString().c_str());
    return false;
  }
  CTqNetwork& session = *connection->session;
  auto attach = [&](IOnDemandSvcInterface* service) {
    connection->service = service;
    connection->handle = server_.AddSession(connection->session);
    connection->controlDeadlineMs = 0;
    connection->attached = true;
    // The service learns of the session before its first message.
    service->IncomingMsgXMLCallback(CTqNetworkServer::TQN_CALLBACK_CONNECTED, &server_,
                                    connection->handle, nullptr);
  };
  switch (message->getTagID()) {
    case RKSession::LaunchOnDemandServiceReq::kTagId: {
      const std::string name =
          RKGetString(*message, RKSession::LaunchOnDemandServiceReq::kServiceName);
      IOnDemandSvcInterface* service = nullptr;
      CUxError launched =
          stopping_ ? FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ESHUTDOWN, "the host is stopping")
                    : loader_.Launch(name, &service);
      if (launched.IsError() && launched.ErrNo() == EBUSY) ExitAsSecondHost(name);
      const bool attachNow =
          !launched.IsError() &&
          RKGetInt64(*message, RKSession::LaunchOnDemandServiceReq::kAttachNow) != 0;
      RKSession::LaunchOnDemandServiceDetails details;
      RKSetInt64(details, details.kStatus, launched.IsError() ? 1 : 0);
      RKSetString(details, details.kServiceName, name);
      RKSetString(details, details.kSocketPath, socketPath_);
      // What the job is told: the reason; the host's log has where it arose.
      if (launched.IsError()) RKSetString(details, details.kErrorText, launched.Reason());
      if (attachNow) RKSetInt64(details, details.kAttached, 1);
      // The service hears of the session before the peer hears it is
      // attached: nothing the peer does next, not even its exit, can come
      // before it.
      if (attachNow) attach(service);
      if (!Reply(session, details) || stopping_) return false;
      if (!attachNow) {
        connection->controlDeadlineMs = TqMonotonicMs() + int64_t{limits_.controlSeconds} * 1000;
      }
      return true;
    }
    case RKSession::AttachOnDemandServiceReq::kTagId: {
      const std::string name =
          RKGetString(*message, RKSession::AttachOnDemandServiceReq::kServiceName);
      IOnDemandSvcInterface* service = stopping_ ? nullptr : loader_.Find(name);
      RKSession::AttachOnDemandServiceResp answer;
      RKSetInt64(answer, answer.kStatus, service != nullptr ? 0 : 1);
      if (service == nullptr) {
        RKSetString(answer, answer.kErrorText,
                    stopping_ ? "the host is stopping" : "service \"" + name + "\" is not running");
      }
      if (service == nullptr) {
        Reply(session, answer);
        return false;
      }
      attach(service);
      return Reply(session, answer);
    }
    case RKSession::DisconnectReq::kTagId: {
      RKSession::DisconnectResp answer;
      RKSetInt64(answer, answer.kCode, 0);
      Reply(session, answer);
      return false;
    }
    default:
      log_.Error(kControl, "Closing connection of pid %d: %s before attaching", pid,
                 message->getTagName().c_str());
      return false;
  }
}

bool OdsHost::HandleMessage(const ConnectionPtr& connection, std::string& frame) {
  // No message reaches a service once it was shut down.
  if (servicesStopped_) return false;
  std::unique_ptr<RKMessageBase> message;
  CUxError error = RKXmlCodec::DecodeInPlace(frame, message);
  if (error.IsError()) {
    log_.Error(kSession, "Closing session %lld of pid %d: %s",
               static_cast<long long>(connection->handle), static_cast<int>(connection->peer.pid),
               error.AsString().c_str());
    return false;
  }
  std::string().swap(frame);
  // A service that failed on a message (memory ran out, say) may owe its
  // peer an answer it will never send: the session is closed, so that the
  // peer learns at once instead of waiting out its time-out.
  try {
    connection->service->IncomingMsgXMLCallback(CTqNetworkServer::TQN_CALLBACK_MESSAGE, &server_,
                                                connection->handle, message.release());
  } catch (const std::exception& e) {
    log_.Error(kSession,
               "A message of session %lld was refused: the service failed: %s; closing the "
               "session",
               static_cast<long long>(connection->handle), e.what());
    return false;
  } catch (...) {
    log_.Error(kSession,
               "A message of session %lld was refused: the service failed; closing the session",
               static_cast<long long>(connection->handle));
    return false;
  }
  // Frames that came before the peer left are still handled; the end of
  // the stream is a task of its own, after them.
  return !connection->session->DisconnectRequested();
}

void OdsHost::Close(const ConnectionPtr& connection, const char* why, const char* detail) {
  {
    std::lock_guard<std::mutex> lock(connection->mutex);
    if (connection->closed) return;
    connection->closed = true;
  }
  if (why != nullptr && !servicesStopped_) {
    if (connection->attached) {
      log_.Error(kClose, "Closing session %lld of pid %d: %s%s%s",
                 static_cast<long long>(connection->handle), static_cast<int>(connection->peer.pid),
                 why, detail != nullptr ? ": " : "", detail != nullptr ? detail : "");
    } else {
      log_.Error(kClose, "Closing connection of pid %d: %s%s%s",
                 static_cast<int>(connection->peer.pid), why, detail != nullptr ? ": " : "",
                 detail != nullptr ? detail : "");
    }
  }
  // Closing the descriptor takes it out of the epoll set; until then it is
  // disarmed, or its one last event finds the connection closed.
  connection->session->Shutdown();
  if (connection->attached) {
    if (!servicesStopped_) {
      try {
        connection->service->IncomingMsgXMLCallback(CTqNetworkServer::TQN_CALLBACK_DISCONNECTED,
                                                    &server_, connection->handle, nullptr);
      } catch (...) {
        log_.Error(kClose, "The service failed on the end of session %lld",
                   static_cast<long long>(connection->handle));
      }
    }
    server_.RemoveSession(connection->handle);
  }
  {
    std::lock_guard<std::mutex> lock(connection->loop->mutex);
    if (connection->loop->connections.erase(connection->id) == 0) return;
  }
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  if (--perUid_[connection->peer.uid] == 0) perUid_.erase(connection->peer.uid);
  --connectionCount_;
}

bool OdsHost::Stop() {
  // Launches on connections already accepted are refused from now on;
  // closing the listening socket refuses new connections.
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(acceptMutex_);
    if (listen_) {
      if (!loops_.empty()) epoll_ctl(loops_[0]->epoll.get(), EPOLL_CTL_DEL, listen_.get(), nullptr);
      listen_.reset();
      // Only our own socket file: one that replaced it (the socket unit's,
      // say) belongs to whoever listens on it now.
      if (!activated_ && StillReachable()) unlink(socketPath_.c_str());
    }
  }
  log_.DebugLvl(kStop, kEvLevelNotice, "Host stopping: no more connections accepted");
  for (const auto& running : loader_.Loaded()) {
    log_.DebugLvl(kStop, kEvLevelNotice, "Stopping service %s", running.first.c_str());
    running.second->KillAllJobs();
    running.second->CleanUp();
  }
  // Work a service could not wait for runs on in it: leaving through the
  // destructors (the service library unloaded among them) would pull what
  // it uses from under it.
  size_t serviceWork = 0;
  for (const auto& running : loader_.Loaded()) {
    if (auto* status = dynamic_cast<IOnDemandSvcStatus*>(running.second)) {
      serviceWork += status->WorkStillRunning();
    }
  }
  servicesStopped_ = true;
  stopWorkers_ = true;
  Wake();
  bool finished = false;
  {
    std::unique_lock<std::mutex> lock(workersMutex_);
    finished = workersEnded_.wait_for(lock, std::chrono::milliseconds(kStopGraceMs),
                                      [this] { return threads_ == 0; });
  }
  // What is left is ended here; a connection still owned by a thread that
  // runs a request is that thread's.
  std::vector<ConnectionPtr> left;
  for (auto& loop : loops_) {
    std::lock_guard<std::mutex> lock(loop->mutex);
    for (const auto& entry : loop->connections) left.push_back(entry.second);
  }
  for (const ConnectionPtr& connection : left) {
    {
      std::lock_guard<std::mutex> lock(connection->mutex);
      if (connection->owned) continue;
      connection->owned = true;
    }
    Close(connection, nullptr);
  }
  if (!finished) {
    std::lock_guard<std::mutex> lock(workersMutex_);
    log_.Error(kStop, "%zu requests were still running after %d s; exiting without them", threads_,
               kStopGraceMs / 1000);
  }
  if (serviceWork > 0) {
    log_.Error(kStop, "%zu cleanups of the services still run; exiting without them", serviceWork);
    finished = false;
  }
  unlink(pidPath_.c_str());
  log_.DebugLvl(kStop, kEvLevelNotice, "Host exiting");
  return finished;
}
