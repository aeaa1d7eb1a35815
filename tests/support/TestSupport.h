// Helpers shared by the tests: a private platform root, a capturing log, a
// movable clock and a recording VM provider.
#ifndef VSCLEANUP_TESTS_SUPPORT_TESTSUPPORT_H
#define VSCLEANUP_TESTS_SUPPORT_TESTSUPPORT_H

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/appmgr/IVMInfo.h"
#include "platform/base/TqClock.h"
#include "platform/log/EvLogFile.h"
#include "vscleanup/vscleanup.h"

namespace vsctest {

// Builds under AddressSanitizer (which comes with UndefinedBehaviorSanitizer
// in this project's builds) and under ThreadSanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool kThreadSanitizer = false;
#endif

// UndefinedBehaviorSanitizer probes memory through a pipe before it trusts
// an object's type: a process without a spare descriptor gets a false
// "invalid vptr" report and is ended by it.
constexpr char kSanitizerNeedsDescriptors[] =
    "the sanitizer runtime needs descriptors the test takes away";

// A fresh AGENT_ROOT under /tmp with etc/, run/ and log/, removed again (and
// the previous AGENT_ROOT restored) on destruction.
class ScopedAgentRoot {
 public:
  ScopedAgentRoot();
  ~ScopedAgentRoot();
  ScopedAgentRoot(const ScopedAgentRoot&) = delete;
  ScopedAgentRoot& operator=(const ScopedAgentRoot&) = delete;

  const std::string& Path() const { return path_; }
  std::string Etc() const { return path_ + "/etc"; }
  // Writes |content| to |relative| under the root with |mode|.
  void WriteFile(const std::string& relative, const std::string& content,
                 unsigned int mode = 0644) const;
  std::string ReadFile(const std::string& relative) const;

 private:
  std::string path_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// Removes a folder tree.
void RemoveTree(const std::string& path);

// Captures every log record of the process while it lives, at all levels.
class CapturingLog final : public EvLogFile {
 public:
  struct Line {
    int level;
    std::string function;
    bool hasJob;
    TQJobID job;
    std::string message;
    std::string vmGuid;  // of the thread's EvLogScope; empty outside one
  };

  CapturingLog();
  ~CapturingLog() override;
  void Write(const EvRecord& record) override;

  std::vector<Line> Lines() const;
  std::vector<std::string> Messages() const;
  size_t Count(const std::string& message) const;
  bool Contains(const std::string& message) const { return Count(message) > 0; }
  // Whether any line's message holds |part|.
  bool ContainsPart(const std::string& part) const;
  // The first line carrying |message|, or null.
  bool Find(const std::string& message, Line* found) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  EvLogFile* previous_;
};

// A clock that only moves when told to. Sleep moves it by the time asked.
class FakeClock final : public ITqClock {
 public:
  explicit FakeClock(time_t start = 1700000000);
  ~FakeClock() override;
  time_t Time() override {
    return (now_.load() + wallShift_.load()) / CTimeInterval::kTicksPerSecond;
  }
  int64_t Ticks() override;
  void Sleep(unsigned int milliseconds) override;
  void Advance(double seconds);
  // Sets the wall clock (Time) alone forward or back, as date -s does;
  // the monotonic ticks go on as they were.
  void ShiftWall(double seconds);
  std::vector<unsigned int> Sleeps() const;
  // Runs on every Sleep, after the clock moved (for tests that change things
  // while the code under test sleeps).
  void OnSleep(std::function<void()> hook);
  // Makes the |n|-th read of the monotonic clock from now on throw
  // std::bad_alloc, as an allocation failing at that point would (0: no
  // read throws). With TickReads, a test can fail every step of a piece of
  // code in turn.
  void FailTickRead(uint64_t n);
  uint64_t TickReads() const { return reads_.load(); }

 private:
  std::atomic<int64_t> now_;
  std::atomic<uint64_t> reads_{0};
  std::atomic<uint64_t> failAt_{0};  // a value of reads_, 0 for none
  std::atomic<int64_t> wallShift_{0};
  mutable std::mutex mutex_;
  std::vector<unsigned int> sleeps_;
  std::function<void()> hook_;
  ITqClock* previous_;
};

// A VM provider registered under the instance type "fake" that records
// every call as a line of text and fails where told to.
class FakeProvider {
 public:
  struct Script {
    bool failInit = false;
    std::set<std::string> failConnect;         // servers
    std::set<std::string> failCleanup;         // VM GUIDs
    std::function<void(MountCtx&)> onCleanup;  // runs inside cleanups; may fill the steps
  };

  FakeProvider();  // registers the provider
  ~FakeProvider();

  Script& script() { return script_; }
  std::vector<std::string> Calls() const;
  size_t Count(const std::string& prefix) const;
  void Clear();

  void Record(const std::string& call);
  const Script& CurrentScript() const { return script_; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  Script script_;
};

// The cleanup string of one VM as a caller would pass it: without its NUL.
// Inline: it uses the engine the test links (the archive or the library).
inline std::string VisibleCleanupString(TQJobID job, const std::string& app,
                                        const std::string& host, const std::string& name,
                                        const std::string& guid, const std::string& cleanup) {
  std::string text = vscleanup::GenerateVSCleanupString(job, app, host, name, guid, cleanup);
  text.pop_back();  // the NUL
  return text;
}

// The text of an applications file with one application using the fake
// provider.
std::string FakeApplication(const std::string& appId, unsigned int part1, unsigned int part2,
                            const std::string& credentialsFile = "");

}  // namespace vsctest

#endif  // VSCLEANUP_TESTS_SUPPORT_TESTSUPPORT_H
