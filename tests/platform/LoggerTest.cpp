#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "TestSupport.h"
#include "platform/log/EvDebug.h"

namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void Configure(const std::string& logSection) {
    root_.WriteFile("etc/settings.ini", "[Log]\n" + logSection);
    EvLogFile::Reconfigure();
  }
  void TearDown() override {
    unsetenv("AGENT_ROOT");
    EvLogFile::Reconfigure();
  }
  std::vector<std::string> ReadLines(const std::string& name) const {
    std::ifstream in(root_.Path() + "/log/" + name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  vsctest::ScopedAgentRoot root_;
};

TEST_F(LoggerTest, LevelsDecideWhatIsWritten) {
  Configure("nLevel = 0\n");
  EvDebug log;
  log.debug("hidden %d", 1);
  log.error("shown %d", 2);
  log.DebugLvl("void F()", -1, 42, "Process [%d] could not be found", 7);
  log.DebugLvl("void F()", 2, "Received Msg [%s]", "x");
  auto lines = ReadLines("agent.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" ERROR shown 2"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" NOTE  job=42 void F(): Process [7] could not be found"),
            std::string::npos)
      << lines[1];

  Configure("nLevel = 2\n");
  log.DebugJob("void VSCleanupService::RegisterProcess(CTqNetwork*, RKMessageBase*)", -9,
               "Register process [%u]", 123u);
  log.Debug("bool X()", "plain");
  lines = ReadLines("agent.log");
  ASSERT_EQ(lines.size(), 4u);
  const std::regex head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S+\[(\d+):(\d+)\] DEBUG )");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(lines[2], match, head)) << lines[2];
  EXPECT_EQ(match[1].str(), std::to_string(getpid()));
  EXPECT_NE(lines[2].find("DEBUG job=-9 void VSCleanupService::RegisterProcess(CTqNetwork*, "
                          "RKMessageBase*): Register process [123]"),
            std::string::npos);
  EXPECT_NE(lines[3].find("DEBUG bool X(): plain"), std::string::npos);
}

TEST_F(LoggerTest, ConcurrentThreadsAndProcessesNeverInterleaveOrLoseLines) {
  // Small files and many kept, so rotation happens often and drops nothing.
  Configure("nLevel = 1\nnMaxBytes = 65536\nnKeepFiles = 400\n");
  constexpr int kThreads = 4;
  constexpr int kProcesses = 3;
  constexpr int kLines = 1500;
  auto writer = [](const std::string& who) {
    EvDebug log;
    for (int i = 0; i < kLines; ++i) {
      log.debug("writer %s line %d %s end", who.c_str(), i, std::string(60, 'x').c_str());
    }
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = fork();
    if (child == 0) {
      EvLogFile::Reconfigure();
      writer("p" + std::to_string(p));
      _exit(0);
    }
    children.push_back(child);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(writer, "t" + std::to_string(t));
  for (auto& thread : threads) thread.join();
  for (pid_t child : children) waitpid(child, nullptr, 0);

  size_t total = 0;
  const std::regex line(R"(^.* DEBUG writer [pt]\d line \d+ x{60} end$)");
  std::vector<std::string> names = {"agent.log"};
  for (int k = 1; k <= 400; ++k) names.push_back("agent.log." + std::to_string(k));
  for (const std::string& name : names) {
    for (const std::string& text : ReadLines(name)) {
      ++total;
      ASSERT_TRUE(std::regex_match(text, line)) << name << ": " << text;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>((kThreads + kProcesses) * kLines));
  EXPECT_FALSE(ReadLines("agent.log.1").empty());  // it did rotate
}

TEST_F(LoggerTest, ValuesCannotForgeLines) {
  Configure("nLevel = 1\n");
  EvDebug log;
  log.DebugJob("void F()", 7, "Register VM [%s/%s] [%s]",
               "web\n2026-01-01 00:00:00.000 ods-host[1:1] ERROR fake line", "g\r1",
               "snap\x1b[2K\t\\");
  log.Debug("void G()\nforged", "name [%s] [%s]", "\xc0\xaf\xed\xa0\x80", "caf\xc3\xa9");
  // asctime() ends in a newline: the record still stays one line.
  log.DebugJob("void M()", 7, "Process [%s] is not running, last cleanup attempted at [ %s ]",
               "1234", "Mon Jan  1 00:00:00 2024\n");
  const auto lines = ReadLines("agent.log");
  ASSERT_EQ(lines.size(), 3u);
  const std::string expected[] = {
      " DEBUG job=7 void F(): Register VM [web\\n2026-01-01 00:00:00.000 ods-host[1:1] ERROR fake "
      "line/g\\r1] [snap\\x1b[2K\\t\\\\]",
      " DEBUG void G()\\nforged: name [\\xc0\\xaf\\xed\\xa0\\x80] [caf\xc3\xa9]",
      " DEBUG job=7 void M(): Process [1234] is not running, last cleanup attempted at [ Mon Jan  "
      "1 00:00:00 2024\\n ]",
  };
  for (size_t k = 0; k < lines.size(); ++k) {
    ASSERT_GE(lines[k].size(), expected[k].size());
    EXPECT_EQ(lines[k].substr(lines[k].size() - expected[k].size()), expected[k]);
  }
}

}  // namespace
