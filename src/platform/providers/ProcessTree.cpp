#include "platform/providers/ProcessTree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/base/TqProcess.h"

namespace {

// How long KillAll waits for what it killed to be gone.
constexpr int kGoneWithinMs = 5000;
// Rounds of killing what is left; each round takes the next level of a
// tree whose parents died in the round before.
constexpr int kRounds = 200;

std::mutex g_parentMutex;
bool g_parentKnown = false;
std::string g_parent;
std::atomic<uint64_t> g_nextLeaf{1};

std::string ReadAll(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The folder of this process's cgroup in the cgroup v2 hierarchy, or empty.
std::string OwnCgroupFolder() {
  std::string relative;
  std::istringstream cgroups(ReadAll("/proc/self/cgroup"));
  for (std::string line; std::getline(cgroups, line);) {
    if (line.rfind("0::", 0) == 0) relative = line.substr(3);
  }
  if (relative.empty() || relative[0] != '/') return "";
  // Where the v2 hierarchy is mounted: "... <root> <mount point> ... - cgroup2 ...".
  std::istringstream mounts(ReadAll("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point) || root != "/") continue;
    if (point.find('\\') != std::string::npos) continue;  // an escaped name: not ours to guess
    return relative == "/" ? point : point + relative;
  }
  return "";
}

bool Delegated(const std::string& folder) {
  for (const char* name : {"trusted.delegate", "user.delegate"}) {
    char value[8] = {};
    const ssize_t size = getxattr(folder.c_str(), name, value, sizeof value - 1);
    if (size == 1 && value[0] == '1') return true;
  }
  return false;
}

std::vector<pid_t> Pids(const std::string& text) {
  std::vector<pid_t> pids;
  std::istringstream in(text);
  for (long pid = 0; in >> pid;) {
    if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

// Now on the clock /proc/PID/stat gives start times in (ticks after boot).
uint64_t BootTicksNow() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const long perSecond = sysconf(_SC_CLK_TCK);
  return static_cast<uint64_t>(now.tv_sec) * static_cast<uint64_t>(perSecond) +
         static_cast<uint64_t>(now.tv_nsec) / (1000000000ull / static_cast<uint64_t>(perSecond));
}

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

}  // namespace

std::string ProcessTree::CgroupParent() {
  std::lock_guard<std::mutex> lock(g_parentMutex);
  if (!g_parentKnown) {
    const std::string own = OwnCgroupFolder();
    if (!own.empty() && Delegated(own) && access(own.c_str(), W_OK) == 0) g_parent = own;
    g_parentKnown = true;
  }
  return g_parent;
}

void ProcessTree::UseCgroupParent(const std::string& parent) {
  std::lock_guard<std::mutex> lock(g_parentMutex);
  g_parent = parent;
  g_parentKnown = true;
}

ProcessTree::~ProcessTree() {
  if (!done_) KillAll();
}

bool ProcessTree::Prepare(std::string& why) {
  done_ = false;
  const std::string parent = CgroupParent();
  if (!parent.empty()) {
    const std::string folder = parent + "/tqagent-command-" + std::to_string(getpid()) + "-" +
                               std::to_string(g_nextLeaf++);
    if (mkdir(folder.c_str(), 0700) == 0) {
      procs_.reset(open((folder + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
      if (procs_) {
        folder_ = folder;
        return true;
      }
      rmdir(folder.c_str());
    }
    // The cgroup cannot be made (a full hierarchy, a read-only mount):
    // the subreaper does the same work.
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    why = std::string("cannot become a child subreaper: ") + strerror(errno);
    done_ = true;
    return false;
  }
  subreaper_ = true;
  adoptedAfter_ = BootTicksNow();
  adoptedAfter_ = adoptedAfter_ > 0 ? adoptedAfter_ - 1 : 0;  // the tick it started may be cut
  return true;
}

size_t ProcessTree::KillAll() {
  if (done_) return 0;
  done_ = true;
  procs_.reset();
  if (!folder_.empty()) return KillCgroup();
  if (subreaper_) return KillAdopted();
  return 0;
}

size_t ProcessTree::KillCgroup() {
  size_t killed = Pids(ReadAll(folder_ + "/cgroup.procs")).size();
  TqFd all(open((folder_ + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
  const bool byKernel = all && write(all.get(), "1", 1) == 1;
  TqFd events(open((folder_ + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGoneWithinMs);
  for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
    const std::vector<pid_t> left = Pids(ReadAll(folder_ + "/cgroup.procs"));
    if (left.empty()) break;
    // Kernels before 5.14 have no cgroup.kill: each process in turn, again
    // for those started meanwhile.
    if (!byKernel) {
      for (pid_t pid : left) kill(pid, SIGKILL);
      killed = std::max(killed, left.size());
    }
    if (events) {
      pollfd wait{events.get(), POLLPRI, 0};
      poll(&wait, 1, 10);
    } else {
      Pause();
    }
    (void)round;
  }
  // Removable once empty; a moment after the last process went.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (rmdir(folder_.c_str()) == 0 || errno == ENOENT) break;
    if (errno != EBUSY) break;
    Pause();
  }
  folder_.clear();
  return killed;
}

size_t ProcessTree::KillAdopted() {
  // What ended children left is re-parented to this process's first
  // thread; what its threads started themselves are their own children
  // (and what they started in this process group is theirs to end).
  const pid_t self = getpid();
  const pid_t group = getpgrp();
  const std::string children =
      "/proc/" + std::to_string(self) + "/task/" + std::to_string(self) + "/children";
  size_t killed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGoneWithinMs);
  for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
    std::vector<pid_t> adopted;
    for (pid_t pid : Pids(ReadAll(children))) {
      const pid_t theirs = getpgid(pid);
      if (theirs < 0 || theirs == group) continue;
      uint64_t started = 0;
      TqLookupProcess(static_cast<uint32_t>(pid), nullptr, &started);
      // Started before this tree: not left by its child.
      if (started != 0 && started < adoptedAfter_) continue;
      adopted.push_back(pid);
    }
    if (adopted.empty()) break;
    for (pid_t pid : adopted) kill(pid, SIGKILL);
    for (pid_t pid : adopted) {
      // Killed, it ends at once unless it waits in the kernel: reap it
      // without waiting longer than the deadline.
      while (waitpid(pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
        Pause();
      }
    }
    killed += adopted.size();
  }
  return killed;
}
