#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "vscleanup/vscleanup.h"

namespace {

class RecentCleanupTest : public ::testing::Test {
 protected:
  // The map is static and outlives the fixture, so it is emptied on both sides of a test to keep
  // keys from leaking in or out.
  void SetUp() override { vscleanup::c_recentCleanupMap.clear(); }
  void TearDown() override { vscleanup::c_recentCleanupMap.clear(); }

  vsctest::FakeClock clock_;
  vsctest::CapturingLog log_;
};

TEST_F(RecentCleanupTest, BuildsKeysWithoutEscaping) {
  EXPECT_EQ(vscleanup::GenerateRecentCleanupKey(42, "a1-f0", "snap-19"), "42_a1-f0_snap-19");
  EXPECT_EQ(vscleanup::GenerateRecentCleanupKey(-5, "a1-f0", "snap-19"), "-5_a1-f0_snap-19");
  EXPECT_EQ(vscleanup::GenerateRecentCleanupKey(42, "", ""), "42__");
  // Both sides come out as 42_a_b_c: an underscore inside a part looks just like the separator, so
  // different inputs can share one key.
  EXPECT_EQ(vscleanup::GenerateRecentCleanupKey(42, "a_b", "c"),
            vscleanup::GenerateRecentCleanupKey(42, "a", "b_c"));
}

TEST_F(RecentCleanupTest, PrunesOnlyEntriesOlderThanTheWindow) {
  TqCriticalSectionLock lock(vscleanup::c_recentCleanupMapLock);
  vscleanup::AddRecentCleanup("old");
  clock_.Advance(1);
  vscleanup::AddRecentCleanup("edge");
  clock_.Advance(5000);
  // "old" is 5001 seconds old, "edge" exactly 5000.
  vscleanup::PruneRecentCleanupMap();  // re-enters the held lock
  EXPECT_FALSE(vscleanup::CheckRecentCleanup("old"));
  EXPECT_TRUE(vscleanup::CheckRecentCleanup("edge"));
  EXPECT_EQ(log_.Messages(),
            std::vector<std::string>{"Removing [old] from recent cleanup tracking"});
  vsctest::CapturingLog::Line line{};
  ASSERT_TRUE(log_.Find("Removing [old] from recent cleanup tracking", &line));
  // The captured function name is the full signature, so renaming the method or changing its
  // parameters or return type breaks this check.
  EXPECT_EQ(line.function, "static void vscleanup::PruneRecentCleanupMap()");

  clock_.Advance(1);
  vscleanup::PruneRecentCleanupMap();
  EXPECT_TRUE(vscleanup::c_recentCleanupMap.empty());
  log_.Clear();
  vscleanup::PruneRecentCleanupMap();
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(RecentCleanupTest, AddOverwritesAndRemoveToleratesMissingKeys) {
  TqCriticalSectionLock lock(vscleanup::c_recentCleanupMapLock);
  vscleanup::AddRecentCleanup("k");
  clock_.Advance(4000);
  vscleanup::AddRecentCleanup("k");  // refreshed
  clock_.Advance(4000);
  vscleanup::PruneRecentCleanupMap();
  // 8000 seconds have passed since the first add but only 4000 since the second, so the entry
  // stays only if adding again replaced its time.
  EXPECT_TRUE(vscleanup::CheckRecentCleanup("k"));
  vscleanup::RemoveRecentCleanup("missing");
  EXPECT_EQ(vscleanup::c_recentCleanupMap.size(), 1u);
  vscleanup::RemoveRecentCleanup("k");
  EXPECT_TRUE(vscleanup::c_recentCleanupMap.empty());
}

TEST_F(RecentCleanupTest, EntriesWrittenStraightIntoTheMapArePrunedToo) {
  auto& map = vscleanup::c_recentCleanupMap;
  TqCriticalSectionLock lock(vscleanup::c_recentCleanupMapLock);
  using Keys = std::set<std::string>;
  struct Step {
    time_t advance;  // then one pruning,
    Keys left;       // which leaves these keys
  };
  struct Case {
    const char* what;
    std::function<void()> write;
    std::vector<Step> steps;
    Keys pruned;  // each logged once
  } cases[] = {
      {"inserted stale", [&] { map["s"] = TqTime() - 5001; }, {{0, {}}}, {"s"}},
      {"inserted fresh", [&] { map["f"] = TqTime(); }, {{5000, {"f"}}, {1, {}}}, {"f"}},
      {"inserted beside a tracked one",
       [&] {
         vscleanup::AddRecentCleanup("t");
         clock_.Advance(1);
         map["f"] = TqTime();
       },
       {{5000, {"f"}}, {1, {}}},
       {"t", "f"}},
      {"refreshed in place",
       [&] {
         vscleanup::AddRecentCleanup("r");
         clock_.Advance(4000);
         map["r"] = TqTime();
       },
       {{1001, {"r"}}, {4000, {}}},
       {"r"}},
      // Changes that leave the map's size as it was are pruned at once too.
      {"backdated in place",
       [&] {
         vscleanup::AddRecentCleanup("b");
         map["b"] = TqTime() - 5001;
       },
       {{0, {}}},
       {"b"}},
      {"one erased, another inserted",
       [&] {
         vscleanup::AddRecentCleanup("a");
         vscleanup::AddRecentCleanup("k");
         map.erase("a");
         map["i"] = TqTime() - 5001;
       },
       {{0, {"k"}}},
       {"i"}},
      {"cleared and written again",
       [&] {
         vscleanup::AddRecentCleanup("a");
         map.clear();
         map["w"] = TqTime();
       },
       {{5001, {}}},
       {"w"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.write();
    for (const Step& step : c.steps) {
      clock_.Advance(step.advance);
      vscleanup::PruneRecentCleanupMap();
      Keys left;
      for (const auto& entry : map) left.insert(entry.first);
      EXPECT_EQ(left, step.left) << "after " << step.advance << " s";
    }
    for (const std::string& key : c.pruned) {
      EXPECT_EQ(log_.Count("Removing [" + key + "] from recent cleanup tracking"), 1u) << key;
    }
    EXPECT_EQ(log_.Lines().size(), c.pruned.size());
    map.clear();
    vscleanup::PruneRecentCleanupMap();
    log_.Clear();
  }
}

TEST_F(RecentCleanupTest, LockExcludesOtherThreads) {
  TqCriticalSectionLock lock(vscleanup::c_recentCleanupMapLock);
  bool entered = true;
  // The lock lets its owner in again, so it takes a second thread to show that it excludes. The
  // flag starts true, so the test passes only if TryEnter really returned false.
  std::thread other([&] { entered = vscleanup::c_recentCleanupMapLock.TryEnter(); });
  other.join();
  EXPECT_FALSE(entered);
}

}  // namespace
