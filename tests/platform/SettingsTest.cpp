/*
 * Checks the settings store by driving TQPlatformInfo against etc/settings.ini under the fixture's
 * agent root. Its get and set calls return nonzero on success and 0 on failure. The state that
 * matters is the file, so a written value is read back through another object or, in the
 * concurrent test, from another process. That test forks its writers and keeps parsing the file
 * with TqIniFile while they may still be running.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestSupport.h"
#include "platform/settings/TQPlatformInfo.h"
#include "platform/settings/TqIniFile.h"
#include "platform/settings/TqPaths.h"

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  vsctest::ScopedAgentRoot root_;
  vsctest::CapturingLog log_;
};

TEST_F(SettingsTest, ReadsTypedValues) {
  root_.WriteFile("etc/settings.ini",
                  "[VirtualServer]\nnMaxExponentialBackOffDelayHrs = 2\nnNegative = -3\n"
                  "nBad = 12h\nsText = hello world\n");
  TQPlatformInfo settings;
  // Starts at 4 so that the 2 checked below must have come from the file.
  uint64_t hours = 4;
  EXPECT_NE(settings.getNumber("VirtualServer", "nMaxExponentialBackOffDelayHrs", hours), 0);
  EXPECT_EQ(hours, 2u);
  // One variable goes through three failing reads: a missing key, "12h" with trailing text, and -3
  // for an unsigned type. It must still hold 7, so a caller can preset a default.
  uint64_t untouched = 7;
  EXPECT_EQ(settings.getNumber("VirtualServer", "nMissing", untouched), 0);
  EXPECT_EQ(settings.getNumber("VirtualServer", "nBad", untouched), 0);
  EXPECT_EQ(settings.getNumber("VirtualServer", "nNegative", untouched), 0);
  EXPECT_EQ(untouched, 7u);
  int64_t negative = 0;
  EXPECT_NE(settings.getNumber("VirtualServer", "nNegative", negative), 0);
  EXPECT_EQ(negative, -3);
  std::string text;
  EXPECT_NE(settings.getString("VirtualServer", "sText", text), 0);
  EXPECT_EQ(text, "hello world");
  EXPECT_EQ(settings.getString("Library", "sLNVSCLEANUP", text), 0);
}

TEST_F(SettingsTest, WritesAtomicallyAndKeepsOtherSettings) {
  root_.WriteFile("etc/settings.ini", "[Log]\nnLevel = 1\n");
  TQPlatformInfo settings;
  const std::string path = "/usr/lib/libvscleanup.so";
  EXPECT_NE(settings.setString("Library", "sLNVSCLEANUP", path.c_str(), path.size()), 0);
  std::string read;
  EXPECT_NE(TQPlatformInfo().getString("Library", "sLNVSCLEANUP", read), 0);
  EXPECT_EQ(read, path);
  EXPECT_NE(TQPlatformInfo().getString("Log", "nLevel", read), 0);
  EXPECT_EQ(read, "1");
  // Texts that would not read back are refused.
  EXPECT_EQ(settings.setString("Library", "sX", "a\nb", 3), 0);
  // A line break would end the value early, and a bracket in the section name would close its
  // header early.
  EXPECT_EQ(settings.setString("Bad]", "sX", "a", 1), 0);
}

TEST_F(SettingsTest, MalformedFileIsReportedAndNeverOverwritten) {
  const std::string broken = "[Library\nsLNVSCLEANUP = x\n";
  root_.WriteFile("etc/settings.ini", broken);
  TQPlatformInfo settings;
  std::string value;
  EXPECT_EQ(settings.getString("Library", "sLNVSCLEANUP", value), 0);
  EXPECT_TRUE(settings.LastError().IsError());
  EXPECT_EQ(settings.setString("Library", "sLNVSCLEANUP", "y", 1), 0);
  EXPECT_EQ(root_.ReadFile("etc/settings.ini"), broken);
  bool reported = false;
  for (const std::string& message : log_.Messages()) {
    reported |= message.find("malformed") != std::string::npos;
  }
  EXPECT_TRUE(reported);
}

TEST_F(SettingsTest, ConcurrentWritersFromManyProcessesLoseNothing) {
  constexpr int kWriters = 50;
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      const std::string key = "sKey" + std::to_string(i);
      const std::string value = "value-" + std::to_string(i);
      TQPlatformInfo settings;
      // _exit keeps the child from running the fixture's teardown on the parent's root, and the
      // exit code carries the result across.
      _exit(settings.setString("Stress", key, value.c_str(), value.size()) != 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  // Meanwhile the file must always parse.
  bool alwaysWellFormed = true;
  for (int round = 0; round < 200; ++round) {
    TqIniDocument document;
    alwaysWellFormed &= !TqIniFile(TqPaths::SettingsFile()).Load(document).IsError();
  }
  // Waiting for each writer first guarantees that the checks below see the finished file.
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(alwaysWellFormed);
  TQPlatformInfo settings;
  for (int i = 0; i < kWriters; ++i) {
    std::string value;
    // If two writers had started from the same old contents, the later one would have dropped the
    // other's key, which would be missing here.
    EXPECT_NE(settings.getString("Stress", "sKey" + std::to_string(i), value), 0) << i;
    EXPECT_EQ(value, "value-" + std::to_string(i));
  }
}

TEST_F(SettingsTest, MangledHostNameAndHomeDirectory) {
  TQPlatformInfo settings;
  std::string name;
  // Letters become lower case; a space or slash becomes an underscore.
  EXPECT_NE(settings.getClientHostNameMangled("Build-Host.Example_01", name), 0);
  EXPECT_EQ(name, "build-host.example_01");
  EXPECT_NE(settings.getClientHostNameMangled("a b/c", name), 0);
  EXPECT_EQ(name, "a_b_c");
  EXPECT_FALSE(settings.getPhysicalMachine().empty());
  const std::string home = TQPI_Base::getHomeDirectory();
  EXPECT_EQ(access((home + "/libtqplatform.so").c_str(), F_OK), 0) << home;
}

}  // namespace
