// Job processes outside C++: a C program on the C interface and a Python
// program on the Python module, against the real host launched on demand.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "E2ESupport.h"

namespace {

std::string CJob() { return vsctest::BinDir() + "/vsc_cjob"; }

class ForeignJobTest : public ::testing::Test {
 protected:
  // Starts |program| and returns once it printed |line|; |out| gets the
  // rest of its output.
  pid_t Start(const std::string& program, const std::vector<std::string>& arguments,
              const std::string& line = "ready\n") {
    const pid_t child = vsctest::Spawn(program, arguments, &out_);
    EXPECT_EQ(vsctest::ReadLine(out_, 20000), line) << root_.Log();
    return child;
  }
  // Runs |program| to its end; its exit status and first output line.
  std::pair<int, std::string> Run(const std::string& program,
                                  const std::vector<std::string>& arguments) {
    int out = -1;
    const pid_t child = vsctest::Spawn(program, arguments, &out);
    const std::string line = vsctest::ReadLine(out, 20000);
    close(out);
    const int status = vsctest::WaitExit(child);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, line};
  }
  ~ForeignJobTest() override {
    if (out_ >= 0) close(out_);
  }

  vsctest::E2ERoot root_;
  int out_ = -1;
};

TEST_F(ForeignJobTest, AKilledCJobHasItsVMsCleaned) {
  const pid_t job = Start(CJob(), {"--job", "31", "--app", "4:2", "--vm", "esx-07", "web 01", "g-1",
                                   "snapshot:a", "--vm", "esx-07", "db", "g-2", "domain"});
  kill(job, SIGKILL);
  vsctest::WaitExit(job);
  ASSERT_TRUE(root_.WaitForCleaned(2, 15000)) << root_.Log();
  EXPECT_EQ(root_.Cleaned(), (std::vector<std::string>{"esx-07|db|g-2|31|domain",
                                                       "esx-07|web 01|g-1|31|snapshot:a"}));
  EXPECT_TRUE(root_.StopHost());
}

TEST_F(ForeignJobTest, ACJobThatTookItsVMsBackLeavesThemAlone) {
  const pid_t job = Start(CJob(), {"--job", "32", "--app", "4:2", "--vm", "esx-07", "n", "g-3",
                                   "domain", "--unregister-vms", "--unregister-process", "--exit"});
  const int status = vsctest::WaitExit(job);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(root_.WaitForLog("Unregister process [" + std::to_string(job) + "]", 5000));
  EXPECT_TRUE(root_.Cleaned().empty());
  EXPECT_TRUE(root_.StopHost());
}

// A VM whose cleanup fails fails the cleanup string, naming the VM.
TEST_F(ForeignJobTest, ACleanupStringFromCSaysWhichVMWasNotCleaned) {
  const std::string text = vsctest::VisibleCleanupString(8, "E2E", "esx-07", "a", "g-a", "domain");
  root_.WriteFile("fail-once", "");
  const auto failed = Run(CJob(), {"--string", text});
  EXPECT_EQ(failed.first, 1);
  EXPECT_EQ(failed.second.rfind("VSC_ERR_CLEANUP: VM [a] [g-a] on [esx-07] cleanup [domain] was "
                                "not cleaned: ",
                                0),
            0u)
      << failed.second;
  EXPECT_EQ(Run(CJob(), {"--string", text}).first, 0);  // tried again, and cleaned
  EXPECT_EQ(root_.Cleaned(), std::vector<std::string>{"esx-07|a|g-a|8|domain"});
  const auto unknown =
      Run(CJob(),
          {"--string", vsctest::VisibleCleanupString(8, "NOAPP", "esx-07", "a", "g", "domain")});
  EXPECT_EQ(unknown.first, 1);
  EXPECT_NE(unknown.second.find("VSC_ERR_CLEANUP"), std::string::npos) << unknown.second;
  EXPECT_TRUE(root_.StopHost());
}

class PythonJobTest : public ForeignJobTest {
 protected:
  PythonJobTest() {
    setenv("PYTHONPATH", VSC_PYTHON_PATH, 1);
#ifdef VSC_ASAN_RUNTIME
    // The library is instrumented and the interpreter is not: the sanitizer
    // runtime comes first, and the interpreter's own memory at its exit is
    // not this project's leak.
    setenv("LD_PRELOAD", VSC_ASAN_RUNTIME, 1);
    const char* options = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS",
           (std::string(options != nullptr ? options : "") + ":detect_leaks=0").c_str(), 1);
#endif
  }
  ~PythonJobTest() override { unsetenv("LD_PRELOAD"); }
  pid_t StartPython(const std::string& mode, const std::string& job,
                    const std::string& line = "ready\n") {
    return Start(VSC_PYTHON3, {VSC_PYJOB, mode, job, "4:2", "esx-07", "py", "g-" + job, "domain"},
                 line);
  }
};

TEST_F(PythonJobTest, AJobKilledInsideTheBlockHasItsVMCleaned) {
  const pid_t job = StartPython("wait", "41");
  kill(job, SIGKILL);
  vsctest::WaitExit(job);
  ASSERT_TRUE(root_.WaitForCleaned(1, 15000)) << root_.Log();
  EXPECT_EQ(root_.Cleaned(), std::vector<std::string>{"esx-07|py|g-41|41|domain"});
  EXPECT_TRUE(root_.StopHost());
}

TEST_F(PythonJobTest, ABlockLeftNormallyTakesTheVMBack) {
  const pid_t job = StartPython("exit", "42");
  const int status = vsctest::WaitExit(job);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string pid = std::to_string(job);
  ASSERT_TRUE(root_.WaitForLog("Unregister process [" + pid + "]", 5000)) << root_.Log();
  EXPECT_NE(root_.Log().find("Unregister VM [py/g-42]"), std::string::npos);
  EXPECT_TRUE(root_.Cleaned().empty());
  EXPECT_TRUE(root_.StopHost());
}

// An exception out of the block has the VM cleaned at once, while the job
// goes on.
TEST_F(PythonJobTest, ABlockLeftByAnExceptionHasTheVMCleanedAtOnce) {
  const pid_t job = StartPython("raise", "43");
  EXPECT_EQ(vsctest::ReadLine(out_, 20000), "raised\n");
  ASSERT_TRUE(root_.WaitForCleaned(1, 10000)) << root_.Log();
  EXPECT_EQ(root_.Cleaned(), std::vector<std::string>{"esx-07|py|g-43|43|domain"});
  EXPECT_FALSE(vsctest::ProcessGone(job));
  EXPECT_EQ(root_.Log().find("is not running"), std::string::npos);
  kill(job, SIGKILL);
  vsctest::WaitExit(job);
  EXPECT_TRUE(root_.StopHost());
}

TEST_F(PythonJobTest, ACleanupStringThatFailsRaises) {
  root_.WriteFile("fail-once", "");
  const auto failed =
      Run(VSC_PYTHON3, {VSC_PYJOB, "string",
                        vsctest::VisibleCleanupString(9, "E2E", "esx-07", "b", "g-b", "domain")});
  EXPECT_EQ(failed.first, 1);
  EXPECT_EQ(failed.second.rfind("CLEANUP: VM [b] [g-b] on [esx-07]", 0), 0u) << failed.second;
  EXPECT_TRUE(root_.StopHost());
}

}  // namespace
