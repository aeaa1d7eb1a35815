/*
 * Checks how log records reach the systemd journal, using a fake sender in place of libsystemd.
 * SetLoader installs a loader that returns the sender, Configure writes the [Log] settings and has
 * EvLogFile read them again, and EvDebug then logs to the journal, the log file or standard error.
 * The fake keeps each record's fields for the tests to compare. The loader, the environment and
 * the log configuration belong to the whole process, so TearDown puts them back.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "LogTestSupport.h"
#include "TestSupport.h"
#include "platform/log/EvDebug.h"
#include "platform/log/EvJournalLog.h"
#include "platform/log/EvLogScope.h"

namespace {

using Fields = std::vector<std::string>;

// A journal that keeps what it is sent: no journald runs where the tests do.
std::mutex g_mutex;
// Guarded by g_mutex, as is g_result where the fake reads it.
std::vector<Fields> g_sent;
// What the fake sender answers: 0 for a record taken, a negative errno for one refused.
int g_result = 0;

// Copies each field by its length, since the caller's memory need not outlive the call. A refused
// record is kept in g_sent as well.
int FakeSend(const struct iovec* fields, int count) {
  Fields record;
  for (int k = 0; k < count; ++k) {
    record.emplace_back(static_cast<const char*>(fields[k].iov_base), fields[k].iov_len);
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sent.push_back(record);
  return g_result;
}

EvJournalSender FakeLoader(std::string*) { return FakeSend; }

// A null sender means the library could not be loaded. The text set here must turn up word for
// word in the message on standard error.
EvJournalSender MissingLoader(std::string* error) {
  *error = "libsystemd.so.0: cannot open shared object file";
  return nullptr;
}

class JournalLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EvJournalLog::SetLoader(FakeLoader);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sent.clear();
    g_result = 0;
  }
  // The reconfiguration comes last, so that it no longer sees the variables removed just before
  // it.
  void TearDown() override {
    EvJournalLog::SetLoader(nullptr);
    unsetenv("JOURNAL_STREAM");
    unsetenv("AGENT_ROOT");
    EvLogFile::Reconfigure();
  }
  // The argument continues the [Log] section and must bring its own line ends. Level 2 lets
  // verbose records through, which the first test relies on.
  void Configure(const std::string& logSection) {
    root_.WriteFile("etc/settings.ini", "[Log]\nnLevel = 2\n" + logSection);
    EvLogFile::Reconfigure();
  }
  static std::vector<Fields> Sent() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_sent;
  }
  // JOURNAL_STREAM as systemd sets it for a service whose standard error
  // is the journal's stream: our standard error's device and inode.
  static void PretendStderrIsTheJournal(long inodeOffset = 0) {
    // The value has the form device:inode. An offset of 1 names another inode on the same device,
    // so the stream no longer matches.
    struct stat info {};
    ASSERT_EQ(fstat(STDERR_FILENO, &info), 0);
    const std::string value = std::to_string(info.st_dev) + ":" +
                              std::to_string(static_cast<long>(info.st_ino) + inodeOffset);
    setenv("JOURNAL_STREAM", value.c_str(), 1);
  }
  std::string FileLog() const { return root_.ReadFile("log/agent.log"); }

  vsctest::ScopedAgentRoot root_;
};

TEST_F(JournalLogTest, RecordsBecomeFieldsWithTheirPriority) {
  Configure("sDestination = journal\n");
  EvDebug log;
  log.Error("bool VSCleanupClient::Connect()", "Failed to attach to ODS service");
  log.DebugLvl("void F()", kEvLevelNotice, 42, "Process [%d] could not be found", 7);
  {
    // The VM's id is added only while this object lives, so the records logged after the block
    // carry no VM_GUID.
    EvLogScope vm("6695eb01-f6a4-8304-79aa-97f2502e193f");
    log.DebugJob("bool G()", -9, "Cleaning up VM [%s]", "web\n01");
  }
  log.DebugLvl("void H()", kEvLevelVerbose, "Received Msg [%s]", "x");
  log.debug("plain");

  // Fields are compared in order. JOB_ID appears only when a job was given, negative ones
  // included, and the line break in "web\n01" arrives as a backslash and an n.
  const std::vector<Fields> expected = {
      {"MESSAGE=Failed to attach to ODS service", "PRIORITY=3",
       "CODE_FUNC=bool VSCleanupClient::Connect()", "SYSLOG_IDENTIFIER=platform_tests"},
      {"MESSAGE=Process [7] could not be found", "PRIORITY=5", "CODE_FUNC=void F()", "JOB_ID=42",
       "SYSLOG_IDENTIFIER=platform_tests"},
      {"MESSAGE=Cleaning up VM [web\\n01]", "PRIORITY=7", "CODE_FUNC=bool G()", "JOB_ID=-9",
       "VM_GUID=6695eb01-f6a4-8304-79aa-97f2502e193f", "SYSLOG_IDENTIFIER=platform_tests"},
      {"MESSAGE=Received Msg [x]", "PRIORITY=7", "CODE_FUNC=void H()",
       "SYSLOG_IDENTIFIER=platform_tests"},
      {"MESSAGE=plain", "PRIORITY=7", "SYSLOG_IDENTIFIER=platform_tests"},
  };
  EXPECT_EQ(Sent(), expected);
  // A record that went to the journal is not written to the file a second time.
  EXPECT_EQ(FileLog(), "");
}

TEST_F(JournalLogTest, TheJournalIsChosenWhenStandardErrorIsItsStream) {
  enum Stream { kNone, kOurStderr, kAnotherInode, kMalformed };
  struct Case {
    const char* what;
    const char* settings;
    Stream stream;
    bool toJournal;
  };
  // A matching stream selects the journal when nothing or stderr is configured, but a configured
  // file wins over it. A configured journal needs no stream.
  const Case cases[] = {
      {"stream matches, nothing configured", "", kOurStderr, true},
      {"stream matches, stderr configured", "sDestination = stderr\n", kOurStderr, true},
      {"stream matches, file configured", "sDestination = file\n", kOurStderr, false},
      {"stream of another file", "", kAnotherInode, false},
      {"malformed stream", "", kMalformed, false},
      {"no stream", "", kNone, false},
      {"no stream, journal configured", "sDestination = journal\n", kNone, true},
  };
  int number = 0;
  for (const Case& c : cases) {
    // Neither the kept records nor the log file are emptied between cases, so each case logs a
    // text of its own.
    const std::string text = "case " + std::to_string(++number);
    unsetenv("JOURNAL_STREAM");
    if (c.stream == kOurStderr) PretendStderrIsTheJournal();
    if (c.stream == kAnotherInode) PretendStderrIsTheJournal(1);
    if (c.stream == kMalformed) setenv("JOURNAL_STREAM", "8:x", 1);
    Configure(c.settings);
    EvDebug().error("%s", text.c_str());
    const auto sent = Sent();
    const bool inJournal = !sent.empty() && sent.back()[0] == "MESSAGE=" + text;
    EXPECT_EQ(inJournal, c.toJournal) << c.what;
    EXPECT_EQ(FileLog().find(text) != std::string::npos, !c.toJournal) << c.what;
  }
}

TEST_F(JournalLogTest, WithoutLibsystemdTheFileIsUsedAndStandardErrorSaysSo) {
  EvJournalLog::SetLoader(MissingLoader);
  vsctest::ScopedStderr err(vsctest::ScopedStderr::kFile);
  Configure("sDestination = journal\n");
  EvDebug().error("still written");
  EXPECT_NE(FileLog().find(" ERROR still written"), std::string::npos);
  // The whole output is compared, so the complaint must appear exactly once and nothing beside it.
  EXPECT_EQ(err.Text(),
            "platform_tests: cannot log to the journal (libsystemd.so.0: cannot open shared object "
            "file); logging to " +
                root_.Path() + "/log/agent.log\n");
  EvLogFile::Reconfigure();  // the descriptors change back before |err| ends
}

TEST_F(JournalLogTest, ARecordTheJournalRefusesGoesToStandardError) {
  g_result = -ENOENT;  // journald is not running
  vsctest::ScopedStderr err(vsctest::ScopedStderr::kFile);
  Configure("sDestination = journal\n");
  EvDebug().DebugJob("void F()", 5, "lost? %s", "no\n");
  const std::string text = err.Text();
  // The line break in the argument is escaped, and the real one after it ends the record.
  EXPECT_NE(text.find(" DEBUG job=5 void F(): lost? no\\n\n"), std::string::npos) << text;
  EvLogFile::Reconfigure();
}

TEST_F(JournalLogTest, LibsystemdProvidesTheSender) {
  // Null puts the real loader back, so this test needs libsystemd on the machine.
  EvJournalLog::SetLoader(nullptr);
  std::string error;
  EXPECT_NE(EvJournalLog::LoadSender(&error), nullptr) << error;
}

TEST_F(JournalLogTest, ScopesNestAndBelongToTheirThread) {
  EXPECT_EQ(EvLogScope::CurrentVm(), nullptr);
  {
    EvLogScope outer("a");
    {
      EvLogScope inner("b");
      EXPECT_EQ(*EvLogScope::CurrentVm(), "b");
      // The thread is started while both scopes are open and must see neither of them.
      std::thread([] { EXPECT_EQ(EvLogScope::CurrentVm(), nullptr); }).join();
    }
    // Ending the inner scope brings the outer one back rather than clearing the value.
    EXPECT_EQ(*EvLogScope::CurrentVm(), "a");
  }
  EXPECT_EQ(EvLogScope::CurrentVm(), nullptr);
}

}  // namespace
