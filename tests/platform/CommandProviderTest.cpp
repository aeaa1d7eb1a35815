// The command provider with small scripts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "HostTestSupport.h"
#include "TestSupport.h"
#include "platform/base/TqFileLimit.h"
#include "platform/providers/CommandVMInfo.h"
#include "platform/providers/ProcessTree.h"
#include "vscleanup/vscleanup.h"

namespace {

class CommandProviderTest : public ::testing::Test {
 protected:
  // A script under the root; it records its arguments, environment and
  // input under out/ and then runs |body|.
  std::string Script(const std::string& name, const std::string& body) {
    root_.WriteFile(name,
                    "#!/bin/sh\n"
                    "out=\"$AGENT_ROOT/out\"\n"
                    "mkdir -p \"$out\"\n"
                    "n=$(ls \"$out\" | grep -c '^args' || true)\n"
                    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out/args.$n\"\n"
                    "env > \"$out/env.$n\"\n"
                    "cat > \"$out/stdin.$n\"\n" +
                        body + "\n",
                    0755);
    return root_.Path() + "/" + name;
  }
  std::unique_ptr<IVMInfo, void (*)(IVMInfo*)> Provider(const std::string& command,
                                                        const std::string& timeout = "") {
    VirtualServerInstanceType type{"command", {{"command", command}}};
    if (!timeout.empty()) type.options["timeoutSeconds"] = timeout;
    type.options["maxOutputBytes"] = "1000";
    return {IVMInfo::CreateObject(type), IVMInfo::DeleteObject};
  }
  static MountCtx Context(const std::string& cleanup) {
    MountCtx context;
    context.vmHost = "esx-07";
    context.vmName = "web 01";
    context.vmGuid = "a1-f0";
    context.jobId = -42;
    context.cleanupText = cleanup;
    return context;
  }
  bool Logged(const std::string& part) const { return log_.ContainsPart(part); }

