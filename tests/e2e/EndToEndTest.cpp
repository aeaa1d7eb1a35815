// Job processes, the real host launched on demand, libvscleanup.so and the
// command provider, across real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "E2ESupport.h"
#include "platform/settings/TQPlatformInfo.h"
#include "vscleanup/vscleanup.h"

namespace {

// Each test gets a fresh root_, lets a job process talk to the service, ends that process and
// compares the lines the provider script wrote. The tests stop the host themselves; root_'s
// destructor kills jobs that are left.
class EndToEndTest : public ::testing::Test {
 protected:
  // Starts the job program with |arguments|; returns once it said "ready".
  pid_t StartJob(const std::vector<std::string>& arguments) {
    int out = -1;
    const pid_t child = vsctest::Spawn(vsctest::TestJob(), arguments, &out);
    // EXPECT, because ASSERT_* cannot be used in a function that returns a value; a job that does
    // not get ready fails the test but still yields its pid.
    EXPECT_EQ(vsctest::ReadLine(out, 20000), "ready\n");
    close(out);
    return child;
  }
  static int Wait(pid_t child) { return vsctest::WaitExit(child); }
  std::vector<std::string> Cleaned() const { return root_.Cleaned(); }
  bool WaitForCleaned(size_t count, int timeoutMs) {
    return root_.WaitForCleaned(count, timeoutMs);
  }

