// The cleanup host when descriptors run out: a burst of connections past
// its limit is refused, the host lives on, and once the burst is over
// everything works again at once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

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

}  // namespace
