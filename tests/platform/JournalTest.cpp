#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>

#include "ReplacedNew.h"
#include "TestSupport.h"
#include "platform/journal/TqCrc32c.h"
#include "platform/journal/TqJournal.h"
#include "platform/journal/TqJournalFormat.h"
#include "platform/settings/TqPaths.h"

// Allocations the tests make fail: once armed, the first allocation of at
// least g_failAllocationFrom bytes on a thread other than the one that armed
// it throws std::bad_alloc, as memory running out at that point would.
namespace {

std::atomic<size_t> g_failAllocationFrom{0};  // 0: none fails
std::atomic<bool> g_allocationFailed{false};
thread_local bool t_armedHere = false;

}  // namespace

namespace vsctest {

bool AllocationRefused(std::size_t size) {
  const size_t from = g_failAllocationFrom.load(std::memory_order_relaxed);
  if (from == 0 || size < from || t_armedHere) return false;
  size_t expected = from;
  if (!g_failAllocationFrom.compare_exchange_strong(expected, 0)) return false;
  g_allocationFailed = true;
  return true;
}

}  // namespace vsctest

namespace {

using Records = std::vector<std::string>;

// ---------------------------------------------------------------------------
// CRC-32C

TEST(Crc32cTest, KnownValuesFromBothImplementations) {
  // One string holds the bytes 0 to 31, the other the same bytes from 31 down to 0.
  std::string ascending(32, '\0');
  std::string descending(32, '\0');
  for (int i = 0; i < 32; ++i) {
    ascending[i] = static_cast<char>(i);
    descending[i] = static_cast<char>(31 - i);
  }
  const struct {
    std::string input;
    uint32_t crc;
  } kCases[] = {
      {"", 0x00000000u},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xff'), 0x62A8AB43u},
      {ascending, 0x46DD794Eu},
      {descending, 0x113FDB5Cu},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(TqCrc32c(0, c.input.data(), c.input.size()), c.crc) << c.input.size();
    EXPECT_EQ(TqCrc32cPortable(0, c.input.data(), c.input.size()), c.crc) << c.input.size();
    // Continuing a CRC equals one CRC over the whole.
    for (size_t split = 0; split <= c.input.size(); ++split) {
      // The first argument is the CRC of the bytes already seen. For "123456789" cut after four
      // bytes, the CRC of "1234" goes in with "56789" and 0xE3069283 must come out. The cuts at 0
      // and at the full size cover an empty part on either side.
      EXPECT_EQ(TqCrc32c(TqCrc32c(0, c.input.data(), split), c.input.data() + split,
                         c.input.size() - split),
                c.crc);
    }
  }
}

TEST(Crc32cTest, AcceleratedAndPortableAgreeAtEveryLengthAndAlignment) {
  // The 16 spare bytes leave room for the shifted starts: the furthest read ends at 15 + 4096 =
  // 4111.
  std::string data(4096 + 16, '\0');
  uint32_t seed = 12345;
  for (char& c : data) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated. The product
    // wraps around, which is defined for unsigned values, and the byte is taken from the upper
    // half because the low bits of such a generator repeat quickly.
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  for (size_t start = 0; start < 16; ++start) {
    // The sizes lie on and around 8 and 64, where code that works in blocks changes over to its
    // leftover bytes.
    for (size_t size : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 255u, 1000u, 4096u}) {
      // A start value of 7 makes the two agree on a continued CRC as well, not just on one that
      // begins at 0.
      ASSERT_EQ(TqCrc32c(7, data.data() + start, size),
                TqCrc32cPortable(7, data.data() + start, size))
          << start << " " << size;
    }
  }
}

// ---------------------------------------------------------------------------
// The state folder

// Sets or unsets environment variables for a scope.
class ScopedEnv {
 public:
  // Only the first Set of a name saves the old value. A second one would otherwise save what the
  // test itself had put there, and the destructor would restore that.
  void Set(const char* name, const char* value) {
    if (saved_.count(name) == 0) {
      const char* old = std::getenv(name);
      // The value is copied at once, because a later setenv may invalidate the pointer from
      // getenv. The flag tells a variable that was unset from one that was set to nothing.
      saved_[name] = old != nullptr ? std::make_pair(true, std::string(old))
                                    : std::make_pair(false, std::string());
    }
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& entry : saved_) {
      if (entry.second.first) {
        setenv(entry.first.c_str(), entry.second.second.c_str(), 1);
      } else {
        unsetenv(entry.first.c_str());
      }
    }
  }

 private:
  // Maps a name to whether it was set before and to the value it had then.
  std::map<std::string, std::pair<bool, std::string>> saved_;
};

TEST(StateDirTest, FollowsAgentRootSystemdXdgAndTheRunFolder) {
  const passwd* nobody = getpwuid(65534);
  const std::string nobodyState =
      std::string(nobody != nullptr ? nobody->pw_dir : "") + "/.local/state/tqagent/state";
  struct Case {
    const char* agentRoot;
    const char* stateDirectory;
    const char* xdgStateHome;
    const char* home;
    const char* xdgRuntimeDir;
    bool asRoot;
    const char* expected;
  };
  const char* run = "/run/user/65534";
  const Case kCases[] = {
      {"/opt/agent", "/var/lib/other", "/xdg", "/home/u", run, true, "/opt/agent/var/lib/tqagent"},
      {"/opt/agent", nullptr, "/xdg", "/home/u", nullptr, false, "/opt/agent/var/lib/tqagent"},
      {nullptr, "/var/lib/tqagent-unit", nullptr, nullptr, run, true, "/var/lib/tqagent-unit"},
      {nullptr, "/var/lib/first:/var/lib/second", nullptr, nullptr, run, true, "/var/lib/first"},
      {nullptr, nullptr, "/xdg", nullptr, nullptr, true, "/var/lib/tqagent"},
      {nullptr, "relative", nullptr, nullptr, nullptr, true, "/var/lib/tqagent"},
      {nullptr, "/var/lib/x", "/xdg", "/home/u", run, false, "/xdg/tqagent/state"},
      {nullptr, nullptr, nullptr, "/home/u", run, false, "/home/u/.local/state/tqagent/state"},
      {nullptr, nullptr, "relative", "/home/u", run, false, "/home/u/.local/state/tqagent/state"},
      // The run folder under /tmp (no session's XDG_RUNTIME_DIR, as from
      // cron) is another platform root: another state folder.
      {nullptr, nullptr, "/xdg", "/home/u", nullptr, false, "/xdg/tqagent/state-fallback"},
      {nullptr, nullptr, nullptr, "/home/u", "relative", false,
       "/home/u/.local/state/tqagent/state-fallback"},
      // Without HOME, the user's home folder, never a name in /tmp that every
      // such user would share.
      {nullptr, nullptr, nullptr, nullptr, run, false, nobodyState.c_str()},
  };
  if (geteuid() != 0) GTEST_SKIP() << "needs root to look as root and as another user";
  for (const Case& c : kCases) {
    ScopedEnv env;
    env.Set("AGENT_ROOT", c.agentRoot);
    env.Set("STATE_DIRECTORY", c.stateDirectory);
    env.Set("XDG_STATE_HOME", c.xdgStateHome);
    env.Set("HOME", c.home);
    env.Set("XDG_RUNTIME_DIR", c.xdgRuntimeDir);
    if (c.asRoot) {
      EXPECT_EQ(TqPaths::StateDir(), c.expected);
      continue;
    }
    // Another user: asked in a child that gave up root.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(pipeFds[0]);
      if (setuid(65534) != 0) _exit(2);
      const std::string path = TqPaths::StateDir();
      _exit(write(pipeFds[1], path.data(), path.size()) == static_cast<ssize_t>(path.size()) ? 0
                                                                                             : 3);
    }
    close(pipeFds[1]);
    char buffer[256];
    const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), c.expected);
  }
}

