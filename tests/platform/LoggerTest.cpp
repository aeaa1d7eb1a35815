/*
 * Drives the real logger through its settings file and judges it by the lines it leaves on disk.
 * The logger's settings and open file belong to the whole process, so a test writes a [Log]
 * section, has the logger reconfigure itself, logs through EvDebug and then reads back agent.log
 * and its rotated or renamed neighbours. Tests that need a resource limit, another program name or
 * a second writing process fork a child. A child reports through its exit status and leaves with
 * _exit, so that it never goes on into the parent's remaining tests.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "LogTestSupport.h"
#include "TestSupport.h"
#include "platform/log/EvDebug.h"
#include "platform/log/EvLogTap.h"

// LongProgramNamesGiveWholeLines copies this list to start a program with one variable added.
extern char** environ;

namespace {

// GoogleTest builds a new fixture for each test, so no test finds log lines of an earlier one
// under root_.
class LoggerTest : public ::testing::Test {
 protected:
  // Can be called again within a test: the log file stays, so later lines are added after those
  // already written.
  void Configure(const std::string& logSection) {
    root_.WriteFile("etc/settings.ini", "[Log]\n" + logSection);
    EvLogFile::Reconfigure();
  }
  // Runs before root_ is destroyed. The variable must be gone before Reconfigure, or the logger
  // would be set up once more for a root that is about to disappear.
  void TearDown() override {
    EvLogFile::SetDetached(false);
    unsetenv("AGENT_ROOT");
    EvLogFile::Reconfigure();
  }
  // A file that does not exist gives an empty vector, not a failure, so callers can probe names
  // that rotation may never have created. A last line without a newline still counts as a line.
  std::vector<std::string> ReadLines(const std::string& name) const {
    std::ifstream in(root_.Path() + "/log/" + name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  vsctest::ScopedAgentRoot root_;
};

TEST_F(LoggerTest, LevelsDecideWhatIsWritten) {
  Configure("nLevel = 0\n");
  EvDebug log;
  log.debug("hidden %d", 1);
  log.error("shown %d", 2);
  // Level -1 passes the threshold of 0 and is written as NOTE with its job number, while level 2
  // below is dropped. With the error that makes two lines.
  log.DebugLvl("void F()", -1, 42, "Process [%d] could not be found", 7);
  log.DebugLvl("void F()", 2, "Received Msg [%s]", "x");
  EXPECT_TRUE(EvEvent::Logs(kEvLevelError));
  EXPECT_FALSE(EvEvent::Logs(kEvLevelDebug));
  {
    EvLogTap tap;  // a tap wants the errors of its thread
    EXPECT_FALSE(EvEvent::Logs(kEvLevelDebug));
  }
  auto lines = ReadLines("agent.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" ERROR shown 2"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" NOTE  job=42 void F(): Process [7] could not be found"),
            std::string::npos)
      << lines[1];

  // The two lines from level 0 are still in agent.log, so the new ones are found at indexes 2 and
  // 3.
  Configure("nLevel = 2\n");
  EXPECT_TRUE(EvEvent::Logs(kEvLevelVerbose));
  log.DebugJob("void VSCleanupService::RegisterProcess(CTqNetwork*, RKMessageBase*)", -9,
               "Register process [%u]", 123u);
  log.Debug("bool X()", "plain");
  lines = ReadLines("agent.log");
  ASSERT_EQ(lines.size(), 4u);
  // The first number in the brackets is the process id, compared with getpid() below.
  const std::regex head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S+\[(\d+):(\d+)\] DEBUG )");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(lines[2], match, head)) << lines[2];
  EXPECT_EQ(match[1].str(), std::to_string(getpid()));
  EXPECT_NE(lines[2].find("DEBUG job=-9 void VSCleanupService::RegisterProcess(CTqNetwork*, "
                          "RKMessageBase*): Register process [123]"),
            std::string::npos);
  EXPECT_NE(lines[3].find("DEBUG bool X(): plain"), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentThreadsAndProcessesNeverInterleaveOrLoseLines) {
  // Small files and many kept, so rotation happens often and drops nothing.
  Configure("nLevel = 1\nnMaxBytes = 65536\nnKeepFiles = 400\n");
  // Seven writers with 1500 lines each make 10500 lines of more than 100 bytes, over 1 MB in all.
  // That fills many files of 64 KiB but stays far below the 400 kept.
  constexpr int kThreads = 4;
  constexpr int kProcesses = 3;
  constexpr int kLines = 1500;
  auto writer = [](const std::string& who) {
    EvDebug log;
    for (int i = 0; i < kLines; ++i) {
      log.debug("writer %s line %d %s end", who.c_str(), i, std::string(60, 'x').c_str());
    }
  };
  std::vector<pid_t> children;
  // The children are forked before any thread starts: a fork copies only the calling thread, and a
  // lock held by another one would stay locked in the child for good.
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    if (child == 0) {
      // Makes the child open the log for itself instead of sharing the descriptor inherited from
      // the parent.
      EvLogFile::Reconfigure();
      writer("p" + std::to_string(p));
      _exit(0);
    }
    children.push_back(child);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(writer, "t" + std::to_string(t));
  for (auto& thread : threads) thread.join();
  for (pid_t child : children) waitpid(child, nullptr, 0);

  size_t total = 0;
  // The match covers the whole line, so a line mixed with another fails here; a lost line shows
  // only in the total.
  const std::regex line(R"(^.* DEBUG writer [pt]\d line \d+ x{60} end$)");
  std::vector<std::string> names = {"agent.log"};
  for (int k = 1; k <= 400; ++k) names.push_back("agent.log." + std::to_string(k));
  for (const std::string& name : names) {
    for (const std::string& text : ReadLines(name)) {
      ++total;
      ASSERT_TRUE(std::regex_match(text, line)) << name << ": " << text;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>((kThreads + kProcesses) * kLines));
  EXPECT_FALSE(ReadLines("agent.log.1").empty());  // it did rotate
}

TEST_F(LoggerTest, ALineThatFindsNoMemoryIsLostAndTheCallerGoesOn) {
  if (vsctest::kAddressSanitizer || vsctest::kThreadSanitizer)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
  // Error paths log, memory running out among them: logging must not throw
  // from a catch block (which ends a thread, and the process with it).
  Configure("nLevel = 0\n");
  // Built before the fork, so the child's measured size already contains it and only the logger's
  // own copy has to find new memory.
  const std::string big(64u << 20, 'm');
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long sizeKiB = 0;
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      // Skips the 7 characters of the label; atol passes over the blanks and stops at the unit.
      if (line.compare(0, 7, "VmSize:") == 0) sizeKiB = std::atol(line.c_str() + 7);
    }
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    // Leaves 16 MiB above the present size: enough for ordinary work, too little for a 64 MiB
    // message.
    limit.rlim_cur = static_cast<rlim_t>(sizeKiB + 16 * 1024) * 1024;
    if (sizeKiB == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    EvDebug().Error("void F()", "%s", big.c_str());  // needs 64 MiB more: lost
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // An exception that escaped the logger would end the child by abort, which shows here as a
  // signal and not as an exit status.
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LoggerTest, ValuesCannotForgeLines) {
  Configure("nLevel = 1\n");
  EvDebug log;
  log.DebugJob("void F()", 7, "Register VM [%s/%s] [%s]",
               "web\n2026-01-01 00:00:00.000 ods-host[1:1] ERROR fake line", "g\r1",
               "snap\x1b[2K\t\\");
  // The first value holds an overlong form and a surrogate, both invalid UTF-8, and is escaped
  // byte by byte. The second is a valid two-byte character and stays as it is.
  log.Debug("void G()\nforged", "name [%s] [%s]", "\xc0\xaf\xed\xa0\x80", "caf\xc3\xa9");
  // asctime() ends in a newline: the record still stays one line.
  log.DebugJob("void M()", 7, "Process [%s] is not running, last cleanup attempted at [ %s ]",
               "1234", "Mon Jan  1 00:00:00 2024\n");
  const auto lines = ReadLines("agent.log");
  ASSERT_EQ(lines.size(), 3u);
  // Only the ends of the lines are listed, since time, process and thread differ in each run. A
  // backslash in a value is doubled, so it cannot be taken for the start of an escape.
  const std::string expected[] = {
      " DEBUG job=7 void F(): Register VM [web\\n2026-01-01 00:00:00.000 ods-host[1:1] ERROR fake "
      "line/g\\r1] [snap\\x1b[2K\\t\\\\]",
      " DEBUG void G()\\nforged: name [\\xc0\\xaf\\xed\\xa0\\x80] [caf\xc3\xa9]",
      " DEBUG job=7 void M(): Process [1234] is not running, last cleanup attempted at [ Mon Jan  "
      "1 00:00:00 2024\\n ]",
  };
  for (size_t k = 0; k < lines.size(); ++k) {
    // Without this check a shorter line would make the unsigned subtraction below wrap around and
    // substr throw.
    ASSERT_GE(lines[k].size(), expected[k].size());
    EXPECT_EQ(lines[k].substr(lines[k].size() - expected[k].size()), expected[k]);
  }
}

TEST_F(LoggerTest, LongProgramNamesGiveWholeLines) {
  // The name comes from argv[0] when the process starts, so the line is
  // made by a copy of this test program started under a long name; the copy
  // writes it to the file that VSC_LONG_NAME_LINE names.
  if (const char* out = std::getenv("VSC_LONG_NAME_LINE")) {
    const std::string message = "the message";
    EvRecord record;
    record.level = kEvLevelError;
    record.function = "void F()";
    record.message = &message;
    // The temporary stream closes at the end of this statement, so the line is in the file before
    // _exit, which flushes nothing.
    std::ofstream(out) << EvLogFile::FormatLine(record);
    std::fflush(nullptr);
    vsctest::RemoveTree(root_.Path());  // the copy's own root: _exit skips the fixture's end
    _exit(0);
  }
  // 400 bytes; the 64th is a newline, whose escape must not be cut in half.
  std::string name = std::string(63, 'n') + "\n" + std::string(336, 'm');
  const std::string path = root_.Path() + "/line";
  // envp holds bare pointers, so this string has to live until execve has run.
  std::string variable = "VSC_LONG_NAME_LINE=" + path;
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
  envp.push_back(&variable[0]);
  envp.push_back(nullptr);
  // The copy runs this same test alone and, finding the variable set, takes the branch at the top.
  std::string filter = "--gtest_filter=LoggerTest.LongProgramNamesGiveWholeLines";
  char* argv[] = {&name[0], &filter[0], nullptr};
  const pid_t child = fork();
  if (child == 0) {
    // The path names the running binary whatever argv[0] says, which leaves argv[0] free for the
    // long name.
    execve("/proc/self/exe", argv, envp.data());
    _exit(127);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(path);
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // After 63 times n comes the newline as a two-character escape and then the bracket at once: the
  // 336 m are cut off, and the rest of the line is complete.
  const std::regex whole(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} n{63}\\n\[\d+:\d+\] )"
                         R"(ERROR void F\(\): the message\n$)");
  EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

TEST_F(LoggerTest, StandardErrorThatNobodyReadsFallsBackToTheFile) {
  using vsctest::ScopedStderr;
  struct Case {
    const char* what;
    ScopedStderr::Kind kind;
    bool detached;
    bool toFile;
  };
  const Case cases[] = {
      {"a file", ScopedStderr::kFile, false, false},
      {"/dev/null", ScopedStderr::kDevNull, false, true},
      {"closed", ScopedStderr::kClosed, false, true},
      {"a detached host", ScopedStderr::kFile, true, true},
  };
  int number = 0;
  for (const Case& c : cases) {
    const std::string text = "case " + std::to_string(++number);
    EvLogFile::SetDetached(c.detached);
    // Standard error is replaced before Configure, so the logger meets the new one when it sets
    // itself up.
    ScopedStderr err(c.kind);
    Configure("sDestination = stderr\n");
    EvDebug().error("%s", text.c_str());
    const auto lines = ReadLines("agent.log");
    // agent.log grows from case to case. The number in the text and the look at the last line
    // alone keep an earlier case from being counted for this one.
    const bool inFile = !lines.empty() && lines.back().find(" ERROR " + text) != std::string::npos;
    EXPECT_EQ(inFile, c.toFile) << c.what;
    if (c.kind == ScopedStderr::kFile) {
      // The record must be in exactly one place: a plain file on descriptor 2 receives it, but
      // under a detached host the same file stays without it.
      EXPECT_EQ(err.Text().find(" ERROR " + text) != std::string::npos, !c.toFile) << c.what;
    }
    // Before standard error comes back: a log that holds descriptor 2 lets go of it.
    Configure("sDestination = file\n");
  }
}

// A keep count far beyond what is useful must not make every rotation
// walk billions of names under the lock, stalling all logging processes.
TEST_F(LoggerTest, AnOversizedKeepCountDoesNotStallRotation) {
  // One line with its 100 x is already over nMaxBytes, so three lines are enough to make the
  // logger rotate.
  Configure("nMaxBytes = 100\nnKeepFiles = 4000000000\n");
  // Logging in a child lets the test kill a stalled rotation instead of hanging with it.
  const pid_t child = fork();
  if (child == 0) {
    EvLogFile::Reconfigure();
    for (int i = 0; i < 3; ++i) EvDebug().error("line %d %s", i, std::string(100, 'x').c_str());
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  // Polls 200 times at 50 ms, about 10 s. The loop also ends once waitpid has collected the child
  // and filled status.
  for (int k = 0; k < 200 && waitpid(child, &status, WNOHANG) == 0; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // For a child already collected waitpid gives -1, not 0, so this branch is taken only while it
  // still runs.
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "three lines took more than 10 s to log";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  size_t total = 0;
  for (const char* name : {"agent.log", "agent.log.1", "agent.log.2", "agent.log.3"}) {
    total += ReadLines(name).size();
  }
  EXPECT_EQ(total, 3u);
}

// A full disk may take part of a line: the record goes to standard error,
// and once there is room again the next record starts a line of its own
// instead of continuing the fragment.
TEST_F(LoggerTest, ALineCutShortByAFullDiskIsEndedBeforeTheNext) {
  Configure("nLevel = 0\n");
  const pid_t child = fork();
  if (child == 0) {
    // The file size limit cuts a write short as a full disk does.
    signal(SIGXFSZ, SIG_IGN);
    // Records that do not fit in the file go to standard error, which is kept out of the test
    // output here.
    vsctest::ScopedStderr quiet(vsctest::ScopedStderr::kDevNull);
    EvLogFile::Reconfigure();
    EvDebug log;
    log.error("first");
    struct stat info {};
    rlimit limit{};
    if (stat((root_.Path() + "/log/agent.log").c_str(), &info) != 0 ||
        getrlimit(RLIMIT_FSIZE, &limit) != 0) {
      _exit(2);
    }
    rlimit full = limit;
    // Room for 20 more bytes: the second record leaves a 20-byte fragment, and the third finds no
    // room at all. Only the soft limit is lowered, so it can be raised again below.
    full.rlim_cur = static_cast<rlim_t>(info.st_size) + 20;
    if (setrlimit(RLIMIT_FSIZE, &full) != 0) _exit(3);
    log.error("second, cut short");
    log.error("third, not written either");
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
    log.error("fourth");
    log.error("fifth");
    _exit(0);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto lines = ReadLines("agent.log");
  // The four lines are first, the fragment, fourth and fifth; the third record left nothing in the
  // file.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(" ERROR first"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].size(), 20u) << lines[1];  // the fragment, on its own
  const std::regex head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S+\[\d+:\d+\] ERROR )");
  EXPECT_TRUE(std::regex_search(lines[2], head)) << lines[2];
  EXPECT_NE(lines[2].find(" ERROR fourth"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(" ERROR fifth"), std::string::npos) << lines[3];
}

// The descriptor that opendir itself uses is counted too. It is there in every call, so
// differences between two counts are still right.
size_t OpenDescriptors() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

TEST_F(LoggerTest, ReconfigureReopensTheFileAndRereadsTheLevel) {
  Configure("nLevel = 0\n");
  EvDebug log;
  log.error("before");
  log.debug("hidden");
  // As logrotate does: move the file away, then tell the process.
  const std::string dir = root_.Path() + "/log/";
  // An open descriptor follows a renamed file, so without the Reconfigure below the next line
  // would land in agent.log.moved.
  ASSERT_EQ(std::rename((dir + "agent.log").c_str(), (dir + "agent.log.moved").c_str()), 0);
  root_.WriteFile("etc/settings.ini", "[Log]\nnLevel = 1\n");
  EvLogFile::Reconfigure();
  log.debug("after");
  auto lines = ReadLines("agent.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" DEBUG after"), std::string::npos);
  lines = ReadLines("agent.log.moved");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" ERROR before"), std::string::npos);

  // Replaced logs give their descriptors back.
  const size_t open = OpenDescriptors();
  for (int k = 0; k < 100; ++k) {
    EvLogFile::Reconfigure();
    log.debug("again %d", k);
  }
  EXPECT_LE(OpenDescriptors(), open);
  // The line "after" and the 100 of the loop: reopening adds to the file and does not empty it.
  EXPECT_EQ(ReadLines("agent.log").size(), 101u);
}

TEST_F(LoggerTest, ReconfigureWhileThreadsLogLosesNothing) {
  Configure("nLevel = 1\n");
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  constexpr int kRotations = 40;
  std::atomic<bool> writing{true};
  std::thread rotator([&] {
    const std::string dir = root_.Path() + "/log/";
    for (int k = 0; k < kRotations && writing.load(); ++k) {
      // Each round uses a new name, so no rename overwrites lines saved earlier. Lines logged
      // between the rename and Reconfigure may still reach the renamed file, which is why the
      // count below covers all these names.
      std::rename((dir + "agent.log").c_str(), (dir + "agent.log.r" + std::to_string(k)).c_str());
      EvLogFile::Reconfigure();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      EvDebug log;
      for (int i = 0; i < kLines; ++i) log.debug("writer %d line %d end", t, i);
    });
  }
  for (auto& writer : writers) writer.join();
  // Set only after the writers have ended, so files are moved during the whole run. The rotator is
  // joined before reading, since a rename in between could hide lines or count them twice.
  writing = false;
  rotator.join();

  std::vector<std::string> names = {"agent.log"};
  // The rotator may stop before 40 rounds; names it never used read as empty. All 4 x 2000 = 8000
  // lines must be found.
  for (int k = 0; k < kRotations; ++k) names.push_back("agent.log.r" + std::to_string(k));
  const std::regex line(R"(^.* DEBUG writer \d line \d+ end$)");
  size_t total = 0;
  for (const std::string& name : names) {
    for (const std::string& text : ReadLines(name)) {
      ++total;
      ASSERT_TRUE(std::regex_match(text, line)) << name << ": " << text;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
