// The operator's commands across real processes: vscleanup status against
// the real host with registered jobs, the same without a host (nothing may
// start), and vscleanup run with a table of cleanup strings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <sstream>

#include "E2ESupport.h"
#include "StatusSchema.h"
#include "platform/settings/TqTrustedFile.h"

namespace {

namespace pt = boost::property_tree;

// Drives the vscleanup tool as a separate process and checks its exit code, standard output and
// standard error, which RunTool gathers in a ToolRun. The fixture's root_ supplies the settings,
// the log and the host that the commands talk to, while StartJob adds live jobs for status to
// report. JSON output is parsed into a property tree, and Processes turns its process array into
// an indexable list. Across the tests 0 stands for success, 1 for work or output that failed, 2
// for bad usage and 3 for a service that is not running.
struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the vscleanup tool with |arguments| and collects what it prints;
// with |stdoutPath| its standard output goes to that file instead.
ToolRun RunTool(const std::vector<std::string>& arguments, const char* stdoutPath = nullptr) {
  // Close-on-exec removes the four pipe descriptors from the tool when it starts. The copies that
  // dup2 makes do not carry the flag, so its standard output and error stay connected.
  int out[2];
  int err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  // execv wants writable char pointers, so argv points into these copies; neither they nor program
  // may change before the exec. For {"status", "--json"} argv holds the tool's path, the two words
  // and the closing null.
  std::vector<std::string> copy = arguments;
  std::string program = vsctest::Tool();
  std::vector<char*> argv{&program[0]};
  for (std::string& argument : copy) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // With stdoutPath the output pipe gets no writer in the tool, so the parent reads end of file
    // there and run.out stays empty.
    const int target = stdoutPath != nullptr ? open(stdoutPath, O_WRONLY) : out[1];
    dup2(target, STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent has to drop its own write ends, or reading would not reach end of file after the
  // tool exits.
  close(out[1]);
  close(err[1]);
  ToolRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Both pipes are polled together: reading one to its end first could block the tool on the other
  // once that pipe's buffer is full.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  // Counts the pipes not yet at end of file. From here on the name hides the system call open
  // within this function.
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    // A timeout or an interrupted poll goes back to the loop condition, so the 60 s deadline is
    // checked about once a second even when the tool is silent.
    if (poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed writer may be reported as POLLHUP
      // alone, and the read then returns 0 and ends that pipe. poll ignores the entry once its fd
      // is -1.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(got));
    }
  }
  // Closes what is still open when the deadline, rather than end of file, ended the loop.
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  const int status = vsctest::WaitExit(child);
  // A tool ended by a signal gives -1, which matches none of the exit codes expected below.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The JSON parser stores array elements as children with empty keys, so they are reached by
// walking rather than by name. The order of the document is kept, and get_child throws if
// "processes" is absent.
std::vector<pt::ptree> Processes(const pt::ptree& document) {
  std::vector<pt::ptree> processes;
  for (const auto& entry : document.get_child("processes")) processes.push_back(entry.second);
  return processes;
}

class OperationsTest : public ::testing::Test {
 protected:
  OperationsTest() : root_("[VirtualServer]\nnMaxExponentialBackOffDelayHrs = 4\n") {}

  // Waits up to 20 s for the job's "ready" line, so a caller can go on to query or kill the job
  // knowing that it got that far. The caller has to kill and reap the returned process.
  pid_t StartJob(const std::vector<std::string>& arguments) {
    int out = -1;
    const pid_t child = vsctest::Spawn(vsctest::TestJob(), arguments, &out);
    EXPECT_EQ(vsctest::ReadLine(out, 20000), "ready\n");
    close(out);
    return child;
  }

  vsctest::E2ERoot root_;
};

TEST_F(OperationsTest, StatusShowsRegisteredJobsAndAFailedCleanupWithItsNextAttempt) {
  const pid_t running =
      StartJob({"--job", "77", "--app", "4:2", "--vm", "esx-07", "web 01", "g-1", "snapshot:a"});
  const pid_t failing =
      StartJob({"--job", "78", "--app", "4:2", "--vm", "esx-07", "db", "g-2", "domain"});
  // Written while both jobs are alive and before the kill, so the first cleanup attempt for job 78
  // is the one that fails.
  root_.WriteFile("fail-once", "");
  kill(failing, SIGKILL);
  vsctest::WaitExit(failing);
  // The status request must come after the failed attempt, or the counters and the back-off
  // checked below would not be there yet.
  ASSERT_TRUE(root_.WaitForLog("Failed to cleanup VM [db] [g-2] [domain]", 15000)) << root_.Log();

  const ToolRun json = RunTool({"status", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  pt::ptree document;
  std::istringstream in(json.out);
  ASSERT_NO_THROW(pt::read_json(in, document)) << json.out;
  EXPECT_EQ(vsctest::StatusSchemaViolations(document), "") << json.out;
  EXPECT_EQ(document.get<int>("counters.vms_failed"), 1);
  EXPECT_EQ(document.get<int>("counters.vms_cleaned"), 0);
  const std::vector<pt::ptree> processes = Processes(document);
  // The entries are expected in the order in which the jobs were started: job 77 at index 0 and
  // job 78 at index 1. The assertion also guards that indexing.
  ASSERT_EQ(processes.size(), 2u) << json.out;

  const pt::ptree& alive = processes[0];
  EXPECT_EQ(alive.get<pid_t>("pid"), running);
  EXPECT_EQ(alive.get<std::string>("process_name"), "vsc_testjob");
  EXPECT_EQ(alive.get<int>("job_id"), 77);
  EXPECT_EQ(alive.get<std::string>("app.id"), "E2E");
  EXPECT_EQ(alive.get<int>("app.part1"), 4);
  EXPECT_EQ(alive.get<int>("failed_attempts"), 0);
  EXPECT_EQ(alive.get<std::string>("next_attempt_when"), "process_ends");
  const time_t now = time(nullptr);
  // The registration time is compared with the clock with 60 s of leeway either way, as the exact
  // second is not known to the test.
  EXPECT_LE(std::llabs(alive.get<long long>("registered_at") - now), 60);
  std::vector<pt::ptree> vms;
  for (const auto& vm : alive.get_child("vms")) vms.push_back(vm.second);
  ASSERT_EQ(vms.size(), 1u);
  EXPECT_EQ(vms[0].get<std::string>("host"), "esx-07");
  EXPECT_EQ(vms[0].get<std::string>("name"), "web 01");
  EXPECT_EQ(vms[0].get<std::string>("guid"), "g-1");
  EXPECT_EQ(vms[0].get<std::string>("cleanup"), "snapshot:a");

  const pt::ptree& gone = processes[1];
  EXPECT_EQ(gone.get<pid_t>("pid"), failing);
  EXPECT_EQ(gone.get<int>("failed_attempts"), 1);
  EXPECT_EQ(gone.get<int>("backoff_minutes"), 1);
  EXPECT_EQ(gone.get<std::string>("next_attempt_when"), "at_time");
  // One failed attempt gives a back-off of one minute, so an attempt at second 1000 would put the
  // next at 1060.
  EXPECT_EQ(gone.get<long long>("next_attempt"), gone.get<long long>("last_attempt") + 60);
  EXPECT_NE(gone.get<std::string>("last_failure").find("failed (exit status 1)"),
            std::string::npos);

  const ToolRun table = RunTool({"status"});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  // The job is a child of this test and runs under the same user, so getuid gives the owner that
  // the table should name.
  EXPECT_NE(
      table.out.find("process " + std::to_string(running) + " (vsc_testjob) of " +
                     TqTrustedFile::DescribeUser(getuid()) + ", job 77, application E2E (4:2)"),
      std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("next attempt  when the process ends"), std::string::npos);
  EXPECT_NE(table.out.find("failed        1 cleanup attempt, last "), std::string::npos);
  kill(running, SIGKILL);
  vsctest::WaitExit(running);
  // The failed record waits out its back-off, longer than a stop would wait
  // for it to unregister.
  root_.StopHost(SIGKILL);
}

TEST_F(OperationsTest, StatusWithoutTheServiceStartsNothing) {
  const ToolRun none = RunTool({"status"});
  EXPECT_EQ(none.exitCode, 3);
  EXPECT_NE(none.err.find("the cleanup service is not running"), std::string::npos) << none.err;
  EXPECT_EQ(RunTool({"status", "--json"}).exitCode, 3);
  // Looked at from three sides: no host process, no socket file (stat fails) and no "Host
  // listening" in the log. A host that started and ended again would still show in the log.
  EXPECT_EQ(root_.HostPid(), 0);
  struct stat info {};
  EXPECT_NE(stat((root_.Path() + "/run/ods-host.sock").c_str(), &info), 0);
  EXPECT_EQ(root_.Log().find("Host listening"), std::string::npos);

  // A host that runs other services only: the status request must not load
  // the cleanup service into it.
  TQOnDemandSvcClient client;
  CTqNetwork session;
  // This connection brings up a host with TESTSVC in it, and client and session stay in scope
  // during the status call. Exit code 3 is now expected although a host is running.
  ASSERT_FALSE(vsctest::ConnectService("TESTSVC", client, session).IsError());
  const ToolRun refused = RunTool({"status"});
  EXPECT_EQ(refused.exitCode, 3) << refused.err;
  EXPECT_EQ(root_.Log().find("VSCleanupService::Initialize"), std::string::npos) << root_.Log();
  EXPECT_TRUE(root_.StopHost());
}

TEST_F(OperationsTest, BadUsageExitsTwoNamingWhatIsWrongAndStartsNothing) {
  // problem is the expected start of standard error. The rows also pin how options are read:
  // "--js" is reported under its full name --json, "-xy" by its first letter, and what follows a
  // bare "--" counts as an argument, even "--json".
  struct Case {
    std::vector<std::string> arguments;
    std::string problem;
  } cases[] = {
      {{"status", "--json=1"}, "vscleanup: --json takes no value\n"},
      {{"status", "--js=1"}, "vscleanup: --json takes no value\n"},
      {{"config", "check", "--connect=yes"}, "vscleanup: --connect takes no value\n"},
      {{"status", "--help=x"}, "vscleanup: --help takes no value\n"},
      {{"status", "--bogus=1"}, "vscleanup: unknown option --bogus=1\n"},
      {{"status", "-x"}, "vscleanup: unknown option -x\n"},
      {{"status", "--json", "-x"}, "vscleanup: unknown option -x\n"},
      {{"status", "--json", "-xy"}, "vscleanup: unknown option -x\n"},
      {{"status", "--", "--json"}, "vscleanup: status takes no arguments\n"},
      {{"run"}, "vscleanup: run takes one TEXT\n"},
      {{"config", "check", "twice"}, "vscleanup: the config command is: config check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments.back());
    const ToolRun run = RunTool(c.arguments);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    // Compares the beginning only, since more text may follow. Entries that end in a newline fix
    // the whole first line, while the one for the config command leaves the rest of its line open.
    EXPECT_EQ(run.err.compare(0, c.problem.size(), c.problem), 0) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // Checked after the whole table, so a single row that launched the host would be noticed here.
  EXPECT_EQ(root_.HostPid(), 0);
}

// A report that did not reach its reader is no success: a script that
// saves "status --json" must not take an empty file for an answer.
TEST_F(OperationsTest, OutputThatCannotBeWrittenIsAFailure) {
  const std::string text = vsctest::VisibleCleanupString(30, "E2E", "esx-07", "a", "g-a", "domain");
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"run", text},
           {"status", "--json"},
           {"status"},
           {"config", "check"},
           {"generate", "--job", "1", "--app", "E2E", "--vm-host", "h", "--vm-name", "n",
            "--vm-guid", "g", "--vm-cleanup", "domain"},
           {"status", "--help"}}) {
    SCOPED_TRACE(arguments[0] + " " + (arguments.size() > 1 ? arguments[1] : ""));
    // Writes to /dev/full fail with "no space left", so even a command whose work succeeded has to
    // exit with 1. Standard error still goes to the pipe and can carry the message.
    const ToolRun run = RunTool(arguments, "/dev/full");
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("cannot write standard output"), std::string::npos) << run.err;
  }
  EXPECT_TRUE(root_.StopHost());
}

TEST_F(OperationsTest, RunPrintsEachVMsOutcomeAndExitsOneWhenAnyWasNotCleaned) {
  // Beside the command provider's E2E: a libvirt application on the test
  // driver, and one whose provider type is misspelt.
  root_.WriteFile("etc/applications.ini",
                  root_.ReadFile("etc/applications.ini") +
                      "\n[VIRT]\nnAppIdPart1 = 5\nnAppIdPart2 = 1\nsInstanceType = libvirt\n"
                      "\n[TYPO]\nnAppIdPart1 = 6\nnAppIdPart2 = 1\nsInstanceType = libvrt\n");
  const std::string domain = "6695eb01-f6a4-8304-79aa-97f2502e193f";
  // Differs from domain in the last digit alone, e instead of f, so it is a well-formed GUID that
  // belongs to no domain of the test driver.
  const std::string typo = "6695eb01-f6a4-8304-79aa-97f2502e193e";
  const std::string unreachable = "test+unix:///default?socket=/nonexistent/libvirt-sock";
  auto vm = vsctest::VisibleCleanupString;
  // lines and reasons run in parallel, one entry per printed line, and an empty reason matches any
  // line. The order of the rows matters because they share one host: "skipped as recent" repeats
  // the cleanup of VM a that "all cleaned" has just run, and moved to the front it would be
  // cleaned instead.
  struct Case {
    const char* name;
    std::string text;
    bool failOnce;
    int exitCode;
    std::vector<std::string> lines;    // each line begins with this
    std::vector<std::string> reasons;  // and holds this
  } cases[] = {
      {"all cleaned",
       vm(20, "E2E", "esx-07", "a", "g-a", "domain") +
           vm(20, "E2E", "esx-07", "b", "g-b", "domain"),
       false,
       0,
       {"cleaned VM [a] [g-a] on [esx-07] cleanup [domain]",
        "cleaned VM [b] [g-b] on [esx-07] cleanup [domain]"},
       {"", ""}},
      {"skipped as recent",
       vm(20, "E2E", "esx-07", "a", "g-a", "domain"),
       false,
       0,
       {"skipped VM [a] [g-a] on [esx-07] cleanup [domain]: "},
       {"the same cleanup started within the last 5000 s"}},
      {"one failed",
       vm(21, "E2E", "esx-07", "c", "g-c", "domain") +
           vm(21, "E2E", "esx-07", "d", "g-d", "domain"),
       true,
       1,
       {"failed  VM [c] [g-c] on [esx-07] cleanup [domain]: ",
        "cleaned VM [d] [g-d] on [esx-07] cleanup [domain]"},
       {"the command provider failed: Cleanup command [", ""}},
      {"unknown action",
       vm(22, "VIRT", "test:///default", "test", domain, "bogus:x"),
       false,
       1,
       {"failed  VM [test] [" + domain + "] on [test:///default] cleanup [bogus:x]: "},
       {"nothing cleaned"}},
      {"unreachable host",
       vm(23, "VIRT", unreachable, "test", domain, "domain"),
       false,
       1,
       {"failed  VM [test] [" + domain + "] on [" + unreachable + "] cleanup [domain]: "},
       {"no connection to [" + unreachable + "]: Cannot connect to"}},
      {"unknown provider type",
       vm(24, "TYPO", "esx-07", "e", "g-e", "domain"),
       false,
       1,
       {"failed  VM [e] [g-e] on [esx-07] cleanup [domain]: "},
       {"no VM provider of type \"libvrt\""}},
      {"settings not loadable",
       vm(25, "NOPE", "esx-07", "f", "g-f", "domain"),
       false,
       1,
       {"failed  VM [f] [g-f] on [esx-07] cleanup [domain]: "},
       {"settings of application [NOPE] not loadable: Application [NOPE] is not configured"}},
      // Nothing found is not "cleaned": a GUID with a typo, a snapshot that
      // is not there, a command that says so (exit 99). They count as
      // cleaned all the same (exit 0).
      {"guid with a typo",
       vm(27, "VIRT", "test:///default", "tiny6", typo, "domain"),
       false,
       0,
       {"gone already VM [tiny6] [" + typo + "] on [test:///default] cleanup [domain]"},
       {""}},
      {"no such snapshot",
       vm(28, "VIRT", "test:///default", "test", domain, "snapshot:nosuch"),
       false,
       0,
       {"gone already VM [test] [" + domain + "] on [test:///default] cleanup [snapshot:nosuch]"},
       {""}},
      {"command found nothing",
       vm(29, "E2E", "esx-07", "g", "g-g", "snapshot:gone"),
       false,
       0,
       {"gone already VM [g] [g-g] on [esx-07] cleanup [snapshot:gone]"},
       {""}},
      // A revert to a snapshot that is missing fails; each action says
      // what became of it.
      {"revert to a missing snapshot",
       vm(30, "VIRT", "test:///default", "test", domain, "revert:nosuch;snapshot:x"),
       false,
       1,
       {"failed  VM [test] [" + domain +
        "] on [test:///default] cleanup [revert:nosuch;snapshot:x] (revert:nosuch failed; "
        "snapshot:x not run): "},
       {"has no snapshot [nosuch] to revert to"}},
      // What the string carries reaches the terminal escaped, one line per
      // VM.
      {"texts escaped",
       vm(31, "E2E", "esx-07", "\x1b]0;owned\a\x1b[2J", "g-h", "domain") +
           vm(31, "E2E", "esx-07", "n\ncleaned VM [forged] [x] on [y] cleanup [z]", "g-i",
              "domain"),
       false,
       0,
       {"cleaned VM [\\x1b]0;owned\\x07\\x1b[2J] [g-h] on [esx-07] cleanup [domain]",
        "cleaned VM [n\\ncleaned VM [forged] [x] on [y] cleanup [z]] [g-i] on [esx-07] cleanup "
        "[domain]"},
       {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created right before the run that needs it, so no earlier row can use it up. In "one failed"
    // VM c meets the failure and VM d, next in the same string, is cleaned.
    if (c.failOnce) root_.WriteFile("fail-once", "");
    const ToolRun run = RunTool({"run", c.text});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The count has to match before the loop indexes both lists. It also proves the escaping: a
    // raw newline in the name of the "texts escaped" row would give three lines instead of two.
    ASSERT_EQ(lines.size(), c.lines.size()) << run.out << run.err;
    for (size_t i = 0; i < lines.size(); ++i) {
      // The expected text has to stand at the start of the line, so an outcome word inside a VM's
      // name cannot satisfy it. "failed" is followed by two blanks, which lines it up with
      // "cleaned" and "skipped".
      EXPECT_EQ(lines[i].compare(0, c.lines[i].size(), c.lines[i]), 0) << lines[i];
      EXPECT_NE(lines[i].find(c.reasons[i]), std::string::npos) << lines[i];
    }
  }
  const ToolRun notAString = RunTool({"run", "hello"});
  EXPECT_EQ(notAString.exitCode, 1);
  EXPECT_NE(notAString.err.find("not a cleanup string"), std::string::npos);

  // The C function keeps its meaning: the string was read and the settings
  // loaded, so it succeeds although the VM was not cleaned.
  const pid_t job =
      vsctest::Spawn(vsctest::TestJob(),
                     {"--string", vm(26, "VIRT", "test:///default", "test", domain, "bogus:y")});
  const int status = vsctest::WaitExit(job);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const ToolRun counted = RunTool({"status", "--json"});
  pt::ptree document;
  std::istringstream in(counted.out);
  ASSERT_NO_THROW(pt::read_json(in, document)) << counted.out;
  // Twelve table rows and the string given to the test job make 13; "hello" does not count.
  EXPECT_EQ(document.get<int>("counters.cleanup_strings"), 13);
  // Two from "all cleaned", VM d, three gone already and two from "texts escaped" make 8.
  EXPECT_EQ(document.get<int>("counters.vms_cleaned"), 8);  // gone already included
  EXPECT_EQ(document.get<int>("counters.vms_gone_already"), 3);
  EXPECT_EQ(document.get<int>("counters.vms_skipped_recent"), 1);
  // VM c, one VM each from the rows for unknown action, unreachable host, unknown provider type,
  // settings not loadable and missing revert snapshot, and the test job's bogus:y make 7. With 8
  // cleaned and 1 skipped that accounts for all 16 VMs sent. A new row in the table changes these
  // totals.
  EXPECT_EQ(document.get<int>("counters.vms_failed"), 7);
  // The service's log says it too.
  EXPECT_NE(root_.Log().find("VM [tiny6] [" + typo +
                             "] [domain] was gone already: nothing found to clean"),
            std::string::npos);
  EXPECT_TRUE(root_.StopHost());
}

}  // namespace
