// The vscleanup tool, run as a user would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "E2ESupport.h"
#include "vscleanup/vscleanup.h"

namespace {

using vsctest::Spawn;
using vsctest::Tool;

// status is the exit code, or -1 when the command did not exit normally. output and error are the
// complete streams, newlines included.
struct Outcome {
  int status;
  std::string output;
  std::string error;
};

// Runs the tool to its end, collecting standard output and error.
Outcome RunTool(const std::vector<std::string>& arguments, const std::string& root) {
  // The shell's redirection empties both files at each run, so a test that calls Run several times
  // reads only the latest output.
  const std::string out = root + "/tool.out";
  const std::string err = root + "/tool.err";
  // Single quotes carry blanks and double quotes through the shell unchanged, which cleanup
  // strings need. An argument must therefore hold no single quote of its own.
  std::string command = "'" + Tool() + "'";
  for (const std::string& arg : arguments) command += " '" + arg + "'";
  command += " >'" + out + "' 2>'" + err + "'";
  const int status = std::system(command.c_str());
  auto read = [](const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    std::string text;
    if (file == nullptr) return text;
    char buffer[4096];
    // The last block is usually shorter than the buffer, so the text is appended by the count read
    // and not as a C string.
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
      text.append(buffer, got);
    std::fclose(file);
    return text;
  };
  // std::system returns a wait status, not an exit code: an exit with 2 must be unpacked by
  // WEXITSTATUS before it compares equal to 2.
  return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(out), read(err)};
}

// GoogleTest builds a new fixture for each test, so the list of cleaned VMs starts afresh with
// root_, but adds up over several runs within one test.
class WatchTest : public ::testing::Test {
 protected:
  Outcome Run(const std::vector<std::string>& arguments) {
    return RunTool(arguments, root_.Path());
  }

  vsctest::E2ERoot root_;
};

TEST_F(WatchTest, CheckGenerateAndUsage) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* output;  // prefix of standard output; null: not checked
    const char* error;   // part of standard error; null: not checked
  } cases[] = {
      {{"check", "VSBEX -j 1"}, 0, "", nullptr},
      {{"check", "hello"}, 1, "", nullptr},
      {{"check"}, 2, nullptr, "check takes one TEXT"},
      {{"generate", "--job", "42", "--app", "APP17", "--vm-host", "esx-07", "--vm-name", "web 01",
        "--vm-guid", "a1-f0", "--vm-cleanup", "snap-19"},
       0,
       "VSBEX -j 42 -a APP17 -vmHost \"esx-07\" -vmName \"web 01\" -vmGuid \"a1-f0\" -vmCleanup "
       "\"snap-19\" \n",
       nullptr},
      {{"generate", "--job", "4x", "--app", "A", "--vm-host", "h", "--vm-name", "n", "--vm-guid",
        "g", "--vm-cleanup", "c"},
       2,
       nullptr,
       "--job must be a whole decimal number"},
      {{"generate", "--job", "1", "--app", "A", "--vm-host", "h\"x", "--vm-name", "n", "--vm-guid",
        "g", "--vm-cleanup", "c"},
       2,
       nullptr,
       "may not hold a double quote"},
      {{"generate", "--job", "1"}, 2, nullptr, "--app is missing"},
      {{"run", "not one"}, 1, nullptr, "not a cleanup string"},
      {{"watch", "--job", "1", "--app", "4:2"}, 2, nullptr, "no COMMAND after --"},
      {{"watch", "--job", "1", "--app", "x", "--", "true"}, 2, nullptr, "no application [x] in "},
      {{"generate", "--job", "7", "--app", "4:2", "--vm-host", "h", "--vm-name", "n", "--vm-guid",
        "g", "--vm-cleanup", "domain"},
       0,
       "VSBEX -j 7 -a E2E -vmHost \"h\"",
       nullptr},
      {{"generate", "--job", "7", "--app", "99:9", "--vm-host", "h", "--vm-name", "n", "--vm-guid",
        "g", "--vm-cleanup", "domain"},
       2,
       nullptr,
       "no application with the id numbers 99:9 in "},
      {{"frobnicate"}, 2, nullptr, "unknown command frobnicate"},
      {{}, 2, nullptr, "no command given"},
      {{"--help"}, 0, "usage: vscleanup COMMAND", nullptr},
      {{"watch", "--help"}, 0, "usage: vscleanup watch", nullptr},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Run(c.arguments);
    const std::string name = c.arguments.empty() ? "(none)" : c.arguments[0];
    EXPECT_EQ(outcome.status, c.status) << name << ": " << outcome.error;
    if (c.output != nullptr) {
      EXPECT_EQ(outcome.output.compare(0, std::strlen(c.output), c.output), 0)
          << name << ": " << outcome.output;
    }
    if (c.error != nullptr) {
      EXPECT_NE(outcome.error.find(c.error), std::string::npos) << name << ": " << outcome.error;
    }
  }
}

