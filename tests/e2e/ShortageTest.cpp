// The cleanup host when descriptors run out: a burst of connections past
// its limit is refused, the host lives on, and once the burst is over
// everything works again at once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "E2ESupport.h"
#include "platform/sessions/TqSocket.h"
#include "vscleanup/VSCleanupClient.h"
#include "vscleanup/VSCleanupLib.h"
#include "vscleanup/VSCleanupStatus.h"

namespace {

std::string CleanupString(int job, const std::string& guid) {
  return vsctest::VisibleCleanupString(job, "E2E", "esx-07", "vm", guid, "domain");
}

size_t OpenDescriptors(pid_t pid) {
  size_t count = 0;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

TEST(ShortageTest, ABurstPastTheDescriptorLimitIsRefusedAndEverythingWorksRightAfter) {
  if (vsctest::kAddressSanitizer) GTEST_SKIP() << vsctest::kSanitizerNeedsDescriptors;
  vsctest::E2ERoot root;
  VSCleanupClient good;
  ASSERT_TRUE(good.HandleCleanupString(CleanupString(1, "g-1")));
  const pid_t host = root.HostPid();
  ASSERT_GT(host, 0);

  // Leave the host a few descriptors more than it holds when idle.
  const size_t idle = OpenDescriptors(host);
  ASSERT_GT(idle, 0u);
  const rlim_t limit = static_cast<rlim_t>(idle + 24);
  const rlimit lowered{limit, limit};
  ASSERT_EQ(prlimit(host, RLIMIT_NOFILE, &lowered, nullptr), 0);

  // A burst of connections that all stay open: well past the limit.
  std::vector<TqFd> burst;
  for (int i = 0; i < 200; ++i) {
    TqFd fd;
    if (TqSocket::Connect(TQOnDemandSvcClient::HostSocketPath(), fd).IsError()) continue;
    burst.push_back(std::move(fd));
  }
  EXPECT_GT(burst.size(), static_cast<size_t>(limit));
  EXPECT_TRUE(root.WaitForLog("the host is out of file descriptors", 10000)) << root.Log();
  EXPECT_EQ(kill(host, 0), 0);

  // The burst ends: the host gives back what it held for it (no worker or
  // connection keeps a descriptor), and it is the same host that serves.
  burst.clear();
  EXPECT_TRUE(vsctest::WaitFor([&] { return OpenDescriptors(host) <= idle + 2; }, 10000))
      << OpenDescriptors(host) << " descriptors open, " << idle << " when idle";
  EXPECT_TRUE(good.HandleCleanupString(CleanupString(2, "g-2")));
  EXPECT_EQ(ProcessVSCleanupString(CleanupString(3, "g-3").c_str()), 1);
  VSCleanupClient job;
  ASSERT_TRUE(job.RegisterProcess(4, 4, 2));
  ASSERT_TRUE(job.RegisterVM("esx-07", "vm", "g-4", "domain"));
  ASSERT_TRUE(job.UnregisterVM("esx-07", "vm", "g-4", "domain"));
  ASSERT_TRUE(job.UnregisterProcess(4, 4, 2));
  VSCleanupStatusReport status;
  EXPECT_TRUE(good.GetStatus(status));
  EXPECT_EQ(root.HostPid(), host);
  // The journal may have found no descriptor during the burst: it keeps
  // the records and writes them once it can.
  if (root.Log().find("cannot be written") != std::string::npos) {
    EXPECT_TRUE(root.WaitForLog("tracking is durable again", 10000)) << root.Log();
  }
  EXPECT_EQ(root.Cleaned(),
            (std::vector<std::string>{"esx-07|vm|g-1|1|domain", "esx-07|vm|g-2|2|domain",
                                      "esx-07|vm|g-3|3|domain"}));
  EXPECT_TRUE(root.StopHost());
}

std::string LogWithout(const std::string& log, const std::string& text) {
  std::istringstream in(log);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) == std::string::npos) kept += line.substr(0, 300) + "\n";
  }
  return kept;
}

long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, field.size() + 1, field + ":") == 0)
      return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

