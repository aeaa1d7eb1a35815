/*
 * Implements scoped fixtures that change process-wide state while they live: an environment
 * variable, the default log, the clock and the provider registry. The log and the clock remember
 * what they replaced and put it back when destroyed, so nested ones have to go in reverse order of
 * construction. Code under test reaches them through those globals, and the tests then read copies
 * of what was recorded, taken under a mutex.
 */
#include "TestSupport.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>

namespace vsctest {

// Empties the folder depth first, because rmdir removes only an empty one. Errors are ignored, so
// whatever cannot be removed simply stays.
void RemoveTree(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  // A plain file or a missing path ends here: unlink removes the former and fails quietly on the
  // latter.
  if (dir == nullptr) {
    unlink(path.c_str());
    return;
  }
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + name;
    struct stat info {};
    // lstat does not follow links, so a link to a folder is itself unlinked and the folder it
    // points to keeps its contents.
    if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      RemoveTree(child);
    } else {
      unlink(child.c_str());
    }
  }
  closedir(dir);
  rmdir(path.c_str());
}

ScopedAgentRoot::ScopedAgentRoot() {
  char pattern[] = "/tmp/vsc-test-XXXXXX";
  // mkdtemp writes the final name into |pattern|, which is why that is a local array and not a
  // pointer to a literal.
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // Parents come before children, since mkdir makes one level: /etc has to exist before
  // /etc/credentials.
  for (const char* sub : {"/etc", "/etc/credentials", "/run", "/log"}) {
    mkdir((path_ + sub).c_str(), 0700);
  }
  const char* previous = std::getenv("AGENT_ROOT");
  hadPrevious_ = previous != nullptr;
  // Copied before setenv, which may invalidate the pointer getenv returned. The separate flag
  // tells an unset variable from one set to an empty string.
  if (hadPrevious_) previous_ = previous;
  setenv("AGENT_ROOT", path_.c_str(), 1);
}

ScopedAgentRoot::~ScopedAgentRoot() {
  if (hadPrevious_) {
    setenv("AGENT_ROOT", previous_.c_str(), 1);
  } else {
    unsetenv("AGENT_ROOT");
  }
  RemoveTree(path_);
}

void ScopedAgentRoot::WriteFile(const std::string& relative, const std::string& content,
                                unsigned int mode) const {
  const std::string path = path_ + "/" + relative;
  {
    // The inner block closes and flushes the stream before chmod. Using chmod gives exactly
    // |mode|, whatever the umask is.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string ScopedAgentRoot::ReadFile(const std::string& relative) const {
  std::ifstream in(path_ + "/" + relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

CapturingLog::CapturingLog() {
  previous_ = EvLogFile::SetDefault(this);
  EvLogFile::SetLevel(kEvLevelVerbose);
}

CapturingLog::~CapturingLog() {
  EvLogFile::SetDefault(previous_);
  EvLogFile::SetLevel(kEvLevelError);
}

void CapturingLog::Write(const EvRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The record only points at its texts, so they are copied to outlast the call; null pointers
  // become empty strings.
  lines_.push_back(Line{record.level, record.function != nullptr ? record.function : "",
                        record.hasJob, record.job, record.message != nullptr ? *record.message : "",
                        record.vmGuid != nullptr ? *record.vmGuid : ""});
}

std::vector<CapturingLog::Line> CapturingLog::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> CapturingLog::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> messages;
  for (const Line& line : lines_) messages.push_back(line.message);
  return messages;
}

size_t CapturingLog::Count(const std::string& message) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  for (const Line& line : lines_) count += line.message == message ? 1 : 0;
  return count;
}

bool CapturingLog::ContainsPart(const std::string& part) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Line& line : lines_) {
    if (line.message.find(part) != std::string::npos) return true;
  }
  return false;
}

// |found| may be null when only the answer matters, and it is left alone when nothing matches.
bool CapturingLog::Find(const std::string& message, Line* found) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Line& line : lines_) {
    if (line.message == message) {
      if (found != nullptr) *found = line;
      return true;
    }
  }
  return false;
}

void CapturingLog::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

// The start time in seconds becomes ticks before the clock is installed in the body, so code
// asking for the time sees initialized members.
FakeClock::FakeClock(time_t start)
    : now_(static_cast<int64_t>(start) * CTimeInterval::kTicksPerSecond) {
  previous_ = TqSetClock(this);
}

FakeClock::~FakeClock() { TqSetClock(previous_); }