  vsctest::E2ERoot root_;
};

TEST_F(EndToEndTest, KilledJobHasItsVMsCleanedByTheMonitor) {
  const pid_t job = StartJob({"--job", "77", "--app", "4:2", "--vm", "esx-07", "web 01", "g-1",
                              "snapshot:a", "--vm", "esx-07", "db", "g-2", "domain"});
  // The host came on demand and loaded the library the client named.
  std::string library;
  TQPlatformInfo().getString("Library", "sLNVSCLEANUP", library);
  EXPECT_EQ(library, vsctest::LibraryDir() + "/libvscleanup.so");
  kill(job, SIGKILL);
  // Reaping matters: until then the killed job stays a zombie that still holds its pid.
  Wait(job);
  ASSERT_TRUE(WaitForCleaned(2, 15000)) << root_.Log();  // one walk is at most 5 s away
  EXPECT_EQ(Cleaned(), (std::vector<std::string>{"esx-07|db|g-2|77|domain",
                                                 "esx-07|web 01|g-1|77|snapshot:a"}));
  const std::string pid = std::to_string(job);
  // The script writes its lines before the service can report the result, so the summary needs a
  // wait of its own. The space after the pid keeps 123 from matching 1234.
  ASSERT_TRUE(
      root_.WaitForLog("Successfully cleaned up all [2] VMs from process " + pid + " ", 5000));
  const std::string log = root_.Log();
  const size_t registered = log.find("Register process [" + pid + "]");
  const size_t noticed = log.find("Process [" + pid + "] is not running");
  const size_t done = log.find("Successfully cleaned up all [2] VMs from process " + pid + " ");
  ASSERT_NE(registered, std::string::npos);
  ASSERT_NE(noticed, std::string::npos);
  EXPECT_LT(registered, noticed);
  EXPECT_LT(noticed, done);
  // The credentials file ends with the password line "sPassword = pw"; it must not show up in the
  // log.
  EXPECT_EQ(log.find("pw\n"), std::string::npos);
  EXPECT_TRUE(root_.StopHost());
}

TEST_F(EndToEndTest, UnregisteringWithVMsLeftCleansThemAtOnce) {
  const pid_t job =
      StartJob({"--job", "5", "--app", "4:2", "--vm", "esx-07", "n1", "g-1", "domain", "--vm",
                "esx-07", "n2", "g-2", "domain", "--unregister-process", "--exit"});
  EXPECT_EQ(Wait(job), 0);
  // No monitor walk needed: the unregister request cleans them.
  ASSERT_TRUE(WaitForCleaned(2, 4000)) << root_.Log();
  EXPECT_EQ(Cleaned().size(), 2u);
  const std::string log = root_.Log();
  EXPECT_NE(log.find("Unregister process [" + std::to_string(job) + "]"), std::string::npos);
  // A walk could fall into those 4 s; without this line in the log, it was not the monitor that
  // noticed the job's end.
  EXPECT_EQ(log.find("is not running"), std::string::npos);
  EXPECT_TRUE(root_.StopHost());
}

TEST_F(EndToEndTest, TakenBackVMsAreLeftAlone) {
  const pid_t job = StartJob({"--job", "6", "--app", "4:2", "--vm", "esx-07", "n1", "g-1", "domain",
                              "--unregister-vms", "--unregister-process", "--exit"});
  EXPECT_EQ(Wait(job), 0);
  // The service has to have handled the unregistration before the check below; an earlier look
  // could find nothing cleaned in any case.
  ASSERT_TRUE(root_.WaitForLog("Unregister process [" + std::to_string(job) + "]", 5000));
  EXPECT_TRUE(Cleaned().empty());
  EXPECT_TRUE(root_.StopHost());
}

TEST_F(EndToEndTest, ProcessVSCleanupStringCleansEveryVMItNames) {
  const std::string text = vsctest::VisibleCleanupString(8, "E2E", "esx-07", "a", "g-a", "domain") +
                           vsctest::VisibleCleanupString(8, "E2E", "esx-07", "b", "g-b", "domain");
  const pid_t job = fork();
  if (job == 0) {
    execl((vsctest::BinDir() + "/vsc_testjob").c_str(), "vsc_testjob", "--string", text.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const int status = Wait(job);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // No wait here: the cleanup has to be complete when the job process exits, unlike the cleanups
  // after a kill.
  EXPECT_EQ(Cleaned(),
            (std::vector<std::string>{"esx-07|a|g-a|8|domain", "esx-07|b|g-b|8|domain"}));
  EXPECT_TRUE(root_.StopHost());
}

TEST_F(EndToEndTest, FailedCleanupIsRetried) {
  // The script deletes this file and exits 1 without writing a line, so a line in cleaned proves a
  // second attempt.
  root_.WriteFile("fail-once", "");
  const pid_t job =
      StartJob({"--job", "9", "--app", "4:2", "--vm", "esx-07", "n", "g-9", "domain"});
  kill(job, SIGKILL);
  Wait(job);
  // The first walk fails; with a cap of 0 hours the next walk tries again.
  ASSERT_TRUE(WaitForCleaned(1, 25000)) << root_.Log();
  const std::string log = root_.Log();
  EXPECT_NE(log.find("Failed to cleanup VM [n] [g-9] [domain]"), std::string::npos);
  EXPECT_NE(log.find("to [0] minutes [0.00] hours"), std::string::npos);
  EXPECT_TRUE(root_.WaitForLog(
      "Successfully cleaned up all [1] VMs from process " + std::to_string(job) + " ", 5000));
  EXPECT_TRUE(root_.StopHost());
}

// The job first asks for a cleanup that outlasts the client's limit of 1 s, then registers, takes
// its VM back and unregisters, and must still exit with 0. The test builds its own root because
// the fixture's has no such limit.
TEST(EndToEndTimeOutTest, AClientWhoseAnswerTimedOutGoesOnOnANewSession) {
  // Answers may take 1 s; the provider gives up on a hanging cleanup after 3.
  vsctest::E2ERoot root(
      "[VirtualServer]\nnMaxExponentialBackOffDelayHrs = 0\n[Network]\nnReceiveTimeoutSecs = 1\n");
  int out = -1;
  const pid_t job = vsctest::Spawn(
      vsctest::TestJob(),
      {"--cleanup",
       vsctest::VisibleCleanupString(8, "E2E", "esx-07", "slow", "g-s", "snapshot:hang"), "--job",
       "8", "--app", "4:2", "--vm", "esx-07", "n", "g-8", "domain", "--unregister-vms",
       "--unregister-process", "--exit"},
      &out);
  // The time-out ended the first session; the requests after it go on.
  EXPECT_EQ(vsctest::ReadLine(out, 20000), "ready\n");
  close(out);
  const int status = vsctest::WaitExit(job);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(root.WaitForLog("Unregister process [" + std::to_string(job) + "]", 5000))
      << root.Log();
  // The hanging cleanup leaves no line either, as the script is stopped in its sleep, before the
  // echo.
  EXPECT_TRUE(root.Cleaned().empty());  // the VM was taken back
  // The host that was slow kept the registration: not made twice.
  const std::string log = root.Log();
  const std::string registered = "Register process [" + std::to_string(job) + "]";
  // Both searches find the same place when the line is there once. The capital R keeps the
  // "Unregister process" line from counting.
  EXPECT_EQ(log.find(registered), log.rfind(registered));
  EXPECT_TRUE(root.StopHost());
}

}  // namespace
