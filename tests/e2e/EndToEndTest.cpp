// Job processes, the real host launched on demand, libvscleanup.so and the
// command provider, across real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "HostTestSupport.h"
#include "platform/TQPlatformInfo.h"
#include "vscleanup/vscleanup.h"

namespace {

class EndToEndTest : public ::testing::Test {
 protected:
  EndToEndTest() : root_("[VirtualServer]\nnMaxExponentialBackOffDelayHrs = 0\n") {
    // Log level 1: the service's road must be visible. The library setting
    // stays empty: the first client writes it.
    root_.WriteFile("cleanup.sh",
                    "#!/bin/sh\n"
                    "if [ -f \"$AGENT_ROOT/fail-once\" ]; then rm \"$AGENT_ROOT/fail-once\"; exit 1; fi\n"
                    "echo \"$1|$2|$3|$4|$5\" >> \"$AGENT_ROOT/cleaned\"\n",
                    0755);
    root_.WriteFile("etc/applications.ini",
                    "[E2E]\nnAppIdPart1 = 4\nnAppIdPart2 = 2\nsInstanceType = command\n"
                    "sCredentialsFile = e2e\nopt.command = " + root_.Path() + "/cleanup.sh\n");
    root_.WriteFile("etc/credentials/e2e", "[esx-07]\nsUser = ops\nsPassword = pw\n", 0600);
    std::string settings = root_.ReadFile("etc/settings.ini");
    const size_t level = settings.find("nLevel = 2");
    settings.replace(level, 10, "nLevel = 1");
    root_.WriteFile("etc/settings.ini", settings, 0600);
  }

  // Starts the job program with |arguments|; returns once it said "ready".
  pid_t StartJob(const std::vector<std::string>& arguments) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    const pid_t child = fork();
    if (child == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      std::vector<char*> argv;
      std::string program = vsctest::BinDir() + "/vsc_testjob";
      argv.push_back(&program[0]);
      std::vector<std::string> copy = arguments;
      for (std::string& arg : copy) argv.push_back(&arg[0]);
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    char buffer[16] = {};
    EXPECT_GT(read(out[0], buffer, sizeof buffer - 1), 0);
    close(out[0]);
    EXPECT_EQ(std::string(buffer), "ready\n");
    return child;
  }
  static int Wait(pid_t child) {
    int status = -1;
    waitpid(child, &status, 0);
    return status;
  }
  std::vector<std::string> Cleaned() const {
    std::istringstream in(root_.ReadFile("cleaned"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  bool WaitForCleaned(size_t count, int timeoutMs) {
    return vsctest::WaitFor([&] { return Cleaned().size() >= count; }, timeoutMs);
  }

  vsctest::HostRoot root_;
};

TEST_F(EndToEndTest, KilledJobHasItsVMsCleanedByTheMonitor) {
  const pid_t job = StartJob({"--job", "77", "--app", "4:2", "--vm", "esx-07", "web 01", "g-1",
                              "snapshot:a", "--vm", "esx-07", "db", "g-2", "domain"});
  // The host came on demand and loaded the library the client named.
  std::string library;
  TQPlatformInfo().getString("Library", "sLNVSCLEANUP", library);
  EXPECT_EQ(library, vsctest::LibraryDir() + "/libvscleanup.so");
  kill(job, SIGKILL);
  Wait(job);
  ASSERT_TRUE(WaitForCleaned(2, 15000)) << root_.Log();  // one walk is at most 5 s away
  EXPECT_EQ(Cleaned(), (std::vector<std::string>{"esx-07|db|g-2|77|domain",
                                                 "esx-07|web 01|g-1|77|snapshot:a"}));
  const std::string pid = std::to_string(job);
  ASSERT_TRUE(root_.WaitForLog("Successfully cleaned up all [2] VMs from process " + pid + " ",
                               5000));
  const std::string log = root_.Log();
  const size_t registered = log.find("Register process [" + pid + "]");
  const size_t noticed = log.find("Process [" + pid + "] is not running");
  const size_t done = log.find("Successfully cleaned up all [2] VMs from process " + pid + " ");
  ASSERT_NE(registered, std::string::npos);
  ASSERT_NE(noticed, std::string::npos);
  EXPECT_LT(registered, noticed);
  EXPECT_LT(noticed, done);
  EXPECT_EQ(log.find("pw\n"), std::string::npos);
  EXPECT_TRUE(root_.StopHost());
}

TEST_F(EndToEndTest, UnregisteringWithVMsLeftCleansThemAtOnce) {
  const pid_t job = StartJob({"--job", "5", "--app", "4:2", "--vm", "esx-07", "n1", "g-1", "domain",
                              "--vm", "esx-07", "n2", "g-2", "domain", "--unregister-process",
                              "--exit"});
  EXPECT_EQ(Wait(job), 0);
  // No monitor walk needed: the unregister request cleans them.
  ASSERT_TRUE(WaitForCleaned(2, 4000)) << root_.Log();
  EXPECT_EQ(Cleaned().size(), 2u);
  const std::string log = root_.Log();
  EXPECT_NE(log.find("Unregister process [" + std::to_string(job) + "]"), std::string::npos);
  EXPECT_EQ(log.find("is not running"), std::string::npos);
  EXPECT_TRUE(root_.StopHost());
}

TEST_F(EndToEndTest, TakenBackVMsAreLeftAlone) {
  const pid_t job = StartJob({"--job", "6", "--app", "4:2", "--vm", "esx-07", "n1", "g-1", "domain",
                              "--unregister-vms", "--unregister-process", "--exit"});
  EXPECT_EQ(Wait(job), 0);
  ASSERT_TRUE(root_.WaitForLog("Unregister process [" + std::to_string(job) + "]", 5000));
  EXPECT_TRUE(Cleaned().empty());
  EXPECT_TRUE(root_.StopHost());
}

TEST_F(EndToEndTest, ProcessVSCleanupStringCleansEveryVMItNames) {
  std::string text = vscleanup::GenerateVSCleanupString(8, "E2E", "esx-07", "a", "g-a", "domain");
  text.pop_back();
  text += vscleanup::GenerateVSCleanupString(8, "E2E", "esx-07", "b", "g-b", "domain");
  const pid_t job = fork();
  if (job == 0) {
    execl((vsctest::BinDir() + "/vsc_testjob").c_str(), "vsc_testjob", "--string", text.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const int status = Wait(job);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Cleaned(), (std::vector<std::string>{"esx-07|a|g-a|8|domain", "esx-07|b|g-b|8|domain"}));
  EXPECT_TRUE(root_.StopHost());
}

TEST_F(EndToEndTest, FailedCleanupIsRetried) {
  root_.WriteFile("fail-once", "");
  const pid_t job = StartJob({"--job", "9", "--app", "4:2", "--vm", "esx-07", "n", "g-9", "domain"});
  kill(job, SIGKILL);
  Wait(job);
  // The first walk fails; with a cap of 0 hours the next walk tries again.
  ASSERT_TRUE(WaitForCleaned(1, 25000)) << root_.Log();
  const std::string log = root_.Log();
  EXPECT_NE(log.find("Failed to cleanup VM [n] [g-9] [domain]"), std::string::npos);
  EXPECT_NE(log.find("to [0] minutes [0.00] hours"), std::string::npos);
  EXPECT_TRUE(root_.WaitForLog("Successfully cleaned up all [1] VMs from process " +
                                   std::to_string(job) + " ",
                               5000));
  EXPECT_TRUE(root_.StopHost());
}

}  // namespace
