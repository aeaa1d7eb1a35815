// The system under load and faults, across real processes, bounded in time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "E2ESupport.h"
#include "platform/sessions/TqSocket.h"
#include "vscleanup/VSCleanupClient.h"
#include "vscleanup/VSCleanupLib.h"
#include "vscleanup/vscleanup.h"

namespace {

using Clock = std::chrono::steady_clock;

// Application, host and VM name are fixed, so the guid tells the VMs apart: job 4 with g-4 gives
// the line esx-07|vm|g-4|4|domain.
std::string CleanupString(int job, const std::string& guid, const std::string& cleanup) {
  return vsctest::VisibleCleanupString(job, "E2E", "esx-07", "vm", guid, cleanup);
}

class LoadTest : public ::testing::Test {
 protected:
  vsctest::E2ERoot root_;
};

TEST_F(LoadTest, TwoHundredJobsKilledAtOnceFiftyLeftAlive) {
  constexpr int kDead = 200;
  constexpr int kAlive = 50;
  std::vector<pid_t> watches;
  std::vector<int> outputs;
  // Jobs 0 to 199 are to be killed, 200 to 249 live on. The living shells run sleep in the
  // background and wait for it, since a shell runs a trap only after a foreground command has
  // ended, while wait is interrupted at once.
  for (int job = 0; job < kDead + kAlive; ++job) {
    // The living ones end cleanly on SIGTERM: exit 0, their VMs taken back.
    const std::string command = job < kDead
                                    ? "echo ready; exec sleep 600"
                                    : "trap 'kill $!; exit 0' TERM; echo ready; sleep 600 & wait";
    int out = -1;
    watches.push_back(
        vsctest::Spawn(vsctest::Tool(),
                       {"watch", "--job", std::to_string(job), "--app", "4:2", "--vm", "esx-07",
                        "vm", "g-" + std::to_string(job), "domain", "--", "/bin/sh", "-c", command},
                       &out));
    outputs.push_back(out);
  }
  // Read only after all are started, so that they come up side by side; an early "ready" stays in
  // its pipe until then.
  for (size_t i = 0; i < outputs.size(); ++i) {
    ASSERT_EQ(vsctest::ReadLine(outputs[i], 60000), "ready\n") << "job " << i << "\n"
                                                               << root_.Log();
    close(outputs[i]);
  }
  EXPECT_EQ(root_.HostPid() > 0, true);
  for (int job = 0; job < kDead; ++job) kill(-watches[job], SIGKILL);  // watch and command
  // All are killed before the first is reaped, so the monitor gets many dead processes together.
  for (int job = 0; job < kDead; ++job) vsctest::WaitExit(watches[job]);

  ASSERT_TRUE(root_.WaitForCleaned(kDead, 60000)) << root_.Cleaned().size() << " cleaned";
  std::this_thread::sleep_for(std::chrono::seconds(6));  // one more walk: nothing twice
  const std::vector<std::string> cleaned = root_.Cleaned();
  std::set<std::string> expected;
  for (int job = 0; job < kDead; ++job) {
    const std::string id = std::to_string(job);
    expected.insert("esx-07|vm|g-" + id + "|" + id + "|domain");
  }
  // The count finds duplicates, which the set would hide; the set finds missing and foreign lines,
  // which the count could miss.
  EXPECT_EQ(cleaned.size(), static_cast<size_t>(kDead));                       // each exactly once
  EXPECT_EQ(std::set<std::string>(cleaned.begin(), cleaned.end()), expected);  // no living one

  for (int job = kDead; job < kDead + kAlive; ++job) kill(watches[job], SIGTERM);
  for (int job = kDead; job < kDead + kAlive; ++job) {
    const int status = vsctest::WaitExit(watches[job]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(root_.Cleaned().size(), static_cast<size_t>(kDead));
  EXPECT_TRUE(root_.StopHost());
}

TEST_F(LoadTest, HostServesEveryoneElseThroughBadPeersAndHangingProviders) {
  // This client is used before, between and during the faults, so it must still be served each
  // time.
  VSCleanupClient good;
  ASSERT_TRUE(good.HandleCleanupString(CleanupString(1, "g-1", "domain")));

  // A client killed in the middle of a frame.
  const pid_t halfway = fork();
  // SIGKILL ends the child without running destructors, so the frame just breaks off: the 4-byte
  // prefix announces 0x64 = 100 bytes, and 6 of them are sent.
  if (halfway == 0) {
    TQOnDemandSvcClient client;
    CTqNetwork session;
    if (vsctest::ConnectService("VSCLEANUP", client, session).IsError()) _exit(1);
    if (write(session.fd(), "\0\0\0\x64<m ns=", 10) != 10) _exit(2);  // 10 of 104 bytes
    raise(SIGKILL);
  }
  vsctest::WaitExit(halfway);
  EXPECT_TRUE(root_.WaitForLog("connection ended inside a frame", 5000));

  // A flood of malformed frames from one peer.
  for (int i = 0; i < 200; ++i) {
    // Here the frame is complete, a length of 5 and then 5 bytes, but its content is malformed.
    TqFd raw;
    ASSERT_FALSE(TqSocket::Connect(TQOnDemandSvcClient::HostSocketPath(), raw).IsError());
    (void)!write(raw.get(), "\0\0\0\x05junk!", 9);
  }
  EXPECT_TRUE(good.HandleCleanupString(CleanupString(2, "g-2", "domain")));

  // A provider that hangs past its time-out (3 s) holds only its own request.
  const auto start = Clock::now();
  std::thread hanging(
      [] { ProcessVSCleanupString(CleanupString(3, "g-hang", "snapshot:hang").c_str()); });
  // Gives the hanging request a head start. If the others had to queue behind it, they would need
  // about 3 - 0.3 = 2.7 s and miss the limit of 2 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto others = Clock::now();
  EXPECT_TRUE(good.HandleCleanupString(CleanupString(4, "g-4", "domain")));
  EXPECT_EQ(ProcessVSCleanupString(CleanupString(5, "g-5", "domain").c_str()), 1);
  EXPECT_LT(Clock::now() - others, std::chrono::seconds(2));
  hanging.join();
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(3));
  // Well under the script's sleep of 30 s, so the hanging command was not simply waited out.
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_TRUE(root_.WaitForLog("ran past 3 s and was killed", 5000));
  EXPECT_EQ(root_.Cleaned(),
            (std::vector<std::string>{"esx-07|vm|g-1|1|domain", "esx-07|vm|g-2|2|domain",
                                      "esx-07|vm|g-4|4|domain", "esx-07|vm|g-5|5|domain"}));
  EXPECT_TRUE(root_.StopHost());
}

}  // namespace