TEST(ShortageTest, AHostOutOfMemoryRefusesWhatItCannotHoldAndLivesOn) {
  if (vsctest::kAddressSanitizer || vsctest::kThreadSanitizer)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
  // Answers the host cannot give must not be waited for long.
  vsctest::E2ERoot root(
      "[VirtualServer]\nnMaxExponentialBackOffDelayHrs = 0\n\n[Network]\nnReceiveTimeoutSecs = "
      "20\n");
  // The registry is kept in memory only (the state folder is taken by a
  // file): a run that takes long to fill the host must not fill the disk.
  ASSERT_EQ(mkdir((root.Path() + "/var").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root.Path() + "/var/lib").c_str(), 0700), 0);
  root.WriteFile("var/lib/tqagent", "not a folder");
  VSCleanupClient job;
  ASSERT_TRUE(job.RegisterProcess(7, 4, 2));
  ASSERT_TRUE(job.RegisterVM("esx-07", "vm", "g-first", "domain"));
  VSCleanupStatusReport status;
  ASSERT_TRUE(job.GetStatus(status));
  const pid_t host = root.HostPid();
  ASSERT_GT(host, 0);

  // Leave the host far less memory than one job's VMs would take.
  const long sizeKiB = StatusKiB(host, "VmSize");
  ASSERT_GT(sizeKiB, 0);
  rlimit saved{};
  ASSERT_EQ(prlimit(host, RLIMIT_AS, nullptr, &saved), 0);
  const rlimit lowered{static_cast<rlim_t>(sizeKiB + 64 * 1024) * 1024, saved.rlim_max};
  ASSERT_EQ(prlimit(host, RLIMIT_AS, &lowered, nullptr), 0);
  const std::string text(32 * 1024, 'c');
  // A shortage shows as a line of the host or as a registration it refused
  // (it closes that session; the next send on it fails): a line that could
  // not be made for want of memory is lost, and one made may already have
  // gone with a rotated log file.
  bool refused = false;
  auto shortageSeen = [&] {
    const std::string log = root.Log();
    return refused || log.find("Monitor walk") != std::string::npos ||
           log.find("bad_alloc") != std::string::npos;
  };
  // VMs until the host runs short: how much the limit leaves free depends
  // on what the host had reserved before (its threads' malloc arenas, say),
  // so no fixed number would do on every machine.
  // Every VM sent is counted, the one the loop stops after too: the job
  // takes them all back below.
  int sent = 0;
  while (sent < 40000 && kill(host, 0) == 0) {
    refused = !job.RegisterVM("esx-07", "vm", "g-" + std::to_string(sent++), text);
    if (refused || (sent % 500 == 0 && shortageSeen())) break;
  }
  // The monitor walks meanwhile; a status may or may not fit, but it is
  // answered or refused, never left waiting.
  EXPECT_TRUE(vsctest::WaitFor(shortageSeen, 15000)) << sent << " VMs sent\n"
                                                     << LogWithout(root.Log(), "Register VM");
  job.GetStatus(status);
  EXPECT_EQ(kill(host, 0), 0) << root.Log();
  EXPECT_EQ(root.HostPid(), host) << LogWithout(root.Log(), "Register VM");

  // Memory comes back: the same host goes on tracking, and cleans a job
  // that ends.
  ASSERT_EQ(prlimit(host, RLIMIT_AS, &saved, nullptr), 0) << "errno: " << std::strerror(errno);
  // The session the host closed may not have been made again while memory
  // was short; a VM request does not connect again after that, a status
  // request does (the host still holds the job's record).
  ASSERT_TRUE(vsctest::WaitFor([&] { return job.GetStatus(status); }, 10000));
  // The job takes back what the host could hold, and goes.
  for (int i = 0; i < sent; ++i) job.UnregisterVM("esx-07", "vm", "g-" + std::to_string(i), text);
  ASSERT_TRUE(job.UnregisterVM("esx-07", "vm", "g-first", "domain"));
  ASSERT_TRUE(job.UnregisterProcess(7, 4, 2));
  int output = -1;
  const pid_t other = vsctest::Spawn(
      vsctest::TestJob(),
      {"--job", "8", "--app", "4:2", "--vm", "esx-07", "vm", "g-after", "domain"}, &output);
  ASSERT_GT(other, 0);
  ASSERT_EQ(vsctest::ReadLine(output, 20000), "ready\n");
  close(output);
  kill(other, SIGKILL);
  vsctest::WaitExit(other);
  EXPECT_TRUE(vsctest::WaitFor(
      [&] {
        for (const std::string& line : root.Cleaned()) {
          if (line == "esx-07|vm|g-after|8|domain") return true;
        }
        return false;
      },
      30000))
      << root.Log();
  EXPECT_EQ(root.HostPid(), host);
  ASSERT_TRUE(job.GetStatus(status));
  // Nothing of the job is left: its reconnections added no records.
  EXPECT_TRUE(status.processes.empty());
  EXPECT_TRUE(root.StopHost());
}

}  // namespace