// ---------------------------------------------------------------------------
// A file system in memory that keeps what a crash would keep: a file's data
// as of its last sync, the folder's names as of the folder's last sync. It
// fails chosen operations, cuts writes short, counts what it is asked to do
// and can "crash" after a given number of changes.

class MemoryEnv final : public ITqJournalEnv {
 public:
  // The operations that change something, then those that only look.
  enum class Op {
    kCreate,
    kWrite,
    kDataSync,
    kTruncate,
    kRename,
    kRemove,
    kSync,
    kOpen,
    kRead,
    kList
  };
  // The errno to fail an operation on a name with; 0 lets it happen.
  using Fault = std::function<int(Op, const std::string&)>;

  void SetFault(Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    fault_ = std::move(fault);
  }
  void SetMaxWrite(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxWrite_ = bytes;
  }
  void SetSyncDelayMs(unsigned int ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    syncDelayMs_ = ms;
  }
  // After |changes| more changing operations everything fails until Crash.
  void CrashAfter(int changes) {
    std::lock_guard<std::mutex> lock(mutex_);
    changesLeft_ = changes;
  }
  bool Crashed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return crashed_;
  }
  // What a machine that lost power would find.
  void Crash() {
    std::lock_guard<std::mutex> lock(mutex_);
    live_ = durable_;
    for (auto& entry : live_) entry.second->data = entry.second->synced;
    crashed_ = false;
    changesLeft_ = -1;
  }
  // Operations of |op| on names that start with |prefix|.
  size_t Count(Op op, const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const auto& entry : counts_) {
      if (entry.first.first == op && entry.first.second.compare(0, prefix.size(), prefix) == 0) {
        count += entry.second;
      }
    }
    return count;
  }
  std::vector<std::string> Names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const auto& entry : live_) names.push_back(entry.first);
    return names;
  }
  // The content of the file |name| ("" when there is none).
  std::string Content(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = live_.find(name);
    return found != live_.end() ? found->second->data : std::string();
  }
  // Replaces the content of an existing file, as synced.
  void SetContent(const std::string& name, const std::string& content) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = live_.find(name);
    ASSERT_NE(found, live_.end()) << name;
    found->second->data = found->second->synced = content;
  }
  // The current file whose name starts with |prefix|.
  std::string Current(const std::string& prefix) const {
    for (const std::string& name : Names()) {
      if (name.compare(0, prefix.size(), prefix) == 0 && name.find('.') == std::string::npos) {
        return name;
      }
    }
    return std::string();
  }

  CUxError OpenFolder(const std::string& path, std::unique_ptr<ITqJournalFolder>& folder) override;

 private:
  // data is what reads see and synced is what a crash keeps. Open files and both name maps share
  // an inode, so a file renamed or removed while open still works through its handle, as on a
  // POSIX system.
  struct Inode {
    std::string data;
    std::string synced;
  };
  class File;
  class Folder;

  // Whether a changing operation may happen; the errno to fail it with.
  int Change(Op op, const std::string& name) {
    if (crashed_) return EIO;
    if (changesLeft_ == 0) {
      crashed_ = true;
      return EIO;
    }
    if (changesLeft_ > 0) --changesLeft_;
    ++counts_[{op, name}];
    return fault_ ? fault_(op, name) : 0;
  }
  // Whether an operation that changes nothing may happen.
  int Look(Op op, const std::string& name) {
    if (crashed_) return EIO;
    ++counts_[{op, name}];
    return fault_ ? fault_(op, name) : 0;
  }
  static CUxError Failed(int number, const std::string& name) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, number, "%s", name.c_str());
  }

  // Guards the members below. It is mutable so that the const methods can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Inode>> live_;
  // The names as of the last folder sync. live_ holds the names as they are now.
  std::map<std::string, std::shared_ptr<Inode>> durable_;
  std::map<std::pair<Op, std::string>, size_t> counts_;
  Fault fault_;
  size_t maxWrite_ = SIZE_MAX;
  unsigned int syncDelayMs_ = 0;
  // Changes left before the crash; -1 means that no crash is planned.
  int changesLeft_ = -1;
  bool crashed_ = false;
};

class MemoryEnv::File final : public ITqJournalFile {
 public:
  File(MemoryEnv& env, std::shared_ptr<Inode> inode, std::string name)
      : env_(env), inode_(std::move(inode)), name_(std::move(name)) {}

  CUxError Read(uint64_t offset, size_t length, std::string& out) override {
    std::lock_guard<std::mutex> lock(env_.mutex_);
    if (const int number = env_.Look(Op::kRead, name_)) {
      out.clear();
      return Failed(number, name_);
    }
    out = offset < inode_->data.size() ? inode_->data.substr(offset, length) : std::string();
    return CUxError::Success();
  }
  CUxError Write(uint64_t offset, std::string_view data, size_t& written) override {
    std::lock_guard<std::mutex> lock(env_.mutex_);
    written = 0;
    if (const int number = env_.Change(Op::kWrite, name_)) return Failed(number, name_);
    const size_t size = std::min(data.size(), env_.maxWrite_);
    if (inode_->data.size() < offset + size) inode_->data.resize(offset + size);
    inode_->data.replace(offset, size, data.data(), size);
    written = size;
    return CUxError::Success();
  }
  CUxError DataSync() override {
    unsigned int delay;
    {
      std::lock_guard<std::mutex> lock(env_.mutex_);
      delay = env_.syncDelayMs_;
    }
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard<std::mutex> lock(env_.mutex_);
    if (const int number = env_.Change(Op::kDataSync, name_)) return Failed(number, name_);
    inode_->synced = inode_->data;
    return CUxError::Success();
  }
  CUxError Truncate(uint64_t size) override {
    std::lock_guard<std::mutex> lock(env_.mutex_);
    if (const int number = env_.Change(Op::kTruncate, name_)) return Failed(number, name_);
    inode_->data.resize(size);
    return CUxError::Success();
  }
  CUxError Size(uint64_t& size) override {
    std::lock_guard<std::mutex> lock(env_.mutex_);
    size = inode_->data.size();
    return CUxError::Success();
  }

 private:
  MemoryEnv& env_;
  std::shared_ptr<Inode> inode_;
  std::string name_;
};

class MemoryEnv::Folder final : public ITqJournalFolder {
 public:
  explicit Folder(MemoryEnv& env) : env_(env) {}

  CUxError List(std::vector<std::string>& names) override {
    {
      std::lock_guard<std::mutex> lock(env_.mutex_);
      if (const int number = env_.Look(Op::kList, "")) return Failed(number, "folder");
    }
    names = env_.Names();
    return CUxError::Success();
  }
  CUxError Open(const std::string& name, std::unique_ptr<ITqJournalFile>& file) override {
    std::lock_guard<std::mutex> lock(env_.mutex_);
    if (const int number = env_.Look(Op::kOpen, name)) return Failed(number, name);
    auto found = env_.live_.find(name);
    if (found == env_.live_.end()) return Failed(ENOENT, name);
    file = std::make_unique<File>(env_, found->second, name);
    return CUxError::Success();
  }
  CUxError Create(const std::string& name, std::unique_ptr<ITqJournalFile>& file) override {
    std::lock_guard<std::mutex> lock(env_.mutex_);
    if (const int number = env_.Change(Op::kCreate, name)) return Failed(number, name);
    if (env_.live_.count(name) != 0) return Failed(EEXIST, name);
    auto inode = std::make_shared<Inode>();
    env_.live_[name] = inode;
    file = std::make_unique<File>(env_, inode, name);
    return CUxError::Success();
  }
  CUxError Rename(const std::string& from, const std::string& to) override {
    std::lock_guard<std::mutex> lock(env_.mutex_);
    if (const int number = env_.Change(Op::kRename, from)) return Failed(number, from);
    auto found = env_.live_.find(from);
    if (found == env_.live_.end()) return Failed(ENOENT, from);
    env_.live_[to] = found->second;
    env_.live_.erase(from);
    return CUxError::Success();
  }
  CUxError Remove(const std::string& name) override {
    std::lock_guard<std::mutex> lock(env_.mutex_);
    if (const int number = env_.Change(Op::kRemove, name)) return Failed(number, name);
    return env_.live_.erase(name) != 0 ? CUxError::Success() : Failed(ENOENT, name);
  }
  CUxError Sync() override {
    std::lock_guard<std::mutex> lock(env_.mutex_);
    if (const int number = env_.Change(Op::kSync, "")) return Failed(number, "folder");
    env_.durable_ = env_.live_;
    return CUxError::Success();
  }
  const std::string& Path() const override { return path_; }

