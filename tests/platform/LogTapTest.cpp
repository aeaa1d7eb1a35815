// The log tap: the last error line of the calling thread while a tap lives,
// whatever the level, and nothing of other threads or levels.
#include <gtest/gtest.h>

#include <thread>

#include "TestSupport.h"
#include "platform/log/EvDebug.h"
#include "platform/log/EvLogTap.h"

namespace {

TEST(LogTapTest, KeepsTheLastErrorLineOfItsOwnThread) {
  vsctest::CapturingLog log;
  EvLogFile::SetLevel(kEvLevelNotice);  // errors are not even written
  EvDebug debug;
  {
    EvLogTap outer;
    debug.error("first %d", 1);
    {
      EvLogTap inner;
      debug.Error("fn", "second %s", "line");
      debug.debug("a debug line");
      debug.DebugLvl("fn", kEvLevelNotice, "a notice");
      std::thread([&] { debug.error("another thread"); }).join();
      EXPECT_EQ(inner.LastError(), "second line");
    }
    EXPECT_EQ(outer.LastError(), "second line");  // the outer tap saw it too
    outer.Clear();
    EXPECT_EQ(outer.LastError(), "");
  }
  debug.error("no tap");  // no tap alive: nothing kept, nothing breaks
  EvLogFile::Reconfigure();
}

}  // namespace