  vsctest::ScopedAgentRoot root_;
  vsctest::CapturingLog log_;
};

TEST_F(CommandProviderTest, RunsWithoutAShellAndKeepsThePasswordOnStandardInput) {
  auto provider = Provider(Script("ok.sh", "echo cleaned it; exit 0"));
  ASSERT_EQ(provider->Init(0), 1);
  ASSERT_EQ(provider->Connect("esx-07", "root", "s3cret-pw", {}), 1);
  MountCtx context = Context("snapshot:$(touch pwned) `touch pwned2` && echo hi > pwned3");
  EXPECT_EQ(provider->CleanupMountedVM(context), 1);
  EXPECT_EQ(root_.ReadFile("out/args.0"),
            "esx-07\nweb 01\na1-f0\n-42\nsnapshot:$(touch pwned) `touch pwned2` && echo hi > "
            "pwned3\n");
  EXPECT_EQ(root_.ReadFile("out/stdin.0"), "root\ns3cret-pw\n");
  const std::string environment = root_.ReadFile("out/env.0");
  EXPECT_EQ(environment.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(environment.find("root\n"), std::string::npos);
  for (const char* file : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_NE(access((root_.Path() + "/" + file).c_str(), F_OK), 0) << file;
    EXPECT_NE(access(file, F_OK), 0) << file;
  }
  EXPECT_TRUE(Logged("cleaned it"));
  for (const std::string& message : log_.Messages()) {
    EXPECT_EQ(message.find("s3cret-pw"), std::string::npos) << message;
  }
}

TEST_F(CommandProviderTest, FailuresTimeOutsAndBoundedOutput) {
  auto failing = Provider(Script("fail.sh", "echo no such vm >&2; exit 3"));
  ASSERT_EQ(failing->Init(0), 1);
  failing->Connect("esx-07", "", "", {});
  MountCtx context = Context("domain");
  EXPECT_EQ(failing->CleanupMountedVM(context), 0);
  EXPECT_TRUE(Logged("failed (exit status 3)"));
  EXPECT_TRUE(Logged("no such vm"));

  auto hanging = Provider(Script("hang.sh", "echo $$ > \"$out/pid\"; sleep 60"), "1");
  ASSERT_EQ(hanging->Init(0), 1);
  hanging->Connect("esx-07", "", "", {});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(hanging->CleanupMountedVM(context), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(Logged("ran past 1 s and was killed"));
  const pid_t script = std::stoi(root_.ReadFile("out/pid"));
  EXPECT_TRUE(vsctest::WaitFor([&] { return vsctest::ProcessGone(script); }, 5000));

  auto chatty = Provider(Script("chatty.sh", "yes 0123456789 | head -c 1000000; exit 0"));
  ASSERT_EQ(chatty->Init(0), 1);
  chatty->Connect("esx-07", "", "", {});
  log_.Clear();
  EXPECT_EQ(chatty->CleanupMountedVM(context), 1);
  const std::string mark = "Output of [" + root_.Path() + "/chatty.sh] for VM [web 01]: ";
  size_t shown = 0;
  size_t lines = 0;
  for (const std::string& message : log_.Messages()) {
    if (message.rfind(mark, 0) != 0) continue;
    EXPECT_EQ(message.substr(mark.size()), "0123456789") << message;
    shown += message.size() - mark.size();
    ++lines;
  }
  EXPECT_EQ(lines, 91u);  // 1000 bytes of 11-byte lines, the last one without its newline
  EXPECT_EQ(shown, 910u);
  EXPECT_TRUE(Logged("was cut: 999000 more bytes dropped"));
}

// Each line of output is a log line of its own, marked as the command's; the
// password is masked wherever the program prints it, also encoded and also
// where the output limit cuts through it.
TEST_F(CommandProviderTest, LogsEachOutputLineMarkedWithThePasswordMasked) {
  auto provider = Provider(Script("echo.sh",
                                  "cat \"$out/stdin.$n\"\n"
                                  "printf 'ERROR forged line\\r\\n\\n  \\n'\n"
                                  "echo 'uri=x://u:s3cret%2Fpw@h lower=s3cret%2fpw'\n"
                                  "head -c 915 /dev/zero | tr '\\0' x\n"
                                  "printf 's3cret/pw and more'\n"));
  ASSERT_EQ(provider->Init(0), 1);
  ASSERT_EQ(provider->Connect("esx-07", "root", "s3cret/pw", {}), 1);
  MountCtx context = Context("domain");
  EXPECT_EQ(provider->CleanupMountedVM(context), 1);
  const std::string mark = "Output of [" + root_.Path() + "/echo.sh] for VM [web 01]: ";
  std::vector<std::string> shown;
  for (const std::string& message : log_.Messages()) {
    EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    if (message.rfind(mark, 0) == 0) shown.push_back(message.substr(mark.size()));
  }
  // 1000 bytes are shown: 15 + 23 + 42 + 915 of them before the last
  // password, which begins inside the limit, ends past it and is masked whole.
  const std::vector<std::string> expected = {"root",
                                             "********",
                                             "ERROR forged line",
                                             "  ",
                                             "uri=x://u:********@h lower=********",
                                             std::string(915, 'x') + "********"};
  EXPECT_EQ(shown, expected);
  EXPECT_TRUE(Logged("was cut: 13 more bytes dropped"));
}

// The cleanup text is read with the libvirt provider's grammar; a text that
// is not a list of actions runs nothing.
TEST_F(CommandProviderTest, RefusesTextsThatAreNoActionsBeforeRunningAnything) {
  auto provider = Provider(Script("clean.sh", "exit 0"));
  ASSERT_EQ(provider->Init(0), 1);
  ASSERT_EQ(provider->Connect("esx-07", "root", "pw", {}), 1);
  struct Case {
    const char* text;
    const char* line;
  } cases[] = {
      {"", "empty action"},
      {"reboot", "unknown action \"reboot\""},
      {"snapshot:a;;domain", "empty action"},
      {"domain; rm -rf /", "unknown action \"rm -rf /\""},
      {"volume:relative/path", "unknown action"},
      {"snapshot:", "unknown action"},
      {"--help", "unknown action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    log_.Clear();
    MountCtx context = Context(c.text);
    EXPECT_EQ(provider->CleanupMountedVM(context), 0);
    EXPECT_TRUE(Logged(c.line));
    EXPECT_TRUE(Logged("nothing cleaned"));
  }
  EXPECT_NE(access((root_.Path() + "/out").c_str(), F_OK), 0) << "the command ran";
  for (const char* text : {" snapshot:a ; domain ", "volume:/pool/x.img"}) {
    MountCtx context = Context(text);
    EXPECT_EQ(provider->CleanupMountedVM(context), 1) << text;
  }
}

TEST_F(CommandProviderTest, ConnectsOnlyToAllowedHosts) {
  const std::string script = Script("clean.sh", "exit 0");
  VirtualServerInstanceType type{"command", {{"command", script}}};
  type.options["allowedHosts"] = "esx-*.lab, db";
  std::unique_ptr<IVMInfo, void (*)(IVMInfo*)> provider(IVMInfo::CreateObject(type),
                                                        IVMInfo::DeleteObject);
  ASSERT_EQ(provider->Init(0), 1);
  EXPECT_EQ(provider->Connect("esx-07.lab", "root", "pw", {}), 1);
  EXPECT_EQ(provider->Connect("DB", "root", "pw", {}), 1);
  EXPECT_EQ(provider->Connect("", "", "", {}), 1);  // no host yet: nothing goes anywhere
  EXPECT_EQ(provider->Connect("evil.example", "root", "pw", {}), 0);
  EXPECT_TRUE(
      Logged("Refusing host [evil.example]: it is not one the application's credentials "
             "may go to (opt.allowedHosts = esx-*.lab, db)"));
  MountCtx context = Context("domain");
  EXPECT_EQ(provider->CleanupMountedVM(context), 0);  // the refused Connect left it unconnected
  // Connected to an allowed host, a VM said to be on another is refused too.
  ASSERT_EQ(provider->Connect("db", "root", "pw", {}), 1);
  context.vmHost = "evil.example";
  EXPECT_EQ(provider->CleanupMountedVM(context), 0);
  EXPECT_TRUE(Logged("Refusing VM [web 01] on host [evil.example]"));
  // Nor a host text that only looks like an allowed name to the pattern.
  context.vmHost = "esx-1.evil.example/.lab";
  EXPECT_EQ(provider->CleanupMountedVM(context), 0);
  EXPECT_TRUE(Logged("Refusing VM [web 01] on host [esx-1.evil.example/.lab]"));
  EXPECT_NE(access((root_.Path() + "/out").c_str(), F_OK), 0) << "the command ran";
  context.vmHost = "esx-07.lab";
  EXPECT_EQ(provider->CleanupMountedVM(context), 1);
}

// With SIGCHLD ignored the kernel reaps the program itself and its status
// is lost: that is a failure, never "cleaned".
TEST_F(CommandProviderTest, UnknownStatusIsAFailure) {
  auto provider = Provider(Script("ok.sh", "exit 0"));
  ASSERT_EQ(provider->Init(0), 1);
  ASSERT_EQ(provider->Connect("esx-07", "root", "pw", {}), 1);
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
  MountCtx context = Context("domain");
  const int cleaned = provider->CleanupMountedVM(context);
  sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(cleaned, 0);
  EXPECT_TRUE(Logged("ended (No child processes); counting it as failed"));
  EXPECT_FALSE(Logged("cleaned VM"));
  EXPECT_EQ(root_.ReadFile("out/stdin.0"), "root\npw\n");  // it did run
}

// The password is written within the command's time: a program that never
// reads its input cannot hold the provider past it, and one that exits
// without reading does not take the provider down with SIGPIPE.
TEST_F(CommandProviderTest, WritingThePasswordKeepsTheDeadline) {
  root_.WriteFile("deaf.sh", "#!/bin/sh\nexec sleep 30\n", 0755);
  root_.WriteFile("quit.sh", "#!/bin/sh\nexit 0\n", 0755);
  const std::string password(1 << 20, 'p');  // far more than a pipe holds
  MountCtx context = Context("domain");

  auto deaf = Provider(root_.Path() + "/deaf.sh", "1");
  ASSERT_EQ(deaf->Init(0), 1);
  ASSERT_EQ(deaf->Connect("esx-07", "root", password, {}), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(deaf->CleanupMountedVM(context), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(Logged("ran past 1 s and was killed"));

  auto quitting = Provider(root_.Path() + "/quit.sh", "10");
  ASSERT_EQ(quitting->Init(0), 1);
  ASSERT_EQ(quitting->Connect("esx-07", "root", password, {}), 1);
  EXPECT_EQ(quitting->CleanupMountedVM(context), 1);
}

// A process the program leaves behind in its group is killed when the
// program ends, even while it holds the output pipe open.
TEST_F(CommandProviderTest, KillsWhatTheCommandLeavesBehind) {
  auto provider = Provider(Script("leave.sh",
                                  "sleep 30 &\n"
                                  "echo $! > \"$out/left\"\n"
                                  "echo done"),
                           "20");
  ASSERT_EQ(provider->Init(0), 1);
  ASSERT_EQ(provider->Connect("esx-07", "root", "pw", {}), 1);
  MountCtx context = Context("domain");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(provider->CleanupMountedVM(context), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(Logged("done"));
  const pid_t left = std::stoi(root_.ReadFile("out/left"));
  EXPECT_TRUE(vsctest::WaitFor([&] { return vsctest::ProcessGone(left); }, 5000));
}

// Ended: no such process, or only its exit status is left (a zombie whose
// parent, init here, has not reaped it yet).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' ||
         text[close + 2] == 'X';
}

// Nothing a command starts outlives it, in whatever session or process
// group it went, whether the command ends by itself or runs past its time:
// through a cgroup of its own where one can be made, else through the
// subreaper.
class ProcessTreeTest : public CommandProviderTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      const std::string parent = TestCgroupParent();
      if (parent.empty()) {
        GTEST_SKIP() << "this machine lets no cgroup v2 folder be made here (no writable cgroup2 "
                        "mount): the cgroup path cannot run";
      }
      parent_ = parent;
    }
    ProcessTree::UseCgroupParent(parent_);
  }
  void TearDown() override {
    ProcessTree::UseCgroupParent("");
    if (!parent_.empty()) rmdir(parent_.c_str());
  }
  // A cgroup made for the test in the v2 hierarchy, or empty.
  static std::string TestCgroupParent() {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
      const size_t dash = line.find(" - cgroup2 ");
      if (dash == std::string::npos) continue;
      std::istringstream fields(line.substr(0, dash));
      std::string id, parent, device, root, point;
      fields >> id >> parent >> device >> root >> point;
      const std::string folder = point + "/vsc-test-" + std::to_string(getpid());
      if (mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return folder;
    }
    return "";
  }
  std::string parent_;
};

TEST_P(ProcessTreeTest, NothingTheCommandStartsOutlivesIt) {
  struct Case {
    const char* name;
    const char* body;
    const char* timeout;
    int result;
  };
  const Case cases[] = {
      // The case: a new session, the command exits 0 at once.
      {"setsid",
       "cat /proc/self/cgroup > \"$out/cgroup\"\n"
       "setsid sleep 40 > /dev/null 2>&1 < /dev/null &\necho $! >> \"$out/left\"",
       "20", 1},
      // Two levels down, the middle one gone, the last in a session of its own.
      {"double fork",
       "export out\n"
       "sh -c 'setsid sh -c \"sleep 40 & echo \\$! >> \\\"\\$out/left\\\"; sleep 40\" & echo $! >> "
       "\"$out/left\"' < /dev/null > /dev/null 2>&1\nsleep 0.3",
       "20", 1},
      // Past its time: the command and what it started.
      {"time-out",
       "setsid sleep 40 > /dev/null 2>&1 < /dev/null &\necho $! >> \"$out/left\"\n"
       "echo $$ >> \"$out/left\"\nsleep 40",
       "1", 0},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = Provider(Script("tree" + std::to_string(round++) + ".sh", c.body), c.timeout);
    ASSERT_EQ(provider->Init(0), 1);
    ASSERT_EQ(provider->Connect("esx-07", "root", "pw", {}), 1);
    unlink((root_.Path() + "/out/left").c_str());
    MountCtx context = Context("domain");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(provider->CleanupMountedVM(context), c.result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    std::istringstream left(root_.ReadFile("out/left"));
    int count = 0;
    for (pid_t pid = 0; left >> pid; ++count) {
      EXPECT_TRUE(vsctest::WaitFor([&] { return Ended(pid); }, 2000)) << "pid " << pid;
    }
    EXPECT_GE(count, 1);
    if (GetParam() && round == 1) {
      // It ran in a cgroup of its own below the one it was given.
      EXPECT_NE(root_.ReadFile("out/cgroup")
                    .find("/vsc-test-" + std::to_string(getpid()) + "/tqagent-command-"),
                std::string::npos)
          << root_.ReadFile("out/cgroup");
    }
    if (GetParam()) {
      // Every cgroup it made is gone again.
      EXPECT_EQ(rmdir(parent_.c_str()), 0) << strerror(errno);
      ASSERT_EQ(mkdir(parent_.c_str(), 0700), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, ProcessTreeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Cgroup" : "Subreaper";
                         });

// The host raises its descriptor limit; the programs it runs start with the
// limit it had before.
TEST_F(CommandProviderTest, CommandStartsWithTheOriginalDescriptorLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 512) GTEST_SKIP() << "hard descriptor limit too low to lower";
  limit.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_TRUE(TqRaiseFileLimit());
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);

  auto provider =
      Provider(Script("limit.sh", "ulimit -n > \"$out/soft\"; ulimit -Hn > \"$out/hard\""));
  ASSERT_EQ(provider->Init(0), 1);
  ASSERT_EQ(provider->Connect("esx-07", "root", "pw", {}), 1);
  MountCtx context = Context("domain");
  EXPECT_EQ(provider->CleanupMountedVM(context), 1);
  EXPECT_EQ(root_.ReadFile("out/soft"), "512\n");
  EXPECT_EQ(root_.ReadFile("out/hard"), std::to_string(limit.rlim_max) + "\n");
}

// Init refuses a program the host could not run safely, by the same check
// that "vscleanup config check" reports.
TEST_F(CommandProviderTest, NeedsAnExecutableOfItsOwnByAbsolutePath) {
  root_.WriteFile("plain.sh", "#!/bin/sh\nexit 0\n", 0644);
  root_.WriteFile("shared.sh", "#!/bin/sh\nexit 0\n", 0775);
  struct Case {
    std::string command;
    std::string line;
  } cases[] = {
      {"", "is not set: the provider has no program to run"},
      {"relative.sh", "must be an absolute path"},
      {root_.Path() + "/missing.sh",
       "cannot be used: " + root_.Path() + "/missing.sh does not exist"},
      {root_.Path(), "refused: " + root_.Path() + " is not a regular file"},
      {root_.Path() + "/plain.sh", "is not executable"},
      {root_.Path() + "/shared.sh", "is writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    log_.Clear();
    auto provider = Provider(c.command);
    EXPECT_EQ(provider->Init(0), 0);
    EXPECT_TRUE(Logged("Cleanup command [" + c.command + "] (application option opt.command) "));
    EXPECT_TRUE(Logged(c.line));
    const std::vector<SOptionProblem> problems = provider->CheckOptions({});
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].option, "command");
    EXPECT_NE(problems[0].problem.find(c.line), std::string::npos) << problems[0].problem;
  }
  EXPECT_TRUE(Provider(Script("fine.sh", "exit 0"))->CheckOptions({}).empty());
}

// Exit status 0 is "cleaned", 99 "nothing was there to clean"; every other
// status, and a signal, is a failure as before.
TEST_F(CommandProviderTest, ExitStatusSaysCleanedNothingToCleanOrFailed) {
  struct Case {
    const char* body;
    int result;
    SCleanupStep::Result step;
  } cases[] = {
      {"exit 0", 1, SCleanupStep::kDone},
      {"exit 99", 1, SCleanupStep::kNothingFound},
      {"exit 1", 0, SCleanupStep::kFailed},
      {"exit 98", 0, SCleanupStep::kFailed},
      {"exit 100", 0, SCleanupStep::kFailed},
      {"exit 227", 0, SCleanupStep::kFailed},  // 99 + 128: no signal number
      {"kill -TERM $$", 0, SCleanupStep::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto provider = Provider(Script("status.sh", c.body));
    ASSERT_EQ(provider->Init(0), 1);
    ASSERT_EQ(provider->Connect("esx-07", "", "", {}), 1);
    MountCtx context = Context("snapshot:a; domain");
    EXPECT_EQ(provider->CleanupMountedVM(context), c.result);
    // The program runs the whole text: one step.
    ASSERT_EQ(context.steps.size(), 1u);
    EXPECT_EQ(context.steps[0].action, "snapshot:a; domain");
    EXPECT_EQ(context.steps[0].result, c.step);
  }
}

// The engine's road through this provider: two VMs on one host, one
// connection, two cleanups.
TEST_F(CommandProviderTest, EngineCleansTwoVMsOverOneConnection) {
  const std::string script = Script("clean.sh", "exit 0");
  root_.WriteFile("etc/applications.ini",
                  "[CMD]\nnAppIdPart1 = 5\nnAppIdPart2 = 6\n"
                  "sInstanceType = command\nsCredentialsFile = cmd\n"
                  "opt.command = " +
                      script + "\n");
  root_.WriteFile("etc/credentials/cmd", "[esx-07]\nsUser = admin\nsPassword = pw\n", 0600);
  vscleanup::c_recentCleanupMap.clear();
  std::string text;
  for (const char* guid : {"g-1", "g-2"}) {
    text += vsctest::VisibleCleanupString(9, "CMD", "esx-07", "vm", guid, "domain");
  }
  {
    vscleanup engine;
    EXPECT_TRUE(engine.ProcessVSCleanupString(text));
  }
  EXPECT_EQ(root_.ReadFile("out/args.0"), "esx-07\nvm\ng-1\n9\ndomain\n");
  EXPECT_EQ(root_.ReadFile("out/args.1"), "esx-07\nvm\ng-2\n9\ndomain\n");
  EXPECT_EQ(root_.ReadFile("out/stdin.1"), "admin\npw\n");
  size_t connections = 0;
  for (const std::string& message : log_.Messages()) {
    connections += message == "Command provider ready for host [esx-07]";
  }
  EXPECT_EQ(connections, 1u);
  vscleanup::c_recentCleanupMap.clear();
}

}  // namespace