 private:
  MemoryEnv& env_;
  std::string path_ = "memory";
};

CUxError MemoryEnv::OpenFolder(const std::string&, std::unique_ptr<ITqJournalFolder>& folder) {
  // The path is ignored because an env holds a single folder. Opening it again therefore finds the
  // same files.
  folder = std::make_unique<Folder>(*this);
  return CUxError::Success();
}

// ---------------------------------------------------------------------------
// The journal

bool WaitFor(const std::function<bool()>& condition, int milliseconds = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!condition()) {
    // The condition is tried before the deadline is looked at, so it is tested at least once, even
    // with a wait of 0.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The size is a minimum: a longer tag is not cut. The filler depends on the position, so bytes
// that move are noticed; Record("x", 6) gives "x:cdef".
std::string Record(const std::string& tag, size_t size) {
  std::string record = tag + ":";
  while (record.size() < size) record += static_cast<char>('a' + record.size() % 26);
  return record;
}

class JournalTest : public ::testing::Test {
 protected:
  // Without an env the journal works on real files in folder_. The short retry lets the tests of a
  // recovering disk finish quickly.
  TqJournalOptions Options(ITqJournalEnv* env = nullptr) const {
    TqJournalOptions options;
    options.folder = folder_;
    options.env = env;
    options.retryMs = 5;
    options.closeTimeoutMs = 2000;
    return options;
  }
  Records Open(TqJournal& journal, const TqJournalOptions& options) {
    Records records;
    const CUxError error =
        journal.Open(options, [&](std::string_view record) { records.emplace_back(record); });
    EXPECT_FALSE(error.IsError()) << error.AsString();
    return records;
  }
  // Opens, reads and closes.
  Records ReadBack(const TqJournalOptions& options) {
    TqJournal journal;
    return Open(journal, options);
  }
  Records ReadBack() { return ReadBack(Options()); }
  // Runs |steps(env, options, changes)| with a memory env that crashes
  // after 0, 1, 2 ... changes (the steps say when to start counting), until
  // a run is not interrupted; after each, |check(replayed, completed)| gets
  // what a fresh open reads back, and that must read without errors.
  template <typename Steps, typename Check>
  void CrashAtEveryStep(Steps steps, Check check) {
    // Set once a run gets through without reaching its crash point, which shows that each step
    // before that has been interrupted once.
    bool completed = false;
    for (int changes = 0; !completed; ++changes) {
      SCOPED_TRACE(changes);
      // Stops the loop if the steps never get to finish.
      ASSERT_LT(changes, 100);
      MemoryEnv env;
      TqJournalOptions options = Options(&env);
      // After the crash nothing can be written any more, so a journal that waited on closing would
      // add its timeout to each run.
      options.closeTimeoutMs = 0;
      steps(env, options, changes);
      // Must be read before Crash, which clears the flag.
      completed = !env.Crashed();
      env.Crash();
      log_.Clear();
      const Records replayed = ReadBack(options);
      // A crash may cost the latest records, but it must not leave files that look damaged and are
      // set aside.
      EXPECT_EQ(Lines("cannot be read"), 0u);
      check(replayed, completed);
    }
  }
  void Write(const Records& records, const TqJournalOptions& options) {
    TqJournal journal;
    Open(journal, options);
    for (const std::string& record : records) ASSERT_FALSE(journal.Append(record).IsError());
    // Waits until the records are on disk, so the caller can work on the files as soon as this
    // returns.
    ASSERT_FALSE(journal.Flush(5000).IsError());
  }
  // The one file of the folder whose name starts with |prefix| and is
  // not set aside.
  std::string Current(const std::string& prefix) const {
    std::string found;
    for (const std::string& name : Names()) {
      // Files set aside have ".broken-" in their names, so a dot marks a name that is not current.
      if (name.compare(0, prefix.size(), prefix) == 0 && name.find('.') == std::string::npos) {
        EXPECT_TRUE(found.empty()) << "two current files: " << found << ", " << name;
        found = folder_ + "/" + name;
      }
    }
    return found;
  }
  // Leaves out names that begin with a dot. A folder that does not exist gives an empty list.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder_.c_str())) {
      while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
      }
      closedir(dir);
    }
    return names;
  }
  size_t SetAsideCount() const {
    size_t count = 0;
    // The comparison adds 0 or 1. A generation has a snapshot and a journal, so setting it aside
    // normally counts 2.
    for (const std::string& name : Names()) count += name.find(".broken-") != std::string::npos;
    return count;
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }
  static void Spill(const std::string& path, const std::string& content) {
    // Overwrites the file in place and so keeps its mode and owner. A new file with a wider mode
    // would be refused for that and hide the damage a test wants to check.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // Counts messages, not occurrences: one that contains the part twice adds 1.
  size_t Lines(const std::string& part) const {
    size_t count = 0;
    for (const std::string& message : log_.Messages()) {
      count += message.find(part) != std::string::npos;
    }
    return count;
  }

  // Must stay before folder_. Members are built in this order, and StateDir has to see the agent
  // root when folder_ is set.
  vsctest::ScopedAgentRoot root_;
  vsctest::CapturingLog log_;
  const std::string folder_ = TqPaths::StateDir() + "/test";
};

