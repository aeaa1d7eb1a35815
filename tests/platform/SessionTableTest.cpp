// The host's table of attached sessions: handles, acquiring a session that
// is removed meanwhile, and many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/sessions/CTqNetworkServer.h"

namespace {

TEST(SessionTableTest, ARemovedSessionLivesUntilItsLastReleaseAndIsNotGivenOutAgain) {
  CTqNetworkServer table;
  auto session = std::make_shared<CTqNetwork>();
  std::weak_ptr<CTqNetwork> alive = session;
  const TqnHandle_t handle = table.AddSession(std::move(session));

  CTqNetwork* first = nullptr;
  CTqNetwork* second = nullptr;
  ASSERT_FALSE(table.AcquireSession(handle, &first).IsError());
  ASSERT_FALSE(table.AcquireSession(handle, &second).IsError());
  EXPECT_EQ(first, second);

  table.RemoveSession(handle);
  CTqNetwork* late = reinterpret_cast<CTqNetwork*>(1);
  EXPECT_TRUE(table.AcquireSession(handle, &late).IsError());
  EXPECT_EQ(late, nullptr);
  EXPECT_EQ(first->state(), CTqNetwork::State::kClosed);  // removing shuts it down

  EXPECT_FALSE(table.ReleaseSession(handle).IsError());
  EXPECT_FALSE(alive.expired());
  EXPECT_FALSE(table.ReleaseSession(handle).IsError());
  EXPECT_TRUE(alive.expired());
  EXPECT_EQ(table.SessionCount(), 0u);
  EXPECT_TRUE(table.ReleaseSession(handle).IsError());  // released once too often
}

TEST(SessionTableTest, UnknownHandlesAndMissingPlacesAreErrors) {
  CTqNetworkServer table;
  CTqNetwork* session = nullptr;
  EXPECT_TRUE(table.AcquireSession(1, &session).IsError());
  EXPECT_TRUE(table.ReleaseSession(1).IsError());
  const TqnHandle_t handle = table.AddSession(std::make_shared<CTqNetwork>());
  EXPECT_TRUE(table.AcquireSession(handle, nullptr).IsError());
  EXPECT_TRUE(table.ReleaseSession(handle).IsError());  // never acquired
  table.RemoveSession(handle);
  table.RemoveSession(handle);  // twice is harmless
  EXPECT_EQ(table.SessionCount(), 0u);
}

// More sessions than the table has shards, served by threads at once: each
// handle names its own session, the count covers all of them and closing
// reaches every one.
TEST(SessionTableTest, ManySessionsOnManyThreads) {
  CTqNetworkServer table;
  constexpr int kSessions = 300;
  std::vector<TqnHandle_t> handles;
  std::vector<CTqNetwork*> sessions;
  for (int i = 0; i < kSessions; ++i) {
    auto session = std::make_shared<CTqNetwork>();
    sessions.push_back(session.get());
    handles.push_back(table.AddSession(std::move(session)));
  }
  EXPECT_EQ(table.SessionCount(), static_cast<size_t>(kSessions));

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        for (int i = t; i < kSessions; i += 4) {  // two threads share each session
          CTqNetwork* session = nullptr;
          if (table.AcquireSession(handles[i], &session).IsError() || session != sessions[i]) {
            ++wrong;
            continue;
          }
          if (table.ReleaseSession(handles[i]).IsError()) ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);

  table.ShutdownAll();
  for (CTqNetwork* session : sessions) EXPECT_EQ(session->state(), CTqNetwork::State::kClosed);
  for (TqnHandle_t handle : handles) table.RemoveSession(handle);
  EXPECT_EQ(table.SessionCount(), 0u);
}

}  // namespace
