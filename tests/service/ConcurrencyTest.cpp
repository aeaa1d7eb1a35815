// Handlers, walks and cleanup strings at the same time (run under
// ThreadSanitizer by scripts/test).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ServiceTestSupport.h"

namespace {

TEST(ConcurrencyTest, HandlersWalksAndCleanupStringsShareTheRegistry) {
  vsctest::ServiceFixture fixture;
  EvLogFile::SetLevel(kEvLevelError);  // keep the capture small
  std::string text;
  int number = 0;
  ASSERT_FALSE(fixture.service().Initialize(0, nullptr, text, number, nullptr).IsError());
  constexpr int kThreads = 6;
  constexpr int kRounds = 150;
  std::atomic<bool> done{false};
  std::thread walker([&] {
    while (!done) fixture.service().MonitorProcesses();
  });
  std::thread cleaner([&] {
    for (int i = 0; !done; ++i) {
      VSCleanupHandleCleanup request;
      RKSetString(
          request, VSCleanupHandleCleanup::kCleanupString,
          vscleanup::GenerateVSCleanupString(i, "APP17", "H", "n", "g" + std::to_string(i), "c"));
      fixture.Deliver(request);
      fixture.Reply();
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      // Live pids stay; dead ones are cleaned by the walker meanwhile. Each
      // thread speaks for its process on a session of its own.
      const uint32_t pid = t % 2 == 0 ? static_cast<uint32_t>(getpid()) : vsctest::kDeadPid - t;
      const TqnHandle_t session = fixture.OpenSession(pid);
      for (int round = 0; round < kRounds; ++round) {
        const std::string guid = "t" + std::to_string(t) + "-" + std::to_string(round);
        fixture.DeliverOn(session,
                          vsctest::ProcessRequest(VSCleanupRegisterProcess::kTagId, pid, t));
        fixture.DeliverOn(session, vsctest::VMRequest(VSCleanupRegisterVM::kTagId, pid, t, "H",
                                                      "vm", guid, "snapshot:s"));
        if (round % 3 != 0) {  // some VMs are left for the cleanup of the unregistration
          fixture.DeliverOn(session, vsctest::VMRequest(VSCleanupUnregisterVM::kTagId, pid, t, "H",
                                                        "vm", guid, "snapshot:s"));
        }
        fixture.DeliverOn(session,
                          vsctest::ProcessRequest(VSCleanupUnregisterProcess::kTagId, pid, t));
      }
    });
  }
  for (auto& client : clients) client.join();
  done = true;
  walker.join();
  cleaner.join();
  fixture.service().CleanUp();
  // Every registration of a live process was taken back.
  auto lock = fixture.inspect().Lock();
  for (const VSCleanupProcessInfo* record : fixture.inspect().records()) {
    EXPECT_NE(VSCleanupProcessInfo::Pid(*record), static_cast<uint32_t>(getpid()));
  }
}

}  // namespace