TEST_F(JournalTest, RecordsComeBackInOrderAfterReopen) {
  // The empty record and one of exactly the largest size are the two ends of the allowed range.
  Records records = {"", "x", Record("middle", 300), Record("largest", TqJournal::kMaxRecordBytes)};
  for (int i = 0; i < 1000; ++i) records.push_back(Record(std::to_string(i), 50 + i % 250));
  {
    TqJournal journal;
    EXPECT_TRUE(Open(journal, Options()).empty());
    for (const std::string& record : records) ASSERT_FALSE(journal.Append(record).IsError());
    // One byte over the limit is refused. The comparison after reopening shows that the refused
    // record left no trace.
    EXPECT_EQ(journal.Append(std::string(TqJournal::kMaxRecordBytes + 1, 'x')).ErrNo(), EMSGSIZE);
    EXPECT_EQ(journal.Compact({std::string(TqJournal::kMaxRecordBytes + 1, 'x')}).ErrNo(),
              EMSGSIZE);
    EXPECT_FALSE(journal.Flush(5000).IsError());
    EXPECT_TRUE(journal.Durable());
    // An open journal cannot be opened a second time, and the attempt does not disturb it.
    EXPECT_EQ(journal.Open(Options(), nullptr).ErrNo(), EBUSY);
    journal.Close();
    // After Close both calls fail at once, even a Flush with no time to wait.
    EXPECT_TRUE(journal.Append("late").IsError());
    EXPECT_TRUE(journal.Flush(0).IsError());
  }
  EXPECT_EQ(ReadBack(), records);
  EXPECT_TRUE(log_.Messages().empty()) << log_.Messages()[0];

  // The files are the user's alone.
  struct stat info {};
  ASSERT_EQ(stat(folder_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  for (const std::string& name : Names()) {
    ASSERT_EQ(stat((folder_ + "/" + name).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    EXPECT_EQ(info.st_uid, geteuid());
  }
}

TEST_F(JournalTest, CompactionReplacesTheJournalAndLaterRecordsFollowTheSnapshot) {
  TqJournalOptions options = Options();
  // A small threshold, so that a few dozen records are enough to ask for a compaction.
  options.compactMinBytes = 8192;
  {
    TqJournal journal;
    Open(journal, options);
    size_t appended = 0;
    while (!journal.WantsCompaction()) {
      ASSERT_FALSE(journal.Append(Record("old" + std::to_string(appended++), 100)).IsError());
      ASSERT_LT(appended, 1000u);
    }
    // With 108 bytes counted for each record, 75 make 8100 and 76 make 8208, so the journal may
    // not ask before the 76th.
    EXPECT_GE(appended * 108, options.compactMinBytes);
    ASSERT_FALSE(journal.Compact({"state 1", "state 2"}).IsError());
    // Compact takes over the new state at once and writes it later, so the wish for a compaction
    // is gone before the snapshot is on disk.
    EXPECT_FALSE(journal.WantsCompaction());
    ASSERT_FALSE(journal.Append("after 1").IsError());
    ASSERT_FALSE(journal.Append("after 2").IsError());
    ASSERT_FALSE(journal.Flush(5000).IsError());
    EXPECT_FALSE(journal.WantsCompaction());
  }
  EXPECT_EQ(ReadBack(options), (Records{"state 1", "state 2", "after 1", "after 2"}));
  // One generation is left: the old one went.
  EXPECT_EQ(Names().size(), 2u);
  EXPECT_FALSE(Current("snapshot-").empty());
  EXPECT_FALSE(Current("journal-").empty());

  // The growth is measured against the snapshot: a larger state needs a
  // larger journal before the next compaction.
  TqJournal journal;
  Open(journal, options);
  Records big(200, Record("live", 100));
  ASSERT_FALSE(journal.Compact(big).IsError());
  EXPECT_FALSE(journal.WantsCompaction());  // not while the snapshot is written
  // The snapshot has to be finished before the loop, because the next threshold depends on its
  // size.
  ASSERT_FALSE(journal.Flush(5000).IsError());
  size_t appended = 0;
  while (!journal.WantsCompaction()) {
    ASSERT_FALSE(journal.Append(Record("new", 100)).IsError());
    ASSERT_LT(++appended, 10000u);
  }
  // The snapshot holds 200 records, so more than 800 new ones of the same size must come before
  // the next request.
  EXPECT_GT(appended, 4 * big.size());
}

TEST_F(JournalTest, TornLastRecordIsDroppedAtEveryCutAndAppendsFollowTheGoodOnes) {
  const Records kept = {Record("first", 40), Record("second", 60)};
  const std::string last = Record("last", 40);
  Records all = kept;
  all.push_back(last);
  Write(all, Options());
  const std::string path = Current("journal-");
  const std::string pristine = Slurp(path);
  // Where the last record's header begins: the file's size less the record's bytes and its header.
  const size_t lastStart = pristine.size() - last.size() - TqJournalFormat::kRecordHeaderBytes;
  // Starts one byte into the record, since a cut exactly at its start would leave a clean end with
  // nothing torn. The last round lacks a single byte.
  for (size_t cut = lastStart + 1; cut < pristine.size(); ++cut) {
    SCOPED_TRACE(cut);
    // Each round starts from the untouched bytes, because the one before appended a record to the
    // file.
    Spill(path, pristine.substr(0, cut));
    log_.Clear();
    {
      TqJournal journal;
      EXPECT_EQ(Open(journal, Options()), kept);
      // Opening cuts the remains off the file. Otherwise the next record would follow broken bytes
      // and could not be found again.
      EXPECT_EQ(Slurp(path).size(), lastStart);
      // No Flush here: the journal's destructor has to write the record, as the read back below
      // shows.
      ASSERT_FALSE(journal.Append("next").IsError());
    }
    EXPECT_EQ(Lines("dropped a torn last record"), 1u);
    EXPECT_EQ(log_.Messages().size(), 1u);
    Records expected = kept;
    expected.push_back("next");
    EXPECT_EQ(ReadBack(), expected);
    EXPECT_EQ(SetAsideCount(), 0u);
  }
}

// Damage done to a folder that holds a snapshot of three records and a
// journal of three more, and what opening it must do: a torn end is cut
// off, damage in the journal costs only what follows it, and damage in the
// snapshot costs the whole generation.
TEST_F(JournalTest, DamageCostsOnlyWhatItCannotKeepAndNeverCrashes) {
  const Records snapshot = {"s1", "s2", "s3"};
  const Records journal = {Record("j1", 30), Record("j2", 30), Record("j3", 30)};
  const size_t recordBytes = TqJournalFormat::kRecordHeaderBytes + 30;
  const size_t header = TqJournalFormat::kHeaderBytes;
  auto flip = [](const std::string& path, size_t offset) {
    std::string content = Slurp(path);
    ASSERT_LT(offset, content.size());
    content[offset] = static_cast<char>(content[offset] ^ 0x20);
    Spill(path, content);
  };
  auto replace = [](const std::string& path, const std::function<void()>& make) {
    ASSERT_EQ(unlink(path.c_str()), 0);
    make();
  };
  enum class Outcome {
    kTorn,               // the last journal record is dropped
    kTailSetAside,       // the journal from the damage on is set aside
    kJournalSetAside,    // the snapshot alone is kept
    kJournalMissing,     // the snapshot alone is kept, nothing to set aside
    kGenerationSetAside  // nothing is kept
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& snapshotPath, const std::string& journalPath)> damage;
    Outcome outcome;
    size_t journalKept;  // journal records replayed
    const char* problem;
  };
  const Case kCases[] = {
      {"flipped payload byte of the last record",
       [&](const std::string&, const std::string& j) { flip(j, header + 2 * recordBytes + 20); },
       Outcome::kTorn, 2, "bad checksum"},
      {"flipped length byte of the last record",
       [&](const std::string&, const std::string& j) { flip(j, header + 2 * recordBytes + 1); },
       Outcome::kTorn, 2, "cut short"},
      {"flipped payload byte of a middle record",
       [&](const std::string&, const std::string& j) { flip(j, header + recordBytes + 20); },
       Outcome::kTailSetAside, 1, "a record of 30 bytes with a bad checksum"},
      {"flipped length byte of a middle record",
       [&](const std::string&, const std::string& j) { flip(j, header + recordBytes); },
       Outcome::kTailSetAside, 1, "followed by good records"},
      {"flipped checksum byte of the first record",
       [&](const std::string&, const std::string& j) { flip(j, header + 5); },
       Outcome::kTailSetAside, 0, "followed by good records"},
      {"an end record in the journal",
       [&](const std::string&, const std::string& j) {
         std::string content = Slurp(j);
         std::string end;
         TqJournalFormat::AppendEndRecord(end, 1);
         content.insert(header + 2 * recordBytes, end);
         Spill(j, content);
       },
       Outcome::kTailSetAside, 2, "an end record"},
      {"journal header of another kind",
       [&](const std::string&, const std::string& j) { flip(j, 3); }, Outcome::kJournalSetAside, 0,
       "wrong magic"},
      {"journal of a later format version",
       [&](const std::string&, const std::string& j) {
         std::string content = Slurp(j);
         content[4] = 2;
         const uint32_t crc = TqCrc32c(0, content.data(), 16);
         std::memcpy(&content[16], &crc, 4);
         Spill(j, content);
       },
       Outcome::kJournalSetAside, 0, "format version 2"},
      {"journal cut within its header",
       [&](const std::string&, const std::string& j) { Spill(j, Slurp(j).substr(0, 7)); },
       Outcome::kJournalSetAside, 0, "a header cut short"},
      {"journal replaced by a folder",
       [&](const std::string&, const std::string& j) {
         replace(j, [&] { ASSERT_EQ(mkdir(j.c_str(), 0700), 0); });
       },
       Outcome::kJournalSetAside, 0, "Is a directory"},
      {"journal replaced by a FIFO",
       [&](const std::string&, const std::string& j) {
         replace(j, [&] { ASSERT_EQ(mkfifo(j.c_str(), 0600), 0); });
       },
       Outcome::kJournalSetAside, 0, "not a regular file"},
      {"journal replaced by a symbolic link",
       [&](const std::string& s, const std::string& j) {
         replace(j, [&] { ASSERT_EQ(symlink(s.c_str(), j.c_str()), 0); });
       },
       Outcome::kJournalSetAside, 0, "symbolic link"},
      {"journal readable by others",
       [&](const std::string&, const std::string& j) { ASSERT_EQ(chmod(j.c_str(), 0644), 0); },
       Outcome::kJournalSetAside, 0, "open to other users"},
      {"journal of another user",
       [&](const std::string&, const std::string& j) {
         if (geteuid() == 0) {
           ASSERT_EQ(chown(j.c_str(), 65534, 65534), 0);
         } else {
           ASSERT_EQ(chmod(j.c_str(), 0660), 0);  // stands in for it
         }
       },
       Outcome::kJournalSetAside, 0,
       geteuid() == 0 ? "belongs to user 65534" : "open to other users"},
      {"journal missing",
       [&](const std::string&, const std::string& j) { ASSERT_EQ(unlink(j.c_str()), 0); },
       Outcome::kJournalMissing, 0, "is missing"},
      {"flipped byte in the snapshot",
       [&](const std::string& s, const std::string&) { flip(s, header + 9); },
       Outcome::kGenerationSetAside, 0, "bad checksum"},
      {"snapshot without its end record",
       [&](const std::string& s, const std::string&) {
         const std::string content = Slurp(s);
         Spill(s, content.substr(0, content.size() - TqJournalFormat::kEndRecordBytes));
       },
       Outcome::kGenerationSetAside, 0, "no end record"},
      {"snapshot replaced by a symbolic link",
       [&](const std::string& s, const std::string& j) {
         replace(s, [&] { ASSERT_EQ(symlink(j.c_str(), s.c_str()), 0); });
       },
       Outcome::kGenerationSetAside, 0, "symbolic link"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    vsctest::RemoveTree(folder_);
    {
      TqJournal writer;
      Open(writer, Options());
      ASSERT_FALSE(writer.Compact(snapshot).IsError());
      for (const std::string& record : journal) ASSERT_FALSE(writer.Append(record).IsError());
      ASSERT_FALSE(writer.Flush(5000).IsError());
    }
    const std::string journalPath = Current("journal-");
    const std::string journalName = journalPath.substr(folder_.size() + 1);
    c.damage(Current("snapshot-"), journalPath);
    struct stat info {};
    const std::string damaged =
        lstat(journalPath.c_str(), &info) == 0 && S_ISREG(info.st_mode) ? Slurp(journalPath) : "";
    log_.Clear();
    Records expected;
    {
      TqJournal reader;
      const Records replayed = Open(reader, Options());
      if (c.outcome != Outcome::kGenerationSetAside) {
        expected = snapshot;
        expected.insert(expected.end(), journal.begin(), journal.begin() + c.journalKept);
      }
      EXPECT_EQ(replayed, expected);
      ASSERT_FALSE(reader.Append("after").IsError());
      EXPECT_FALSE(reader.Flush(5000).IsError());
      EXPECT_TRUE(reader.Durable());
    }
    ASSERT_EQ(log_.Messages().size(), 1u);
    const std::string line = log_.Messages()[0];
    EXPECT_NE(line.find(c.problem), std::string::npos) << line;
    std::vector<std::string> setAside;
    for (const std::string& name : Names()) {
      if (name.find(".broken-") != std::string::npos) setAside.push_back(name);
    }
    switch (c.outcome) {
      case Outcome::kTorn:
        EXPECT_NE(line.find("dropped a torn last record"), std::string::npos) << line;
        EXPECT_EQ(setAside.size(), 0u);
        break;
      case Outcome::kTailSetAside: {
        // The set-aside file holds the journal's bytes from the damage on.
        const size_t at = header + c.journalKept * recordBytes;
        EXPECT_NE(line.find("followed by good records"), std::string::npos) << line;
        EXPECT_NE(line.find("kept the snapshot and the " + std::to_string(c.journalKept) +
                            " records before it"),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find("the " + std::to_string(damaged.size() - at) + " bytes from offset " +
                            std::to_string(at)),
                  std::string::npos)
            << line;
        ASSERT_EQ(setAside.size(), 1u);
        EXPECT_EQ(setAside[0].compare(0, journalName.size() + 8, journalName + ".broken-"), 0);
        EXPECT_NE(line.find(setAside[0]), std::string::npos) << line;
        EXPECT_EQ(Slurp(folder_ + "/" + setAside[0]), damaged.substr(at));
        break;
      }
      case Outcome::kJournalSetAside:
        EXPECT_NE(line.find("kept the snapshot alone"), std::string::npos) << line;
        ASSERT_EQ(setAside.size(), 1u);
        EXPECT_NE(line.find(setAside[0]), std::string::npos) << line;
        break;
      case Outcome::kJournalMissing:
        EXPECT_NE(line.find("kept the snapshot alone"), std::string::npos) << line;
        EXPECT_EQ(setAside.size(), 0u);
        break;
      case Outcome::kGenerationSetAside:
        EXPECT_NE(line.find("cannot be read"), std::string::npos) << line;
        EXPECT_NE(line.find("starting empty"), std::string::npos) << line;
        EXPECT_EQ(setAside.size(), 2u);
        break;
    }
    expected.push_back("after");
    log_.Clear();
    EXPECT_EQ(ReadBack(), expected);
    EXPECT_TRUE(log_.Messages().empty()) << log_.Messages()[0];
  }
}

// Setting a damaged tail aside takes several steps: whichever of them a
// crash interrupts, the next open keeps the snapshot and the records before
// the damage, and sets aside what follows it.
TEST_F(JournalTest, CrashWhileSettingADamagedTailAsideKeepsWhatCameBeforeIt) {
  const Records kept = {"state", "j1", "j2"};
  for (int changes = 0;; ++changes) {
    SCOPED_TRACE(changes);
    ASSERT_LT(changes, 100);
    MemoryEnv env;
    TqJournalOptions options = Options(&env);
    {
      TqJournal journal;
      Open(journal, options);
      ASSERT_FALSE(journal.Compact({"state"}).IsError());
      for (const char* record : {"j1", "j2", "j3", "j4"}) journal.Append(record);
      ASSERT_FALSE(journal.Flush(5000).IsError());
    }
    const std::string name = env.Current("journal-");
    std::string content = env.Content(name);
    const size_t third =
        TqJournalFormat::kHeaderBytes + 2 * (TqJournalFormat::kRecordHeaderBytes + 2);
    content[third + TqJournalFormat::kRecordHeaderBytes] ^= 1;
    env.SetContent(name, content);

    env.CrashAfter(changes);
    bool completed;
    {
      TqJournal journal;
      Records replayed;
      const CUxError error =
          journal.Open(options, [&](std::string_view record) { replayed.emplace_back(record); });
      completed = !env.Crashed();
      // Interrupted, it either fails having handed over nothing or hands
      // over what it keeps.
      if (error.IsError()) {
        EXPECT_FALSE(completed);
        EXPECT_TRUE(replayed.empty());
      } else {
        EXPECT_EQ(replayed, kept);
      }
    }
    env.Crash();
    log_.Clear();
    EXPECT_EQ(ReadBack(options), kept);
    EXPECT_EQ(Lines("starting empty"), 0u);
    // The damaged part is kept somewhere, whole, until it is cut off.
    const std::string tail = content.substr(third);
    bool found = false;
    for (const std::string& file : env.Names()) {
      found = found || (file.find(".broken-") != std::string::npos && env.Content(file) == tail);
    }
    EXPECT_TRUE(found);
    if (completed) break;
  }
}

// Without room for the copy of a damaged tail, Open fails rather than cut
// it off uncopied: the files stay as they were, and an open once there is
// room sets it aside.
TEST_F(JournalTest, ADamagedTailWithoutRoomForItsCopyLeavesTheFilesAsTheyWere) {
  MemoryEnv env;
  {
    TqJournal journal;
    Open(journal, Options(&env));
    ASSERT_FALSE(journal.Compact({"state"}).IsError());
    for (const char* record : {"j1", "j2", "j3"}) ASSERT_FALSE(journal.Append(record).IsError());
    ASSERT_FALSE(journal.Flush(5000).IsError());
  }
  const std::string name = env.Current("journal-");
  std::string content = env.Content(name);
  // The payload of "j2", the second of three records.
  content[TqJournalFormat::kHeaderBytes + 2 * TqJournalFormat::kRecordHeaderBytes + 2] ^= 1;
  env.SetContent(name, content);
  const std::vector<std::string> names = env.Names();

  env.SetFault([](MemoryEnv::Op op, const std::string&) {
    return op == MemoryEnv::Op::kWrite ? ENOSPC : 0;
  });
  TqJournal journal;
  Records replayed;
  const CUxError error =
      journal.Open(Options(&env), [&](std::string_view record) { replayed.emplace_back(record); });
  EXPECT_EQ(error.ErrNo(), ENOSPC) << error.AsString();
  EXPECT_TRUE(replayed.empty());
  EXPECT_EQ(env.Names(), names);
  EXPECT_EQ(env.Content(name), content);

  // Room again; a name made since the folder was listed (the one the copy
  // would have) is left as it is.
  env.SetFault([](MemoryEnv::Op op, const std::string& file) {
    const bool second = file.size() > 2 && file.compare(file.size() - 2, 2, "-2") == 0;
    return op == MemoryEnv::Op::kCreate && file.find(".broken-") != std::string::npos && !second
               ? EEXIST
               : 0;
  });
  EXPECT_EQ(ReadBack(Options(&env)), (Records{"state", "j1"}));
  EXPECT_EQ(Lines("set aside as " + name + ".broken-"), 1u);
  const std::string tail = content.substr(TqJournalFormat::kHeaderBytes + 10);
  size_t copies = 0;
  for (const std::string& file : env.Names()) {
    if (file.find(".broken-") == std::string::npos) continue;
    ++copies;
    EXPECT_EQ(file.substr(file.size() - 2), "-2") << file;
    EXPECT_EQ(env.Content(file), tail);
  }
  EXPECT_EQ(copies, 1u);
}

// Errors that may pass (descriptors or memory short for a moment, a read
// that fails once) are tried again and cost nothing; when one persists,
// Open fails and leaves the files as they are.
TEST_F(JournalTest, TransientErrorsAtOpenAreTriedAgainAndNeverSetAGenerationAside) {
  using Op = MemoryEnv::Op;
  const Records stored = {"state", "j1", "j2"};
  struct Case {
    const char* name;
    Op op;
    const char* prefix;  // of the file name; "" for the folder
    int skip;            // operations of that kind that succeed first
    int number;          // the errno; 0 throws std::bad_alloc
    int times;           // how often it fails; -1: always
  };
  const Case kCases[] = {
      {"listing the folder runs out of descriptors", Op::kList, "", 0, EMFILE, 1},
      {"opening the snapshot runs out of descriptors", Op::kOpen, "snapshot-", 0, EMFILE, 1},
      {"opening the journal runs out of memory", Op::kOpen, "journal-", 0, ENOMEM, 2},
      {"reading the snapshot's header fails once", Op::kRead, "snapshot-", 0, EIO, 1},
      {"checking the journal fails once", Op::kRead, "journal-", 1, EIO, 1},
      {"replaying the snapshot fails once", Op::kRead, "snapshot-", 2, EIO, 1},
      {"replaying the journal fails once", Op::kRead, "journal-", 2, EIO, 1},
      {"memory runs out in a read", Op::kRead, "journal-", 1, 0, 1},
      {"the journal cannot be read at all", Op::kRead, "journal-", 1, EIO, -1},
      {"the snapshot cannot be opened at all", Op::kOpen, "snapshot-", 0, ENFILE, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MemoryEnv env;
    {
      TqJournal journal;
      Open(journal, Options(&env));
      ASSERT_FALSE(journal.Compact({"state"}).IsError());
      ASSERT_FALSE(journal.Append("j1").IsError());
      ASSERT_FALSE(journal.Append("j2").IsError());
      ASSERT_FALSE(journal.Flush(5000).IsError());
    }
    std::map<std::string, std::string> before;
    for (const std::string& name : env.Names()) before[name] = env.Content(name);

    int seen = 0;
    int failed = 0;
    env.SetFault([&](Op op, const std::string& name) -> int {
      if (op != c.op || name.compare(0, std::strlen(c.prefix), c.prefix) != 0) return 0;
      if (seen++ < c.skip || (c.times >= 0 && failed >= c.times)) return 0;
      ++failed;
      if (c.number == 0) throw std::bad_alloc();
      return c.number;
    });
    log_.Clear();
    Records replayed;
    {
      TqJournal journal;
      const CUxError error = journal.Open(
          Options(&env), [&](std::string_view record) { replayed.emplace_back(record); });
      EXPECT_GT(failed, 0);
      if (c.times < 0) {
        EXPECT_EQ(error.ErrNo(), c.number) << error.AsString();
        EXPECT_TRUE(replayed.empty());
        EXPECT_TRUE(journal.Append("x").IsError());
      } else {
        EXPECT_FALSE(error.IsError()) << error.AsString();
        EXPECT_EQ(replayed, stored);
        EXPECT_EQ(Lines("tried again"), 1u);
        EXPECT_EQ(log_.Messages().size(), 1u);
      }
    }
    env.SetFault(nullptr);
    if (c.times < 0) {
      // Untouched, and whole once the error passes.
      std::map<std::string, std::string> after;
      for (const std::string& name : env.Names()) after[name] = env.Content(name);
      EXPECT_TRUE(after == before);
      EXPECT_EQ(Lines("cannot be read"), 0u);
      EXPECT_EQ(ReadBack(Options(&env)), stored);
    }
    EXPECT_EQ(Lines("set aside"), 0u);
  }
}

TEST_F(JournalTest, FolderThatIsNotPrivateIsRefused) {
  const struct {
    const char* name;
    std::function<void()> make;
    const char* problem;
  } kCases[] = {
      {"open to others",
       [&] {
         ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
         // mkdir's mode is subject to the umask, so the open mode is set explicitly.
         ASSERT_EQ(chmod(folder_.c_str(), 0750), 0);
       },
       "open to other users"},
      {"a symbolic link",
       [&] {
         // The link's target is private, so the link itself is what must be refused.
         ASSERT_EQ(mkdir((folder_ + "-real").c_str(), 0700), 0);
         ASSERT_EQ(symlink((folder_ + "-real").c_str(), folder_.c_str()), 0);
       },
       "cannot open the folder"},
      {"a file", [&] { Spill(folder_, "x"); }, "cannot open the folder"},
  };
  // The parent has to exist beforehand, since the cases make only the last folder themselves.
  ASSERT_FALSE(TqPaths::EnsurePrivateDir(TqPaths::StateDir(), 0700, true).IsError());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Removes what the case before left: unlink handles a link or a file and rmdir an empty
    // folder. The call that does not fit fails without effect.
    unlink(folder_.c_str());
    rmdir(folder_.c_str());
    c.make();
    TqJournal journal;
    const CUxError error = journal.Open(Options(), nullptr);
    ASSERT_TRUE(error.IsError());
    EXPECT_NE(error.AsString().find(c.problem), std::string::npos) << error.AsString();
    // A journal that failed to open takes no records, so the caller learns that they are not being
    // kept.
    EXPECT_TRUE(journal.Append("x").IsError());
    EXPECT_FALSE(journal.Durable());
  }
}

// A failing disk: the records wait in memory, one line says so, one line
// says when they are durable again, and nothing is lost or doubled.
TEST_F(JournalTest, FailedWritesKeepRecordsUntilTheDiskRecovers) {
  using Op = MemoryEnv::Op;
  const struct {
    const char* name;
    MemoryEnv::Fault fault;
    size_t maxWrite;
    const char* line;
  } kCases[] = {
      {"disk full", [](Op op, const std::string&) { return op == Op::kWrite ? ENOSPC : 0; },
       SIZE_MAX, "not durable until space returns"},
      {"disk full after part of a batch",
       [](Op op, const std::string&) {
         static std::atomic<int> writes{0};
         return op == Op::kWrite && ++writes % 2 == 0 ? ENOSPC : 0;
       },
       50, "not durable until space returns"},
      {"sync fails", [](Op op, const std::string&) { return op == Op::kDataSync ? EIO : 0; },
       SIZE_MAX, "not durable until the journal can be written again"},
      {"memory runs out",
       [](Op op, const std::string&) -> int {
         if (op == Op::kWrite) throw std::bad_alloc();
         return 0;
       },
       SIZE_MAX, "memory ran out"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MemoryEnv env;
    env.SetMaxWrite(c.maxWrite);
    Records expected;
    TqJournal journal;
    Open(journal, Options(&env));
    for (int i = 0; i < 10; ++i) {
      expected.push_back(Record("healthy" + std::to_string(i), 120));
      ASSERT_FALSE(journal.Append(expected.back()).IsError());
    }
    ASSERT_FALSE(journal.Flush(5000).IsError());
    log_.Clear();

    env.SetFault(c.fault);
    for (int i = 0; i < 10; ++i) {
      expected.push_back(Record("failing" + std::to_string(i), 120));
      ASSERT_FALSE(journal.Append(expected.back()).IsError());
    }
    ASSERT_TRUE(WaitFor([&] { return !journal.Durable(); }));
    for (int i = 0; i < 10; ++i) {
      expected.push_back(Record("waiting" + std::to_string(i), 120));
      ASSERT_FALSE(journal.Append(expected.back()).IsError());
    }
    EXPECT_EQ(journal.Flush(50).ErrNo(), ETIMEDOUT);
    EXPECT_FALSE(journal.Durable());
    EXPECT_FALSE(journal.WantsCompaction());
    EXPECT_EQ(Lines(c.line), 1u);

    env.SetFault(nullptr);
    ASSERT_FALSE(journal.Flush(5000).IsError());
    EXPECT_TRUE(journal.Durable());
    EXPECT_EQ(Lines("durable again"), 1u);
    EXPECT_EQ(log_.Messages().size(), 2u);
    journal.Close();
    env.Crash();  // only what was synced counts
    EXPECT_EQ(ReadBack(Options(&env)), expected);
  }
}

// The writer gathers the lanes into one batch; when the batch cannot grow
// for want of memory, the lanes not taken wait for the next write, and a
// flush must not count them durable meanwhile.
TEST_F(JournalTest, LanesLeftOutOfABatchForWantOfMemoryAreNotCountedDurable) {
  MemoryEnv env;
  TqJournal journal;
  Open(journal, Options(&env));
  // The first write waits until the test lets it go, so that two lanes
  // fill meanwhile; the one after it succeeds, every later one fails.
  std::mutex gateMutex;
  std::condition_variable gateChanged;
  bool held = false;
  bool released = false;
  int writes = 0;
  env.SetFault([&](MemoryEnv::Op op, const std::string&) {
    if (op != MemoryEnv::Op::kWrite) return 0;
    const int write = ++writes;
    if (write == 1) {
      std::unique_lock<std::mutex> lock(gateMutex);
      held = true;
      gateChanged.notify_all();
      gateChanged.wait(lock, [&] { return released; });
    }
    return write <= 2 ? 0 : EIO;
  });
  Records expected{"first"};
  ASSERT_FALSE(journal.Append("first", 2).IsError());
  {
    std::unique_lock<std::mutex> lock(gateMutex);
    ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
  }
  // Each lane's queue is exactly as large as its record: adding the second
  // lane's to the first's must allocate twice as much, and that fails.
  expected.push_back(Record("lane0", 60000));
  ASSERT_FALSE(journal.Append(expected.back(), 0).IsError());
  expected.push_back(Record("lane1", 60000));
  ASSERT_FALSE(journal.Append(expected.back(), 1).IsError());
  t_armedHere = true;
  g_allocationFailed = false;
  g_failAllocationFrom = 100000;
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    released = true;
  }
  gateChanged.notify_all();

  // The second lane's record is in no write that succeeded.
  EXPECT_EQ(journal.Flush(300).ErrNo(), ETIMEDOUT);
  g_failAllocationFrom = 0;
  t_armedHere = false;
  EXPECT_TRUE(g_allocationFailed.load());

  env.SetFault(nullptr);
  ASSERT_FALSE(journal.Flush(5000).IsError());
  journal.Close();
  env.Crash();
  Records replayed = ReadBack(Options(&env));
  std::sort(replayed.begin(), replayed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(replayed == expected) << replayed.size() << " records read back";
}

// An append that cannot queue its record for want of memory fails and
// counts for nothing: no flush reports it durable, and the lane's records
// stay whole on disk.
TEST_F(JournalTest, AnAppendThatRunsOutOfMemoryIsNeitherQueuedNorCounted) {
  MemoryEnv env;
  TqJournal journal;
  Open(journal, Options(&env));
  ASSERT_FALSE(journal.Append("first").IsError());
  ASSERT_FALSE(journal.Flush(5000).IsError());

  // The lane's queue is empty now: the large record needs memory of its own,
  // and on another thread than this one that memory is refused.
  const std::string large = Record("large", 60000);
  t_armedHere = true;
  g_allocationFailed = false;
  g_failAllocationFrom = 60000;
  CUxError appended;
  bool threw = false;
  std::thread([&] {
    try {
      appended = journal.Append(large);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
  }).join();
  g_failAllocationFrom = 0;
  t_armedHere = false;
  ASSERT_TRUE(g_allocationFailed.load());
  EXPECT_FALSE(threw);
  EXPECT_EQ(appended.ErrNo(), ENOMEM) << appended.AsString();

  // Durable, because everything that was queued is; the record is not.
  EXPECT_FALSE(journal.Flush(5000).IsError());
  EXPECT_TRUE(journal.Durable());
  ASSERT_FALSE(journal.Append("after").IsError());
  ASSERT_FALSE(journal.Append(large).IsError());
  ASSERT_FALSE(journal.Flush(5000).IsError());
  journal.Close();
  env.Crash();
  log_.Clear();
  const Records replayed = ReadBack(Options(&env));
  EXPECT_TRUE(replayed == (Records{"first", "after", large}))
      << replayed.size() << " records read back";
  EXPECT_TRUE(log_.Messages().empty()) << log_.Messages()[0];
}

// Records that still waited for the old journal when a snapshot came are in
// the snapshot: they must not follow it a second time.
TEST_F(JournalTest, SnapshotSupersedesRecordsThatWaitedForAFailingJournal) {
  MemoryEnv env;
  TqJournalOptions options = Options(&env);
  options.retryMs = 60000;  // only the snapshot wakes the writer again
  TqJournal journal;
  Open(journal, options);
  std::string oldJournal;
  // The name is taken before the compaction, because the fault must hit this generation's journal
  // and leave the next one writable.
  for (const std::string& name : env.Names()) {
    if (name.compare(0, 8, "journal-") == 0) oldJournal = name;
  }
  env.SetFault([oldJournal](MemoryEnv::Op op, const std::string& name) {
    return op == MemoryEnv::Op::kWrite && name == oldJournal ? ENOSPC : 0;
  });
  ASSERT_FALSE(journal.Append("taken by the writer").IsError());
  // By now the writer has tried the first record and failed. The second one is then added while it
  // waits for its retry, so both places where a record can wait are covered.
  ASSERT_TRUE(WaitFor([&] { return !journal.Durable(); }));
  ASSERT_FALSE(journal.Append("still queued").IsError());
  ASSERT_FALSE(journal.Compact({"state"}).IsError());
  ASSERT_FALSE(journal.Append("after").IsError());
  ASSERT_FALSE(journal.Flush(5000).IsError());
  EXPECT_TRUE(journal.Durable());
  journal.Close();
  env.Crash();
  // Neither waiting record is replayed, because "state" stands for them. The one appended after
  // Compact belongs to the new journal.
  EXPECT_EQ(ReadBack(Options(&env)), (Records{"state", "after"}));
}

TEST_F(JournalTest, BacklogOverItsLimitIsDroppedUntilTheNextSnapshot) {
  MemoryEnv env;
  TqJournalOptions options = Options(&env);
  options.maxBacklogBytes = 4096;
  TqJournal journal;
  Open(journal, options);
  ASSERT_FALSE(journal.Append("kept").IsError());
  ASSERT_FALSE(journal.Flush(5000).IsError());

  env.SetFault([](MemoryEnv::Op op, const std::string&) {
    return op == MemoryEnv::Op::kWrite ? ENOSPC : 0;
  });
  // About 10000 bytes go into a backlog of 4096. Append still reports success for the records it
  // drops, and a single line tells of the loss.
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(journal.Append(Record("lost", 100)).IsError());
  EXPECT_EQ(Lines("dropped until the next snapshot"), 1u);
  // Here the journal asks for a compaction although the disk is failing, since a snapshot is the
  // only way to make up for the dropped records.
  EXPECT_TRUE(journal.WantsCompaction());
  EXPECT_FALSE(journal.Durable());

  // Space returns, but the dropped records are not on disk: only a new
  // snapshot makes the journal whole again.
  env.SetFault(nullptr);
  EXPECT_EQ(journal.Flush(100).ErrNo(), ETIMEDOUT);
  EXPECT_FALSE(journal.Durable());
  ASSERT_FALSE(journal.Compact({"state"}).IsError());
  EXPECT_FALSE(journal.WantsCompaction());
  ASSERT_FALSE(journal.Append("after").IsError());
  ASSERT_FALSE(journal.Flush(5000).IsError());
  EXPECT_TRUE(journal.Durable());
  EXPECT_EQ(Lines("durable again"), 1u);
  journal.Close();
  env.Crash();
  // "kept" had reached the disk, but the snapshot replaces what came before it.
  EXPECT_EQ(ReadBack(Options(&env)), (Records{"state", "after"}));
}

// Whatever step of a compaction (or of laying down the first generation) a
// crash interrupts, the folder holds the old state or the new one.
TEST_F(JournalTest, CrashAtAnyStepOfACompactionLeavesTheOldOrTheNewState) {
  // The old state was flushed before the countdown starts, so it has to come back whole: S0 with
  // a1 alone would be a failure.
  const Records oldState = {"S0", "a1", "a2", "a3"};
  const Records newState = {"S1"};
  // b1 is appended after the compaction and may still be missing when the crash comes, so the new
  // state is accepted with it and without it.
  const Records newStateAndMore = {"S1", "b1"};
  CrashAtEveryStep(
      [&](MemoryEnv& env, const TqJournalOptions& options, int changes) {
        TqJournal journal;
        Open(journal, options);
        ASSERT_FALSE(journal.Compact({"S0"}).IsError());
        for (const char* record : {"a1", "a2", "a3"}) journal.Append(record);
        ASSERT_FALSE(journal.Flush(5000).IsError());
        // Counting starts here, so the crash falls within the compaction or the append after it.
        env.CrashAfter(changes);
        // Succeeds even if the very next change crashes, because the files are written later by
        // the journal's writer.
        ASSERT_FALSE(journal.Compact(newState).IsError());
        journal.Append("b1");
        // Flush with no wait works as a question whether all is durable. The wait ends with that
        // or with the crash.
        ASSERT_TRUE(WaitFor([&] { return env.Crashed() || !journal.Flush(0).IsError(); }));
      },
      [&](const Records& replayed, bool completed) {
        EXPECT_TRUE(replayed == oldState || replayed == newState || replayed == newStateAndMore)
            << replayed.size() << " records, first " << (replayed.empty() ? "-" : replayed[0]);
        if (completed) {
          EXPECT_EQ(replayed, newStateAndMore);
        }
      });

  CrashAtEveryStep(
      [&](MemoryEnv& env, const TqJournalOptions& options, int changes) {
        // Set before Open, so the making of the first files is interrupted too. Open must still
        // succeed then, since the helper reports an error as a failure.
        env.CrashAfter(changes);
        TqJournal journal;
        Open(journal, options);
        journal.Append("first");
        ASSERT_TRUE(WaitFor([&] { return env.Crashed() || !journal.Flush(0).IsError(); }));
      },
      [&](const Records& replayed, bool completed) {
        EXPECT_TRUE(replayed.empty() || replayed == Records{"first"}) << replayed.size();
        if (completed) {
          EXPECT_EQ(replayed, Records{"first"});
        }
      });
}

// Many threads appending at once share syncs: one write and one fdatasync
// per batch, far fewer batches than records, and every record once. Some
// threads share the first lane, the others have one each: a flush waits for
// every lane, and each thread's records keep their order.
TEST_F(JournalTest, ConcurrentAppendsAreGroupCommitted) {
  constexpr int kThreads = 32;
  constexpr int kPerThread = 25;
  MemoryEnv env;
  env.SetSyncDelayMs(2);  // a disk's sync takes time: records queue meanwhile
  {
    TqJournal journal;
    Open(journal, Options(&env));
    const size_t syncsBefore = env.Count(MemoryEnv::Op::kDataSync, "journal-");
    const size_t writesBefore = env.Count(MemoryEnv::Op::kWrite, "journal-");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&journal, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const size_t lane = t % 3 == 0 ? 0 : static_cast<size_t>(t);
          EXPECT_FALSE(journal.Append(std::to_string(t) + "/" + std::to_string(i), lane).IsError());
          // Each waits for its record, as a caller that needs it durable.
          EXPECT_FALSE(journal.Flush(10000).IsError());
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    const size_t syncs = env.Count(MemoryEnv::Op::kDataSync, "journal-") - syncsBefore;
    const size_t writes = env.Count(MemoryEnv::Op::kWrite, "journal-") - writesBefore;
    EXPECT_EQ(syncs, writes);
    EXPECT_LE(syncs, static_cast<size_t>(kThreads * kPerThread / 4)) << syncs << " syncs";
  }
  const Records replayed = ReadBack(Options(&env));
  ASSERT_EQ(replayed.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (const std::string& record : replayed) {
    const int thread = std::stoi(record.substr(0, record.find('/')));
    const int index = std::stoi(record.substr(record.find('/') + 1));
    EXPECT_EQ(index, next[thread]++) << record;  // each thread's in its order, each once
  }
}

}  // namespace