// What watch can tell before its command runs is refused then, and the
// command does not run: --vm with a value left out, an application that is
// not there, a VM its provider could not clean.
TEST_F(WatchTest, RefusesWhatCannotWorkBeforeTheCommandRuns) {
  root_.WriteFile("etc/applications.ini",
                  root_.ReadFile("etc/applications.ini") +
                      "\n[VIRT]\nnAppIdPart1 = 5\nnAppIdPart2 = 1\nsInstanceType = libvirt\n"
                      "\n[NONUMBERS]\nsInstanceType = command\n");
  const std::string uuid = "6695eb01-f6a4-8304-79aa-97f2502e193f";
  const std::vector<std::string> command = {"--", "/bin/sh", "-c", "touch \"$AGENT_ROOT/ran\""};
  struct Case {
    std::vector<std::string> arguments;  // the command follows
    const char* error;
  } cases[] = {
      {{"--vm", "esx-07", "n", "g"}, "\"--\" stands where CLEANUP should be"},
      {{"--vm", "esx-07", "n", "g", "domain", "--vm", "esx-07", "m"},
       "\"--\" stands where GUID should be"},
      {{"--vm", "esx-07", "--vm", "g", "domain"}, "\"--vm\" stands where NAME should be"},
      {{"--vm", "esx-07", "", "g", "domain"}, "\"\" stands where NAME should be"},
      {{"--vm", "--job", "n", "g", "domain"}, "\"--job\" stands where HOST should be"},
      {{"--app", "99:9", "--vm", "esx-07", "n", "g", "domain"},
       "no application with the id numbers 99:9 in "},
      {{"--app", "NOSUCH", "--vm", "esx-07", "n", "g", "domain"}, "no application [NOSUCH] in "},
      {{"--app", "NONUMBERS", "--vm", "esx-07", "n", "g", "domain"},
       "application [NONUMBERS] has no nAppIdPart1 and nAppIdPart2"},
      {{"--app", "VIRT", "--vm", "test:///default", "tiny6", "6695eb01-typo", "domain"},
       "--vm [tiny6]: the libvirt provider of application [VIRT] cannot clean it: malformed "
       "GUID [6695eb01-typo]"},
      {{"--app", "4:2", "--vm", "esx-07", "n", "g", "snapshot:a;reboot"},
       "--vm [n]: the command provider of application [E2E] cannot clean it: cleanup text "
       "[snapshot:a;reboot]: unknown action \"reboot\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"watch", "--job", "1"};
    if (std::find(c.arguments.begin(), c.arguments.end(), "--app") == c.arguments.end()) {
      arguments.insert(arguments.end(), {"--app", "4:2"});
    }
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    arguments.insert(arguments.end(), command.begin(), command.end());
    SCOPED_TRACE(c.error);
    const Outcome outcome = Run(arguments);
    EXPECT_EQ(outcome.status, 2) << outcome.error;
    EXPECT_NE(outcome.error.find(c.error), std::string::npos) << outcome.error;
  }
  EXPECT_NE(access((root_.Path() + "/ran").c_str(), F_OK), 0) << "a refused watch ran its command";
  // The application's id string does as its numbers, for both providers.
  Outcome outcome = Run({"watch", "--job", "8", "--app", "E2E", "--vm", "esx-07", "a", "g-a",
                         "domain", "--", "/bin/sh", "-c", "exit 4"});
  EXPECT_EQ(outcome.status, 4) << outcome.error;
  ASSERT_TRUE(root_.WaitForCleaned(1, 5000)) << root_.Log();
  EXPECT_EQ(root_.Cleaned(), std::vector<std::string>{"esx-07|a|g-a|8|domain"});
  outcome = Run({"watch", "--job", "9", "--app", "VIRT", "--vm", "test:///default", "test", uuid,
                 "snapshot:none", "--", "/bin/sh", "-c", "exit 0"});
  EXPECT_EQ(outcome.status, 0) << outcome.error;
  EXPECT_TRUE(root_.StopHost());
}

// A command that exited 0 took its VMs back only if the service heard so:
// when the unregistration cannot be sent, the watch fails.
TEST_F(WatchTest, AFailedUnregisterIsAFailure) {
  // The command kills the host, waits until it is gone for good and leaves
  // a run folder no client trusts, so that no host can be reached again.
  // Gone for good is a zombie with no thread left: the leader turns zombie
  // while its other threads still hold the sockets, and a request sent
  // then would still be taken in.
  const std::string run = root_.Path() + "/run";
  const std::string gone =
      "p=$(cat '" + run +
      "/ods-host.pid') && kill -9 $p && "
      "while s=$(cut -d\" \" -f3 /proc/$p/stat 2>/dev/null) && "
      "{ [ \"$s\" != Z ] || [ $(ls /proc/$p/task | wc -l) -gt 1 ]; }; do sleep 0.01; done";
  const Outcome outcome =
      Run({"watch", "--job", "3", "--app", "4:2", "--vm", "esx-07", "a", "g-a", "domain", "--",
           "/bin/sh", "-c", gone + " && chmod 0777 '" + run + "' && exit 0"});
  chmod(run.c_str(), 0700);
  EXPECT_EQ(outcome.status, 1) << outcome.error;
  EXPECT_NE(outcome.error.find("vscleanup watch: cannot unregister from the cleanup service"),
            std::string::npos)
      << outcome.error;
}

// A good string exits 0 and leaves a record of host, VM name, guid, job and cleanup text, in that
// order. A well-formed string whose application has no loadable settings exits 1.
TEST_F(WatchTest, RunExecutesCleanupStrings) {
  std::string text = vsctest::VisibleCleanupString(3, "E2E", "esx-07", "vm", "g-1", "domain");
  Outcome outcome = Run({"run", text});
  EXPECT_EQ(outcome.status, 0) << outcome.error;
  EXPECT_EQ(root_.Cleaned(), std::vector<std::string>{"esx-07|vm|g-1|3|domain"});

  text = vsctest::VisibleCleanupString(3, "NOAPP", "esx-07", "vm", "g-2", "domain");
  outcome = Run({"run", text});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.error.find("settings of application [NOAPP] not loadable"), std::string::npos)
      << outcome.error;
  // 25 is the length of the expected prefix, its two blanks after "failed" and the one at the end
  // included. What follows "on" is left unchecked.
  EXPECT_EQ(outcome.output.compare(0, 25, "failed  VM [vm] [g-2] on "), 0) << outcome.output;
  // One newline means that the failure is reported in a single line of standard error.
  EXPECT_EQ(std::count(outcome.error.begin(), outcome.error.end(), '\n'), 1);
  EXPECT_TRUE(root_.StopHost());
}

