/*
 * Exercises the base layer against the real system: error values, number parsing, tokenizing,
 * process lookup and watching, descriptor reservation, locks, events, clock and paths. The process
 * tests fork children that block on a pipe, so a test decides when a pid turns into a zombie and
 * when it is reaped. The pid and the start time read by TqLookupProcess go together into
 * TqProcessWatch, because a pid alone may come to name another process. Steps that use up
 * descriptors run in a forked child that reports through its exit code. The clock and AGENT_ROOT
 * belong to the whole process, so the tests that change them put them back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "HostTestSupport.h"
#include "platform/base/CUxError.h"
#include "platform/base/CUxString.h"
#include "platform/base/TqClock.h"
#include "platform/base/TqCriticalSection.h"
#include "platform/base/TqEvent.h"
#include "platform/base/TqFileLimit.h"
#include "platform/base/TqNumber.h"
#include "platform/base/TqProcess.h"
#include "platform/base/TqProcessWatch.h"
#include "platform/settings/TqPaths.h"

namespace {

TEST(CUxErrorTest, CodesAndDetails) {
  EXPECT_FALSE(CUxError::Success().IsError());
  EXPECT_EQ(CUxError::Success().AsString(), "Success");
  const CUxError invalid =
      FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, 22, "SessionServer argument is invalid");
  EXPECT_TRUE(invalid.IsError());
  // A positive errno is stored negated: 22 gives Code() -22, and ErrNo() turns it back into 22.
  // The -1 passed further down stays -1.
  EXPECT_EQ(invalid.Code(), -22);
  EXPECT_EQ(invalid.ErrNo(), 22);
  const CUxError copy = invalid;  // details are shared, not lost
  EXPECT_EQ(copy.Message(), "SessionServer argument is invalid");
  EXPECT_NE(copy.AsString().find("SessionServer argument is invalid"), std::string::npos);
  EXPECT_NE(copy.AsString().find("Invalid argument"), std::string::npos);
  const CUxError failed = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, -1);
  EXPECT_TRUE(failed.IsError());
  EXPECT_EQ(failed.Code(), -1);
  EXPECT_EQ(failed.Message(), "");
}

// Reason is what a person is shown: no code, no source location; the errno
// text where it tells more than the message.
TEST(CUxErrorTest, ReasonLeavesTheInternalsToTheLog) {
  // The errno text is added for ENOENT and EACCES, but left out for EINVAL and EPERM, whose
  // messages already tell the cause. Without a message the errno text stands alone, and -1, which
  // has none, becomes "error -1".
  struct Case {
    int errnoValue;
    const char* message;  // null: none
    const char* reason;
  } cases[] = {
      {ENOENT, "cannot open /x", "cannot open /x (No such file or directory)"},
      {EACCES, "cannot read /x", "cannot read /x (Permission denied)"},
      {EINVAL, "/x is malformed: line 3: no '='", "/x is malformed: line 3: no '='"},
      {EPERM, "/x is open to others; refusing it", "/x is open to others; refusing it"},
      {ENOENT, nullptr, "No such file or directory"},
      {-1, nullptr, "error -1"},
  };
  for (const Case& c : cases) {
    // The message goes through "%s", so a percent sign in it would be text and not a format.
    const CUxError error =
        c.message != nullptr
            ? FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, c.errnoValue, "%s", c.message)
            : FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, c.errnoValue);
    EXPECT_EQ(error.Reason(), c.reason);
    // FX_CODE_LOCATION expands in this file, so the log form must name it, while Reason() above
    // must match without it.
    EXPECT_NE(error.AsString().find("PlatformBasicsTest.cpp:"), std::string::npos);
  }
  EXPECT_EQ(CUxError::Success().Reason(), "");
}

// The type of the output variable sets the range: 4294967295 is 2^32 - 1 and fits uint32_t,
// 4294967296 does not, and twenty nines are too many even for int64_t. The whole text must be the
// number, so signs other than a leading minus, blanks, hex and exponents fail.
TEST(TqParseNumberTest, WholeDecimalNumbersOfTheTypeOnly) {
  struct Case {
    const char* text;
    bool asSigned;    // parses as int64_t
    bool asUnsigned;  // parses as uint32_t
  };
  const Case cases[] = {
      {"0", true, true},           {"42", true, true},
      {"-7", true, false},         {"4294967295", true, true},
      {"4294967296", true, false}, {"", false, false},
      {"-", false, false},         {"+5", false, false},
      {" 5", false, false},        {"5 ", false, false},
      {"0x10", false, false},      {"1e3", false, false},
      {"12abc", false, false},     {"99999999999999999999", false, false},
  };
  for (const Case& c : cases) {
    int64_t wide = -99;
    // 99 is the value of no text in the table, so a failed parse that still wrote its output would
    // show.
    uint32_t narrow = 99;
    EXPECT_EQ(TqParseNumber(c.text, wide), c.asSigned) << c.text;
    EXPECT_EQ(TqParseNumber(c.text, narrow), c.asUnsigned) << c.text;
    if (!c.asUnsigned) {
      EXPECT_EQ(narrow, 99u) << c.text << ": untouched on failure";
    }
  }
  // Both bounds are inclusive. The two rejected values leave the 3600 of the first call in place,
  // which the last check relies on.
  int bounded = 0;
  EXPECT_TRUE(TqParseNumber("3600", bounded, 1, 3600));
  EXPECT_FALSE(TqParseNumber("3601", bounded, 1, 3600));
  EXPECT_FALSE(TqParseNumber("0", bounded, 1, 3600));
  EXPECT_EQ(bounded, 3600);
}

TEST(TokenizeTest, Table) {
  // With empty tokens dropped, runs of blanks collapse, yet a quoted "" still yields an empty
  // token. Quotes may open inside a word, so a"b c"d is the one token "ab cd", and an unclosed
  // quote runs to the end of the text.
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"a b c", {"a", "b", "c"}},
      {"  a   b ", {"a", "b"}},
      {"-vmName \"web 01\" x", {"-vmName", "web 01", "x"}},
      {"\"\" x", {"", "x"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"unclosed run", {"unclosed run"}},
      {"", {}},
      {"   ", {}},
      {"\"\"", {""}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> tokens;
    // The arguments are opening quote, closing quote, escape character ('\0' for none), separator
    // and whether empty tokens are kept. The return value is the number of tokens.
    EXPECT_EQ(CUxString(c.text).Tokenize(tokens, '"', '"', '\0', ' ', false), c.tokens.size())
        << c.text;
    EXPECT_EQ(tokens, c.tokens) << c.text;
  }
  // The literal holds one backslash: the blank after it belongs to the token and the next one
  // separates.
  std::vector<std::string> escaped;
  CUxString("a\\ b c").Tokenize(escaped, '"', '"', '\\', ' ', false);
  EXPECT_EQ(escaped, (std::vector<std::string>{"a b", "c"}));
  std::vector<std::string> kept;
  CUxString("a,,b").Tokenize(kept, '"', '"', '\0', ',', true);
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "", "b"}));
}

TEST(GetProcessNameTest, FindsLiveProcessesOnly) {
  std::string name;
  EXPECT_TRUE(GetProcessName("self", name));
  EXPECT_FALSE(name.empty());
  std::string byPid;
  EXPECT_TRUE(GetProcessName(std::to_string(getpid()), byPid));
  EXPECT_EQ(byPid, name);
  // Only the plain decimal form of a pid counts: no sign, no leading zero, and no path parts,
  // which could lead to another file if joined to a /proc path.
  for (const char* bad : {"", "0", "-1", "+5", "12a", "../1", "1/stat", "99999999999", "007"}) {
    EXPECT_FALSE(GetProcessName(bad, name)) << bad;
  }

  // A child that exited but was not reaped is a zombie: gone.
  const pid_t child = fork();
  // _exit skips the exit handlers and stdio buffers the child inherited from the test program.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  bool gone = false;
  // The child may not have run yet when fork returns, so its end is polled for up to 200 x 10 ms =
  // 2 s.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !GetProcessName(std::to_string(child), name);
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_FALSE(GetProcessName(std::to_string(child), name));
}

TEST(TqLookupProcessTest, RunningGoneOrUnknownNeverCached) {
  std::string name;
  uint64_t started = 0;
  ASSERT_EQ(TqLookupProcess(static_cast<uint32_t>(getpid()), &name, &started),
            TqProcessState::kRunning);
  EXPECT_FALSE(name.empty());
  EXPECT_GT(started, 0u);
  // Linux pids stay below 4194304 (2^22), so this number can't belong to a process.
  EXPECT_EQ(TqLookupProcess(99999999), TqProcessState::kGone);
  EXPECT_EQ(TqLookupProcess(0), TqProcessState::kGone);

  // Out of descriptors the lookup cannot tell - and says so; once
  // descriptors are back it tells again. Run in a child: it changes limits.
  const pid_t child = fork();
  if (child == 0) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> held;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) {
      held.push_back(fd);
      // A very high descriptor limit would keep this loop going, so the child gives up with a code
      // of its own, which the parent reports as a failure.
      if (held.size() > 100000) _exit(10);
    }
    // The parent is blocked in waitpid and so surely alive: kGone would be a wrong answer here,
    // kUnknown the honest one. Failures leave by exit code, since a failed expectation in the
    // child would not reach the parent's test result.
    if (TqLookupProcess(static_cast<uint32_t>(getppid())) != TqProcessState::kUnknown) _exit(1);
    if (GetProcessName("self", name)) _exit(2);
    TqProcessWatch watch;  // made before the shortage would be fine too
    for (int fd : held) close(fd);
    held.clear();
    if (TqLookupProcess(static_cast<uint32_t>(getppid())) != TqProcessState::kRunning) _exit(3);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A child process that runs until Release(); it then ends and stays a
// zombie until Reap(). The destructor ends and reaps it whatever happened.
class WaitingChild {
 public:
  // The pipe must exist before the fork for both processes to share it. If pipe or fork fails,
  // start_ stays 0 and Running() tells the test.
  WaitingChild() {
    if (pipe(go_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Blocks until Release() writes its byte. The child holds its own copy of the write end, so
      // closing the parent's copy would not end this read.
      char byte;
      (void)!read(go_[0], &byte, 1);
      _exit(0);
    }
    // The start time is read while the child is held on the pipe, and kept for checks made after
    // its end.
    if (pid_ > 0) TqLookupProcess(Pid(), nullptr, &start_);
  }
  // The order matters: without the byte waitpid would block for good, and the byte needs the pipe
  // still open. A second Release() raises no SIGPIPE, because the parent's own read end is open
  // until the closes below.
  ~WaitingChild() {
    Release();
    Reap();
    close(go_[0]);
    close(go_[1]);
  }
  // A copy would close the same descriptors and reap the same pid a second time.
  WaitingChild(const WaitingChild&) = delete;
  WaitingChild& operator=(const WaitingChild&) = delete;

  // Tells that the set-up worked, not that the child is alive now: it stays true after Release()
  // and turns false with Reap().
  bool Running() const { return pid_ > 0 && start_ != 0; }
  // After Reap() this is -1 cast to 4294967295, so a test that still needs the pid must take it
  // before.
  uint32_t Pid() const { return static_cast<uint32_t>(pid_); }
  uint64_t Start() const { return start_; }
  void Release() { (void)!write(go_[1], "x", 1); }
  // Clearing pid_ makes a second call do nothing, so the destructor may follow an explicit Reap().
  void Reap() {
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
  uint64_t start_ = 0;
};

// A child whose main thread ends (pthread_exit) while another thread goes
// on: the kernel shows its thread-group leader as a zombie, yet the process
// runs until Release().
class LeaderlessChild {
 public:
  LeaderlessChild() {
    if (pipe(go_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      pthread_t thread;
      // The thread gets a pointer into this object. It stays valid after the main thread has
      // ended, since the raw exit call unwinds no stack and runs no destructor.
      if (pthread_create(
              &thread, nullptr,
              [](void* fd) -> void* {
                char byte;
                (void)!read(*static_cast<int*>(fd), &byte, 1);
                // Ends the whole process, not just this thread, so the parent's waitpid returns.
                _exit(0);
              },
              &go_[0]) != 0) {
        _exit(1);
      }
      // The main thread alone ends (the raw exit call: pthread_exit would
      // unwind through the test framework).
      syscall(SYS_exit, 0);
    }
  }
  ~LeaderlessChild() {
    (void)!write(go_[1], "x", 1);
    // Waits for the process as a whole: a leader that has ended can't be reaped while the other
    // thread runs, so the byte must be written first.
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    close(go_[0]);
    close(go_[1]);
  }
  LeaderlessChild(const LeaderlessChild&) = delete;
  LeaderlessChild& operator=(const LeaderlessChild&) = delete;

  uint32_t Pid() const { return static_cast<uint32_t>(pid_); }
  // Waits (up to 5 s) until the main thread has ended.
  bool LeaderEnded() const {
    // The line reads "pid (name) state ...", and the name may itself hold blanks and parentheses,
    // so the last ')' is sought. In "42 (a) b) Z 1" it is at index 8, and the state at 8 + 2 = 10.
    const std::string path = "/proc/" + std::to_string(pid_) + "/stat";
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      std::ifstream stat(path);
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const size_t close = text.rfind(')');
      if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') {
        return true;
      }
      usleep(10000);
    }
    return false;
  }

 private:
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST(TqLookupProcessTest, AProcessWhoseMainThreadEndedStillRuns) {
  LeaderlessChild child;
  ASSERT_TRUE(child.LeaderEnded());
  uint64_t started = 0;
  std::string name;
  // Judged by its leader's state Z alone this process would count as gone, so the lookup must tell
  // it from a real zombie.
  EXPECT_EQ(TqLookupProcess(child.Pid(), &name, &started), TqProcessState::kRunning);
  EXPECT_GT(started, 0u);
  EXPECT_FALSE(name.empty());
  EXPECT_TRUE(GetProcessName(std::to_string(child.Pid()), name));
  TqProcessWatch watch;  // not watched yet: it is looked up
  EXPECT_EQ(watch.Check(1, child.Pid(), started), TqProcessState::kRunning);
}

TEST(TqProcessWatchTest, WakesWhenAWatchedProcessEndsAndKnowsReusedPids) {
  WaitingChild waiting;
  ASSERT_TRUE(waiting.Running());
  const uint32_t child = waiting.Pid();
  const uint64_t childStart = waiting.Start();
  uint64_t selfStart = 0;
  TqLookupProcess(static_cast<uint32_t>(getpid()), nullptr, &selfStart);
  TqProcessWatch watch;
  const uint32_t self = static_cast<uint32_t>(getpid());
  EXPECT_EQ(watch.Check(1, child, childStart), TqProcessState::kRunning);
  EXPECT_EQ(watch.Check(2, self, selfStart), TqProcessState::kRunning);
  EXPECT_EQ(watch.Check(3, 99999999, 0), TqProcessState::kGone);
  // The pid runs, but not the process that registered: another start time.
  EXPECT_EQ(watch.Check(4, self, selfStart + 1), TqProcessState::kGone);
  // Start time unknown: the pid alone counts.
  EXPECT_EQ(watch.Check(5, self, 0), TqProcessState::kRunning);
  // A process that spoke and ended since, its pid taken by another: the
  // pidfd Watch gets is the other's, and must not stand for it.
  EXPECT_FALSE(watch.Watch(6, self, selfStart + 2));
  EXPECT_EQ(watch.Check(6, self, selfStart + 2), TqProcessState::kGone);
  // Keys 1, 2 and 5 are counted, though 2 and 5 name the same pid. Keys 3, 4 and 6 were answered
  // with kGone and leave nothing behind.
  EXPECT_EQ(watch.Watched(), 3u);
  std::vector<uint64_t> ended;
  watch.Wait(0, ended);
  EXPECT_TRUE(ended.empty());

  waiting.Release();  // the child ends and stays a zombie (not reaped)
  const auto start = std::chrono::steady_clock::now();
  // Wait may return with nothing to tell, so it is repeated until a key arrives or 5 s have
  // passed.
  while (ended.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    watch.Wait(5000, ended);
  }
  EXPECT_EQ(ended, std::vector<uint64_t>{1});
  EXPECT_EQ(watch.Check(1, child, childStart), TqProcessState::kGone);
  waiting.Reap();
  watch.Forget(1, child);
  EXPECT_EQ(watch.Check(1, child, childStart), TqProcessState::kGone);

  // Wake() ends a wait at once.
  std::thread waker([&] {
    // The pause lets the main thread get into its wait first. The 5 s bound below is half the
    // wait's own time-out, so passing it means Wake() ended the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    watch.Wake();
  });
  const auto before = std::chrono::steady_clock::now();
  watch.Wait(10000, ended);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  waker.join();
}

// The descriptor table is grown at once, within the soft limit.
TEST(TqFileLimitTest, ReservingDescriptorsGrowsTheTableWithinTheLimit) {
  // FDSize is the number of slots in the kernel's descriptor table, not of open descriptors.
  // "FDSize:" has 7 characters, and stol skips the blank space after it. The -1 for a missing line
  // fails the check on the first reading.
  auto tableSize = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("FDSize:", 0) == 0) return std::stol(line.substr(7));
    }
    return -1L;
  };
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const long before = tableSize();
  ASSERT_GT(before, 0);
  const int wanted = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 2048));
  EXPECT_TRUE(TqReserveDescriptors(wanted));
  // At least, not exactly: the kernel rounds the table size up, and the table may have been larger
  // before.
  EXPECT_GE(tableSize(), std::max<long>(before, wanted));
  EXPECT_TRUE(TqReserveDescriptors(1 << 30));  // as far as the limit goes
  EXPECT_GE(tableSize(), static_cast<long>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)));
  EXPECT_FALSE(TqReserveDescriptors(0));
}

// Many processes, watched and forgotten from several threads at once while
// the owner waits: every end is told once, with the keys that named it
// then, and no more processes linger than the watch keeps in all.
TEST(TqProcessWatchTest, ManyProcessesOnManyThreads) {
  constexpr int kChildren = 48;
  std::vector<std::unique_ptr<WaitingChild>> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(std::make_unique<WaitingChild>());
    ASSERT_TRUE(children.back()->Running());
  }
  TqProcessWatch watch;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Thread t takes children t, t + 4, t + 8 and so on, so no two threads touch the same child.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (int i = t; i < kChildren; i += 4) {
          // No key is used twice: round 2, child 5 gives 1000 + 96 + 5 = 1101. Starting at 1000
          // also keeps them apart from keys 1 to 48 used later.
          const uint64_t key = 1000 + uint64_t(round) * kChildren + i;
          watch.Watch(key, children[i]->Pid(), children[i]->Start());
          watch.Forget(key, children[i]->Pid());
        }
      }
    });
  }
  std::vector<uint64_t> ended;
  for (int i = 0; i < 20; ++i) watch.Wait(1, ended);
  for (auto& thread : threads) thread.join();
  // No child has been released yet, so a key here would be a false end.
  EXPECT_TRUE(ended.empty());
  EXPECT_EQ(watch.Watched(), 0u);
  EXPECT_GT(watch.Lingering(), 0u);
  EXPECT_LE(watch.Lingering(), TqProcessWatch::kMaxLingering);

  for (int i = 0; i < kChildren; ++i) {
    ASSERT_TRUE(watch.Watch(i + 1, children[i]->Pid(), children[i]->Start()));
  }
  EXPECT_EQ(watch.Watched(), static_cast<size_t>(kChildren));
  for (auto& child : children) child->Release();
  const auto start = std::chrono::steady_clock::now();
  while (ended.size() < kChildren &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    watch.Wait(1000, ended);
  }
  // The children end in no fixed order, so the keys are sorted before they are compared with 1 to
  // 48.
  std::sort(ended.begin(), ended.end());
  std::vector<uint64_t> all(kChildren);
  for (int i = 0; i < kChildren; ++i) all[i] = i + 1;
  EXPECT_EQ(ended, all);
  for (int i = 0; i < kChildren; ++i) {
    EXPECT_EQ(watch.Check(i + 1, children[i]->Pid(), children[i]->Start()), TqProcessState::kGone);
  }
}

// A process forgotten while it runs keeps its pidfd for its next watch, and
// gives it up when it ends or when descriptors run out.
TEST(TqProcessWatchTest, AForgottenProcessKeepsItsPidfdUntilItEnds) {
  WaitingChild waiting;
  ASSERT_TRUE(waiting.Running());
  const uint32_t child = waiting.Pid();
  const uint64_t start = waiting.Start();
  // F_GETFD fails on a number that is not open, so this counts the open descriptors below 4096.
  auto openFds = [] {
    size_t count = 0;
    for (int fd = 0; fd < 4096; ++fd) count += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    return count;
  };
  TqProcessWatch watch;
  // Counted after the watch is made, so descriptors it opened for itself are part of the base and
  // the differences below are pidfds.
  const size_t before = openFds();
  ASSERT_TRUE(watch.Watch(1, child, start));
  EXPECT_EQ(openFds(), before + 1);
  watch.Forget(1, child);
  EXPECT_EQ(watch.Watched(), 0u);
  EXPECT_EQ(watch.Lingering(), 1u);
  // Watched again: the same pidfd, and its end is still told.
  ASSERT_TRUE(watch.Watch(2, child, start));
  EXPECT_EQ(openFds(), before + 1);
  EXPECT_EQ(watch.Lingering(), 0u);
  watch.Forget(2, child);
  // However often it is named and forgotten, it lingers once.
  for (uint64_t key = 100; key < 100 + 2 * TqProcessWatch::kMaxLingering; ++key) {
    ASSERT_TRUE(watch.Watch(key, child, start));
    watch.Forget(key, child);
    ASSERT_EQ(watch.Lingering(), 1u) << key;
  }
  EXPECT_EQ(openFds(), before + 1);
  waiting.Release();
  waiting.Reap();
  std::vector<uint64_t> ended;
  const auto begun = std::chrono::steady_clock::now();
  while (watch.Lingering() > 0 &&
         std::chrono::steady_clock::now() - begun < std::chrono::seconds(5))
    watch.Wait(100, ended);
  EXPECT_TRUE(ended.empty());  // nobody names it
  EXPECT_EQ(watch.Lingering(), 0u);
  EXPECT_EQ(openFds(), before);
  EXPECT_EQ(watch.Check(3, child, start), TqProcessState::kGone);

  // Out of descriptors, lingering pidfds go first. In a child: it changes
  // limits.
  const pid_t tester = fork();
  if (tester == 0) {
    TqProcessWatch shortOf;
    const uint32_t self = static_cast<uint32_t>(getpid());
    uint64_t selfStart = 0;
    TqLookupProcess(self, nullptr, &selfStart);
    if (!shortOf.Watch(1, self, selfStart)) _exit(1);
    shortOf.Forget(1, self);
    std::vector<int> held;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
    const uint32_t parent = static_cast<uint32_t>(getppid());
    uint64_t parentStart = 0;
    close(held.back());  // one for the lookup in /proc
    TqLookupProcess(parent, nullptr, &parentStart);
    // Takes the freed slot again, so that the next Watch finds no descriptor left.
    held.back() = open("/dev/null", O_RDONLY);
    // Can succeed only by giving up the pidfd that lingers for this process itself, hence none
    // lingering and one watched afterwards.
    if (!shortOf.Watch(2, parent, parentStart)) _exit(2);
    if (shortOf.Lingering() != 0 || shortOf.Watched() != 1) _exit(3);
    _exit(0);
  }
  ASSERT_GT(tester, 0);
  int status = -1;
  ASSERT_EQ(waitpid(tester, &status, 0), tester);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(TqCriticalSectionTest, ReentrantForTheOwner) {
  TqCriticalSection section;
  {
    TqCriticalSectionLock outer(section);
    TqCriticalSectionLock inner(section);
    // Starts as the opposite of what is expected, so the check can't pass without the thread's
    // result.
    std::atomic<bool> got{true};
    // The attempt needs another thread, since the owner would simply enter once more.
    std::thread([&] { got = section.TryEnter(); }).join();
    EXPECT_FALSE(got);
  }
  std::atomic<bool> got{false};
  std::thread([&] {
    got = section.TryEnter();
    // The lock belongs to the thread that entered it, so that thread must also leave it.
    if (got) section.Leave();
  }).join();
  EXPECT_TRUE(got);
}

TEST(TqEventTest, WaitsUntilSetOrTimeout) {
  TqEvent event(false);
  EXPECT_FALSE(event.wait(10));
  // The thread may set the event before or after the wait begins. Both orders pass, because the
  // event stays set until reset().
  std::thread setter([&] { event.set(); });
  EXPECT_TRUE(event.wait(5000));
  setter.join();
  EXPECT_TRUE(event.wait(0));  // stays set
  event.reset();
  EXPECT_FALSE(event.wait(0));
  EXPECT_TRUE(TqEvent(true).wait(0));
}

TEST(TqClockTest, SeamReachesTimeStampsAndSleep) {
  struct Stub final : ITqClock {
    time_t Time() override { return 1234; }
    int64_t Ticks() override { return ticks; }
    // Ticks are 100 ns each, 10000 to the millisecond: sleeping 15000 ms adds 150000000 ticks,
    // which is 15 s without any real waiting. Widening first keeps the product from wrapping in 32
    // bits, as it would from 429497 ms on.
    void Sleep(unsigned int ms) override { ticks += int64_t{ms} * 10000; }
    int64_t ticks = 0;
  } stub;
  ITqClock* previous = TqSetClock(&stub);
  EXPECT_EQ(TqTime(), 1234);
  const CTimeStamp start = CTimeStamp::Now();
  UXSLEEP_InTeRnAl(15000);
  EXPECT_DOUBLE_EQ((CTimeStamp::Now() - start).AsSeconds(), 15.0);
  // The stub lives on this stack frame, so the former clock must be back before the test returns.
  TqSetClock(previous);
  EXPECT_NE(TqTime(), 1234);
}

TEST(TqPathsTest, AgentRootMovesEverything) {
  const char* previous = getenv("AGENT_ROOT");
  // Copied because setenv and unsetenv may invalidate the text getenv returned. Afterwards the
  // pointer serves only to tell whether the variable was set.
  const std::string saved = previous != nullptr ? previous : "";
  setenv("AGENT_ROOT", "/srv/x", 1);
  EXPECT_EQ(TqPaths::EtcDir(), "/srv/x/etc");
  EXPECT_EQ(TqPaths::RunDir(), "/srv/x/run");
  EXPECT_EQ(TqPaths::LogDir(), "/srv/x/log");
  EXPECT_EQ(TqPaths::SettingsFile(), "/srv/x/etc/settings.ini");
  unsetenv("AGENT_ROOT");
  EXPECT_EQ(TqPaths::EtcDir(), "/etc/tqagent");
  if (previous != nullptr) setenv("AGENT_ROOT", saved.c_str(), 1);

  // Append puts exactly one slash between the parts, whether the first, the second or neither
  // brings it, and none after an empty first part, so that "x" stays relative.
  EXPECT_EQ(CUxPath::Append("/usr/lib/", "libvscleanup.so"), "/usr/lib/libvscleanup.so");
  EXPECT_EQ(CUxPath::Append("/usr/lib", "/libvscleanup.so"), "/usr/lib/libvscleanup.so");
  EXPECT_EQ(CUxPath::Append("/", "x"), "/x");
  EXPECT_EQ(CUxPath::Append("", "x"), "x");
}

}  // namespace