void FakeClock::Sleep(unsigned int milliseconds) {
  now_.fetch_add(static_cast<int64_t>(milliseconds) * (CTimeInterval::kTicksPerSecond / 1000));
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(milliseconds);
    // The hook is copied under the lock and called after its release, because it may itself call
    // Sleeps or OnSleep, which take the same mutex.
    hook = hook_;
  }
  if (hook) hook();
}

int64_t FakeClock::Ticks() {
  // Reads are numbered from 1, which leaves 0 free to mean that no read fails.
  const uint64_t read = reads_.fetch_add(1) + 1;
  uint64_t at = read;
  // Throws on the chosen read and disarms in the same atomic step. After 5 reads, FailTickRead(2)
  // stores 7: read 6 passes, read 7 throws and resets failAt_ to 0, read 8 passes.
  if (failAt_.compare_exchange_strong(at, 0)) throw std::bad_alloc();
  return now_.load();
}

void FakeClock::FailTickRead(uint64_t n) { failAt_ = n == 0 ? 0 : reads_.load() + n; }

void FakeClock::Advance(double seconds) {
  now_.fetch_add(static_cast<int64_t>(seconds * CTimeInterval::kTicksPerSecond));
}

void FakeClock::ShiftWall(double seconds) {
  // Shifts add up: 60 followed by -60 leaves the wall clock where it was.
  wallShift_.fetch_add(static_cast<int64_t>(seconds * CTimeInterval::kTicksPerSecond));
}

std::vector<unsigned int> FakeClock::Sleeps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_;
}

void FakeClock::OnSleep(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

namespace {

// Reports its calls to the FakeProvider, from construction to deletion, and returns 1 for success
// and 0 for failure. Calls are recorded before the script is consulted, so scripted failures show
// up in the list too.
class RecordingVMInfo final : public IVMInfo {
 public:
  explicit RecordingVMInfo(FakeProvider& owner) : owner_(owner) { owner_.Record("Create"); }
  ~RecordingVMInfo() override { owner_.Record("Delete"); }

  int Init(int flags) override {
    owner_.Record("Init(" + std::to_string(flags) + ")");
    return owner_.CurrentScript().failInit ? 0 : 1;
  }
  int Uninit(int flags) override {
    owner_.Record("Uninit(" + std::to_string(flags) + ")");
    return 1;
  }
  int Connect(const std::string& server, const std::string& user, const std::string& password,
              const std::list<SHostCredentials>&) override {
    owner_.Record("Connect(" + server + "," + user + "," + password + ")");
    return owner_.CurrentScript().failConnect.count(server) != 0 ? 0 : 1;
  }
  int Disconnect() override {
    owner_.Record("Disconnect");
    return 1;
  }
  int CleanupMountedVM(MountCtx& context) override {
    owner_.Record("Cleanup(" + context.vmHost + "," + context.vmName + "," + context.vmGuid + "," +
                  std::to_string(context.jobId) + "," + context.cleanupText + ")");
    // The hook runs before the result is chosen, so a GUID it changes in |context| is the one
    // looked up in failCleanup.
    if (owner_.CurrentScript().onCleanup) owner_.CurrentScript().onCleanup(context);
    return owner_.CurrentScript().failCleanup.count(context.vmGuid) != 0 ? 0 : 1;
  }
  const char* TypeName() const override { return "fake"; }

 private:
  FakeProvider& owner_;
};

}  // namespace

FakeProvider::FakeProvider() {
  // The factory captures this provider, and the objects it makes record into it even from their
  // destructors, so they must be gone before it is.
  VMInfoRegistry::Register("fake", [this](const VirtualServerInstanceType&) -> IVMInfo* {
    return new RecordingVMInfo(*this);
  });
}

FakeProvider::~FakeProvider() { VMInfoRegistry::Unregister("fake"); }

std::vector<std::string> FakeProvider::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

size_t FakeProvider::Count(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  // Compares at the start of the text only, so "Init(" does not count "Uninit(0)". An empty prefix
  // counts every call.
  for (const std::string& call : calls_) count += call.compare(0, prefix.size(), prefix) == 0;
  return count;
}

void FakeProvider::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

void FakeProvider::Record(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(call);
}

std::string FakeApplication(const std::string& appId, unsigned int part1, unsigned int part2,
                            const std::string& credentialsFile) {
  std::string text = "[" + appId + "]\n";
  text += "nAppIdPart1 = " + std::to_string(part1) + "\n";
  text += "nAppIdPart2 = " + std::to_string(part2) + "\n";
  text += "sInstanceType = fake\n";
  if (!credentialsFile.empty()) text += "sCredentialsFile = " + credentialsFile + "\n";
  return text;
}

}  // namespace vsctest