// The three watches share one root, so the cleaned list grows from run to run and the counts
// waited for are totals.
TEST_F(WatchTest, WatchReportsHowTheCommandEnded) {
  // Exit 0: the job took its VMs back.
  Outcome outcome = Run({"watch", "--job", "1", "--app", "4:2", "--vm", "esx-07", "a", "g-a",
                         "domain", "--", "/bin/sh", "-c", "exit 0"});
  EXPECT_EQ(outcome.status, 0) << outcome.error;
  // A failure: the VMs are cleaned at once and the status passed on.
  outcome = Run({"watch", "--job", "2", "--app", "4:2", "--vm", "esx-07", "b", "g-b", "domain",
                 "--vm", "esx-07", "c", "g-c", "domain", "--", "/bin/sh", "-c", "exit 3"});
  EXPECT_EQ(outcome.status, 3) << outcome.error;
  ASSERT_TRUE(root_.WaitForCleaned(2, 5000));
  // Comparing the whole list also proves that g-a of the first watch was not cleaned, since its
  // command ended with 0.
  EXPECT_EQ(root_.Cleaned(),
            (std::vector<std::string>{"esx-07|b|g-b|2|domain", "esx-07|c|g-c|2|domain"}));
  // A command that cannot run is a failure too.
  outcome = Run({"watch", "--job", "3", "--app", "4:2", "--vm", "esx-07", "d", "g-d", "domain",
                 "--", "/nonexistent/command"});
  // 127 is the status shells use for a command that was not found.
  EXPECT_EQ(outcome.status, 127);
  EXPECT_NE(outcome.error.find("cannot run /nonexistent/command"), std::string::npos);
  // Three is the two VMs of job 2 plus g-d.
  ASSERT_TRUE(root_.WaitForCleaned(3, 5000));
  EXPECT_TRUE(root_.StopHost());
}

