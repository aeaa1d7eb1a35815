// Tracking that survives the host: the registry kept in the journal across
// a host killed or stopped, and clients that ride over the restart.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "E2ESupport.h"
#include "platform/base/TqLockFile.h"
#include "platform/settings/TqPaths.h"
#include "vscleanup/VSCleanupClient.h"

namespace {

class DurabilityTest : public ::testing::Test {
 protected:
  // A host that is gone for good.
  void KillHost() {
    const pid_t host = root_.HostPid();
    ASSERT_GT(host, 0);
    kill(host, SIGKILL);
    ASSERT_TRUE(vsctest::WaitFor([&] { return vsctest::ProcessGone(host); }, 10000));
  }

  vsctest::E2ERoot root_;
};

TEST_F(DurabilityTest, AKilledHostForgetsNoJob) {
  constexpr int kJobs = 200;
  constexpr int kDying = 100;
  std::vector<pid_t> jobs;
  std::vector<int> outputs;
  for (int job = 0; job < kJobs; ++job) {
    const std::string id = std::to_string(job);
    int out = -1;
    jobs.push_back(vsctest::Spawn(
        vsctest::TestJob(),
        {"--job", id, "--app", "4:2", "--vm", "esx-07", "a" + id, "ga-" + id, "domain", "--vm",
         "esx-07", "b" + id, "gb-" + id, "domain", "--unregister-on-term"},
        &out));
    outputs.push_back(out);
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    ASSERT_EQ(vsctest::ReadLine(outputs[i], 60000), "ready\n") << "job " << i;
    close(outputs[i]);
  }
  // Registered: give the journal its few milliseconds, then take the host
  // away and half of the jobs with it while no host runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  KillHost();
  for (int job = 0; job < kDying; ++job) kill(jobs[job], SIGKILL);
  for (int job = 0; job < kDying; ++job) vsctest::WaitExit(jobs[job]);
  EXPECT_TRUE(root_.Cleaned().empty());

  VSCleanupClient fresh;  // launches a new host, which reads the journal
  ASSERT_TRUE(fresh.Connect());
  ASSERT_TRUE(root_.WaitForCleaned(2 * kDying, 30000)) << root_.Cleaned().size() << " cleaned";
  std::set<std::string> expected;
  for (int job = 0; job < kDying; ++job) {
    const std::string id = std::to_string(job);
    expected.insert("esx-07|a" + id + "|ga-" + id + "|" + id + "|domain");
    expected.insert("esx-07|b" + id + "|gb-" + id + "|" + id + "|domain");
  }
  // The living ones take their VMs back through the new host.
  for (int job = kDying; job < kJobs; ++job) kill(jobs[job], SIGTERM);
  for (int job = kDying; job < kJobs; ++job) {
    const int status = vsctest::WaitExit(jobs[job]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "job " << job << ": " << status;
  }
  std::this_thread::sleep_for(std::chrono::seconds(6));  // one more walk: nothing twice
  const std::vector<std::string> cleaned = root_.Cleaned();
  EXPECT_EQ(cleaned.size(), expected.size());  // each exactly once
  EXPECT_EQ(std::set<std::string>(cleaned.begin(), cleaned.end()), expected);
  VSCleanupStatusReport report;
  VSCleanupClient status;
  ASSERT_TRUE(status.GetStatus(report));
  EXPECT_TRUE(report.processes.empty()) << report.processes.size() << " still registered";
  EXPECT_TRUE(root_.StopHost());
}

TEST_F(DurabilityTest, ClientsRideOverAKilledHost) {
  {
    VSCleanupClient first;
    ASSERT_TRUE(first.Connect());
  }
  const pid_t host = root_.HostPid();
  constexpr int kClients = 8;
  std::atomic<int> failed{0};
  std::atomic<int> rounds{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      VSCleanupClient client;
      const std::string guid = "g-" + std::to_string(c);
      while (!stop) {
        if (!client.RegisterProcess(c, 4, 2) ||
            !client.RegisterVM("esx-07", "vm", guid, "domain") ||
            !client.UnregisterVM("esx-07", "vm", guid, "domain") ||
            !client.UnregisterProcess(c, 4, 2)) {
          ++failed;
          return;
        }
        ++rounds;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  KillHost();
  const int before = rounds;
  // Every client goes on through a new host, launched by one of them.
  EXPECT_TRUE(vsctest::WaitFor([&] { return rounds > before + 100; }, 20000));
  stop = true;
  for (auto& client : clients) client.join();
  EXPECT_EQ(failed, 0);
  EXPECT_NE(root_.HostPid(), host);
  EXPECT_GT(root_.HostPid(), 0);
  // One-way requests in flight when the host was killed are lost, so the
  // registry may hold leftovers of this (living) process: stop it hard.
  root_.StopHost(SIGKILL);
}

TEST_F(DurabilityTest, AStoppedHostLeavesAFailedCleanupToTheNextOne) {
  root_.WriteSettings("[VirtualServer]\nnMaxExponentialBackOffDelayHrs = 4\n", "", 1);
  int out = -1;
  const pid_t job =
      vsctest::Spawn(vsctest::TestJob(),
                     {"--job", "9", "--app", "4:2", "--vm", "esx-07", "n", "g-9", "domain"}, &out);
  ASSERT_EQ(vsctest::ReadLine(out, 30000), "ready\n");
  close(out);
  root_.WriteFile("fail-once", "");
  kill(job, SIGKILL);
  vsctest::WaitExit(job);
  ASSERT_TRUE(root_.WaitForLog("Failed to cleanup VM [n] [g-9] [domain]", 10000));
  // Stopping does not wait for a gone process: the journal keeps it.
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_TRUE(root_.StopHost());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10));
  EXPECT_TRUE(root_.WaitForLog("1 processes stay in the journal", 1000));

  VSCleanupClient next;
  VSCleanupStatusReport report;
  ASSERT_TRUE(next.GetStatus(report));
  ASSERT_EQ(report.processes.size(), 1u);
  const VSCleanupProcessStatus& record = report.processes[0];
  EXPECT_EQ(record.jobId, 9);
  EXPECT_EQ(record.failedAttempts, 1u);
  EXPECT_EQ(record.backOffMinutes, 1u);
  EXPECT_EQ(record.nextAttempt, record.lastAttempt + 60);  // the back-off goes on
  ASSERT_EQ(record.vms.size(), 1u);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(root_.Cleaned().empty());  // not before its pause is over
  root_.StopHost(SIGKILL);
}

}  // namespace

namespace {

// Starts the host as systemd or a reboot would: nobody asks for a service.
int StartHostAlone() {
  const pid_t launcher = vsctest::Spawn(vsctest::HostProgram(), {"--detach"});
  const int status = vsctest::WaitExit(launcher);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(DurabilityTest, AHostStartedAgainCleansTheDeadAtOnceWithNoClientAsking) {
  int out = -1;
  const pid_t job = vsctest::Spawn(
      vsctest::TestJob(), {"--job", "81", "--app", "4:2", "--vm", "esx-07", "n", "g-81", "domain"},
      &out);
  ASSERT_EQ(vsctest::ReadLine(out, 20000), "ready\n");
  close(out);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // journaled
  KillHost();
  kill(job, SIGKILL);
  vsctest::WaitExit(job);
  ASSERT_EQ(StartHostAlone(), 0);
  ASSERT_TRUE(root_.WaitForCleaned(1, 10000)) << root_.Log();
  EXPECT_EQ(root_.Cleaned(), (std::vector<std::string>{"esx-07|n|g-81|81|domain"}));
  EXPECT_TRUE(root_.StopHost());
}

TEST_F(DurabilityTest, AHostWhoseJournalAnotherHostHoldsLeavesItAndExitsAsASecondHost) {
  // The state folder held by another host: this process stands in for it.
  const std::string folder = root_.Path() + "/var/lib/tqagent/vscleanup";
  ASSERT_FALSE(TqPaths::EnsurePrivateDir(folder, 0700, true).IsError());
  TqLockFile other;
  pid_t holder = 0;
  ASSERT_FALSE(other.TryLock(folder + "/lock", holder).IsError());
  const std::string before = root_.ReadFile("var/lib/tqagent/vscleanup/lock");

  // Loaded at start (sPreload): the host says who holds it and exits 3.
  const std::string library = "sLNVSCLEANUP = " + vsctest::LibraryDir() + "/libvscleanup.so\n";
  root_.WriteSettings("[Host]\nsPreload = VSCLEANUP\n", library, 1);
  const pid_t host = vsctest::Spawn(vsctest::HostProgram(), {"--foreground"});
  const int status = vsctest::WaitExit(host);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status << root_.Log();
  EXPECT_TRUE(
      root_.WaitForLog("belongs to another host (pid " + std::to_string(getpid()) + ")", 5000))
      << root_.Log();

  // Loaded when a job asks: the host stops itself the same way.
  root_.WriteSettings("", library, 1);
  int out = -1;
  const pid_t job = vsctest::Spawn(vsctest::TestJob(), {"--job", "82", "--app", "4:2"}, &out);
  EXPECT_NE(vsctest::ReadLine(out, 20000), "ready\n");
  close(out);
  kill(job, SIGKILL);
  vsctest::WaitExit(job);
  EXPECT_TRUE(vsctest::WaitFor([&] { return root_.HostPid() == 0; }, 10000)) << root_.Log();
  EXPECT_TRUE(root_.Log().find("this host stops") != std::string::npos) << root_.Log();
  // Nothing of the journal was touched.
  EXPECT_EQ(root_.ReadFile("var/lib/tqagent/vscleanup/lock"), before);
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(dir);
  }
  EXPECT_EQ(names, std::vector<std::string>{"lock"});
}

}  // namespace