TEST_F(WatchTest, AWatchLeftWithSigchldIgnoredStillWaitsForItsCommand) {
  // Its parent ignored SIGCHLD, and an ignored signal stays ignored across
  // exec: the watch must still see its command end, pass its status on and
  // have its VMs cleaned, and the command gets the disposition as it was.
  int out = -1;
  const pid_t watch =
      Spawn(Tool(),
            {"watch", "--job", "7", "--app", "4:2", "--vm", "esx-07", "h", "g-h", "domain", "--",
             // Prints its line and exits 2 for the missing file.
             "grep", "SigIgn", "/proc/self/status", "/nonexistent"},
            &out, {SIGCHLD});
  // The command inherits the watch's standard output, so this pipe delivers grep's line. As grep
  // reads /proc/self/status, the mask is that of the command itself after exec.
  const std::string ignored = vsctest::ReadLine(out, 20000);
  close(out);
  int status = -1;
  // WNOHANG makes waitpid return 0 while the watch still runs, so a watch that never ends fails
  // the test at the time limit instead of hanging it.
  ASSERT_TRUE(vsctest::WaitFor([&] { return waitpid(watch, &status, WNOHANG) == watch; }, 20000))
      << "the watch still waits for a command that ended";
  // grep exits 2 for the missing file even though it found a match, so a status of 0 made up by
  // the watch could not pass.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  ASSERT_TRUE(root_.WaitForCleaned(1, 5000)) << root_.Log();
  EXPECT_EQ(root_.Cleaned(), std::vector<std::string>{"esx-07|h|g-h|7|domain"});
  // The mask of ignored signals, bit n - 1 for signal n.
  const size_t mask = ignored.find("SigIgn:");
  ASSERT_NE(mask, std::string::npos) << ignored;
  // mask + 7 skips "SigIgn:", and stoull skips the tab before the hex digits. Where SIGCHLD is 17,
  // the bit tested is bit 16, 0x10000.
  EXPECT_NE(std::stoull(ignored.substr(mask + 7), nullptr, 16) & (1ull << (SIGCHLD - 1)), 0u)
      << ignored;
  EXPECT_TRUE(root_.StopHost());
}

TEST_F(WatchTest, SignalsReachTheCommandAndAKilledWatchIsCleanedUp) {
  int out = -1;
  // SIGTERM is passed on; the command dies of it and the VMs are cleaned.
  pid_t watch = Spawn(Tool(),
                      {"watch", "--job", "4", "--app", "4:2", "--vm", "esx-07", "e", "g-e",
                       "domain", "--", "/bin/sh", "-c", "echo up; exec sleep 60"},
                      &out);
  // Waiting for "up" makes sure that the command is running before the signal is sent. The exec
  // then puts sleep in the shell's place, under the same pid.
  ASSERT_EQ(vsctest::ReadLine(out, 20000), "up\n");
  close(out);
  kill(watch, SIGTERM);
  const int status = vsctest::WaitExit(watch);
  // With SIGTERM as 15 this is 143. WIFEXITED shows that the watch outlived the signal and exited
  // by itself.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
  ASSERT_TRUE(root_.WaitForCleaned(1, 5000));

  // The watch itself killed: its command goes too, the monitor cleans.
  watch = Spawn(Tool(),
                {"watch", "--job", "5", "--app", "4:2", "--vm", "esx-07", "f", "g-f", "domain",
                 "--", "/bin/sh", "-c", "echo $$; exec sleep 60"},
                &out);
  const std::string line = vsctest::ReadLine(out, 20000);
  close(out);
  ASSERT_FALSE(line.empty());
  // The shell prints its own pid, and exec keeps it, so this is also the pid of sleep. stoi stops
  // at the newline.
  const pid_t command = std::stoi(line);
  // SIGKILL cannot be caught, so the watch has no chance to pass on a signal or clean up: ending
  // the command and cleaning g-f must happen without it.
  kill(watch, SIGKILL);
  vsctest::WaitExit(watch);
  // The command is a child of the watch, not of this test, so it cannot be waited for with waitpid
  // and is polled instead.
  EXPECT_TRUE(vsctest::WaitFor([&] { return vsctest::ProcessGone(command); }, 5000));
  // The total of two includes g-e from the first half, so g-f must be the last entry.
  ASSERT_TRUE(root_.WaitForCleaned(2, 15000)) << root_.Log();
  EXPECT_EQ(root_.Cleaned().back(), "esx-07|f|g-f|5|domain");
  EXPECT_TRUE(root_.StopHost());
}

}  // namespace
