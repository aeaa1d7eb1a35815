// One host of root serving the jobs of several real users: members of the
// allowed group reach it and have their VMs cleaned, a user outside it is
// told which group to join and starts no host of its own, users do not see
// or touch each other's jobs, applications restricted to a group refuse the
// others, and one user's quota leaves room for everyone else.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "E2ESupport.h"
#include "TestUsers.h"

namespace {

constexpr char kMembers[] = "vsctest-members";
constexpr char kLab[] = "vsctest-lab";

// Copies the file |from| (following links) to |to| with |mode|.
void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
  chmod(to.c_str(), mode);
}

// |options| with its log_path=... (if any) pointing into |folder|.
std::string WithLogPath(const std::string& options, const std::string& folder,
                        const std::string& name) {
  std::string out;
  size_t start = 0;
  while (start <= options.size()) {
    size_t end = options.find(':', start);
    if (end == std::string::npos) end = options.size();
    const std::string option = options.substr(start, end - start);
    if (!option.empty()) {
      if (!out.empty()) out += ':';
      out += option.rfind("log_path=", 0) == 0 ? "log_path=" + folder + "/" + name : option;
    }
    start = end + 1;
  }
  return out;
}

class SharedHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = vsctest::TestAccount("vsctest-alice", kMembers);
    alice_ = vsctest::TestAccount("vsctest-alice", kLab);
    bob_ = vsctest::TestAccount("vsctest-bob", kMembers);
    other_ = vsctest::TestAccount("vsctest-other");
    ASSERT_TRUE(alice_.found && bob_.found && other_.found) << "cannot make the test users";
    UseSettings("");
    // The members reach the root's settings and the programs, which the
    // build tree may keep from them: they get copies of their own.
    for (const std::string& folder : {root_.Path(), root_.Etc()}) chmod(folder.c_str(), 0755);
    chmod((root_.Etc() + "/settings.ini").c_str(), 0644);
    chmod((root_.Etc() + "/applications.ini").c_str(), 0644);
    for (const char* folder : {"/opt", "/opt/bin", "/opt/lib", "/reports"}) {
      mkdir((root_.Path() + folder).c_str(), 0755);
    }
    chmod((root_.Path() + "/reports").c_str(), 01777);
    CopyFile(vsctest::TestJob(), root_.Path() + "/opt/bin/vsc_testjob", 0755);
    CopyFile(vsctest::Tool(), root_.Path() + "/opt/bin/vscleanup", 0755);
    for (const char* library : {"libvscleanup.so.1", "libtqplatform.so.1"}) {
      CopyFile(vsctest::LibraryDir() + "/" + library, root_.Path() + "/opt/lib/" + library, 0755);
    }
    environment_ = {"LD_LIBRARY_PATH=" + root_.Path() + "/opt/lib", "HOME=/"};
    // Sanitizer reports of the members' processes go where they can write.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      const char* options = std::getenv(name);
      if (options != nullptr) {
        environment_.push_back(std::string(name) + "=" +
                               WithLogPath(options, root_.Path() + "/reports", name));
      }
    }
  }

  void TearDown() override {
    root_.StopHost();
    // A sanitizer report of a member's process fails the test.
    DIR* reports = opendir((root_.Path() + "/reports").c_str());
    if (reports == nullptr) return;
    while (dirent* entry = readdir(reports)) {
      if (entry->d_name[0] == '.') continue;
      ADD_FAILURE() << "sanitizer report " << entry->d_name << ":\n"
                    << root_.ReadFile(std::string("reports/") + entry->d_name);
    }
    closedir(reports);
  }

  // The root's settings: the members' group may use the host.
  static std::string Settings(const std::string& more = "") {
    return std::string(
               "[VirtualServer]\nnMaxExponentialBackOffDelayHrs = 0\n[Host]\n"
               "sAllowedGroup = ") +
           kMembers + "\n" + more;
  }
  // The library is named up front: a member's client cannot write root's
  // settings.
  void UseSettings(const std::string& more) {
    root_.WriteSettings(Settings(more),
                        "sLNVSCLEANUP = " + vsctest::LibraryDir() + "/libvscleanup.so\n", 1);
    chmod((root_.Etc() + "/settings.ini").c_str(), 0644);
  }

  // Starts the host as root, as the system instance would be.
  void StartHost() {
    const pid_t launcher = vsctest::Spawn(vsctest::HostProgram(), {"--detach"});
    const int status = vsctest::WaitExit(launcher);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << root_.Log();
  }

  struct Job {
    pid_t pid = -1;
    bool ready = false;
    std::string errors;  // its standard error, once it ended
  };
  // Starts the test job as |user|; waits for it to say it registered.
  Job StartJob(const vsctest::TestUser& user, const std::vector<std::string>& arguments) {
    Job job;
    int out = -1;
    job.pid = vsctest::SpawnAs(user, root_.Path() + "/opt/bin/vsc_testjob", arguments, environment_,
                               &out, &errors_);
    job.ready = vsctest::ReadLine(out, 20000) == "ready\n";
    close(out);
    return job;
  }
  // Runs |program| (under opt/bin) as |user| to its end: exit code, output.
  std::pair<int, std::string> Run(const vsctest::TestUser& user, const std::string& program,
                                  const std::vector<std::string>& arguments,
                                  std::string* errors = nullptr) {
    int out = -1;
    int err = -1;
    const pid_t child = vsctest::SpawnAs(user, root_.Path() + "/opt/bin/" + program, arguments,
                                         environment_, &out, &err);
    const std::string output = vsctest::ReadAll(out, 30000);
    const std::string said = vsctest::ReadAll(err, 5000);
    close(out);
    close(err);
    if (errors != nullptr) *errors = said;
    const int status = vsctest::WaitExit(child);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output + said};
  }
  // Kills a job and waits until it is gone.
  static void Kill(const Job& job) {
    kill(job.pid, SIGKILL);
    vsctest::WaitExit(job.pid);
  }

  vsctest::E2ERoot root_{Settings()};
  vsctest::TestUser alice_;
  vsctest::TestUser bob_;
  vsctest::TestUser other_;
  std::vector<std::string> environment_;
  int errors_ = -1;
};

TEST_F(SharedHostTest, AMembersKilledJobIsCleanedByRootsHost) {
  StartHost();
  struct stat folder {};
  ASSERT_EQ(stat((root_.Path() + "/run").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_gid, vsctest::TestGroup(kMembers));
  EXPECT_EQ(folder.st_mode & 07777, 0750u);
  struct stat socket {};
  ASSERT_EQ(stat((root_.Path() + "/run/ods-host.sock").c_str(), &socket), 0);
  EXPECT_EQ(socket.st_mode & 0777, 0660u);
  struct stat lock {};
  ASSERT_EQ(stat((root_.Path() + "/run/ods-host.lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 0777, 0600u);

  const Job job = StartJob(
      alice_, {"--job", "31", "--app", "4:2", "--vm", "esx-07", "alice-vm", "g-31", "domain"});
  ASSERT_TRUE(job.ready) << vsctest::ReadAll(errors_, 1000) << root_.Log();
  const auto status = Run(alice_, "vscleanup", {"status"});
  EXPECT_EQ(status.first, 0) << status.second;
  EXPECT_NE(status.second.find("process " + std::to_string(job.pid) + " (vsc_testjob) of " +
                               vsctest::UserText(alice_) + ", job 31"),
            std::string::npos)
      << status.second;
  Kill(job);
  // Its death is seen at once (the walk would take up to 5 s).
  ASSERT_TRUE(root_.WaitForCleaned(1, 4000)) << root_.Log();
  EXPECT_EQ(root_.Cleaned(), (std::vector<std::string>{"esx-07|alice-vm|g-31|31|domain"}));
}

TEST_F(SharedHostTest, AUserOutsideTheGroupIsToldWhichGroupToJoinAndStartsNoHost) {
  StartHost();
  const pid_t host = root_.HostPid();
  std::string errors;
  const auto job = Run(other_, "vsc_testjob", {"--job", "32", "--app", "4:2", "--exit"}, &errors);
  EXPECT_NE(job.first, 0);
  EXPECT_NE(errors.find("permission denied: add vsctest-other to group vsctest-members"),
            std::string::npos)
      << errors;
  const auto status = Run(other_, "vscleanup", {"status"});
  EXPECT_NE(status.first, 0);
  EXPECT_NE(status.second.find("permission denied: add vsctest-other to group vsctest-members"),
            std::string::npos)
      << status.second;
  // Nothing of that user was started, and the host is still the one.
  EXPECT_EQ(root_.HostPid(), host);
  EXPECT_EQ(
      std::system(("pgrep -u " + std::to_string(other_.uid) + " ods-host >/dev/null").c_str()),
      256);
}

TEST_F(SharedHostTest, UsersNeitherSeeNorTouchEachOthersJobs) {
  StartHost();
  const Job alices =
      StartJob(alice_, {"--job", "41", "--app", "4:2", "--vm", "esx-07", "a-vm", "g-41", "domain"});
  const Job bobs =
      StartJob(bob_, {"--job", "42", "--app", "4:2", "--vm", "esx-07", "b-vm", "g-42", "domain"});
  ASSERT_TRUE(alices.ready && bobs.ready) << root_.Log();
  const auto seenByBob = Run(bob_, "vscleanup", {"status", "--json"});
  EXPECT_EQ(seenByBob.second.find("a-vm"), std::string::npos) << seenByBob.second;
  EXPECT_NE(seenByBob.second.find("b-vm"), std::string::npos) << seenByBob.second;
  EXPECT_NE(seenByBob.second.find("\"own_processes_only\": true"), std::string::npos);
  const auto seenByRoot = Run(vsctest::TestUser{true, "root", 0, 0, {0}}, "vscleanup", {"status"});
  EXPECT_NE(seenByRoot.second.find("of " + vsctest::UserText(alice_) + ", job 41"),
            std::string::npos)
      << seenByRoot.second;
  EXPECT_NE(seenByRoot.second.find("of " + vsctest::UserText(bob_) + ", job 42"),
            std::string::npos);
  Kill(bobs);
  ASSERT_TRUE(root_.WaitForCleaned(1, 4000)) << root_.Log();
  EXPECT_EQ(root_.Cleaned(), (std::vector<std::string>{"esx-07|b-vm|g-42|42|domain"}));
  Kill(alices);
  ASSERT_TRUE(root_.WaitForCleaned(2, 4000)) << root_.Log();
}

TEST_F(SharedHostTest, AnApplicationOfOneGroupRefusesTheOtherMembers) {
  root_.WriteFile("etc/applications.ini",
                  root_.ReadFile("etc/applications.ini") +
                      "\n[LAB]\nnAppIdPart1 = 4\nnAppIdPart2 = 3\nsInstanceType = command\n"
                      "opt.timeoutSeconds = 3\nopt.command = " +
                      root_.Path() + "/cleanup.sh\nsAllowedGroups = " + kLab + "\n",
                  0644);
  StartHost();
  // Bob is no member of the lab: his registration is refused, so nothing
  // is cleaned with the lab's credentials when his job dies.
  const Job bobs =
      StartJob(bob_, {"--job", "51", "--app", "4:3", "--vm", "esx-07", "b-vm", "g-51", "domain"});
  ASSERT_TRUE(bobs.ready);
  ASSERT_TRUE(root_.WaitForLog("Refusing the registration of job 51", 5000)) << root_.Log();
  EXPECT_TRUE(root_.Log().find("application [LAB] may not be used by " + vsctest::UserText(bob_)) !=
              std::string::npos);
  Kill(bobs);
  const std::string text =
      vsctest::VisibleCleanupString(52, "LAB", "esx-07", "b-string", "g-52", "domain");
  std::string errors;
  const auto run = Run(bob_, "vsc_testjob", {"--string", text}, &errors);
  EXPECT_EQ(run.first, 1);
  EXPECT_NE(errors.find("application [LAB] may not be used by " + vsctest::UserText(bob_) +
                        ": add vsctest-bob to its sAllowedUsers"),
            std::string::npos)
      << errors;
  const auto cli = Run(bob_, "vscleanup", {"run", text});
  EXPECT_EQ(cli.first, 1);
  EXPECT_NE(cli.second.find("application [LAB] may not be used by"), std::string::npos)
      << cli.second;
  // Alice is one: hers is served.
  const Job alices =
      StartJob(alice_, {"--job", "53", "--app", "4:3", "--vm", "esx-07", "a-vm", "g-53", "domain"});
  ASSERT_TRUE(alices.ready);
  Kill(alices);
  ASSERT_TRUE(root_.WaitForCleaned(1, 4000)) << root_.Log();
  EXPECT_EQ(root_.Cleaned(), (std::vector<std::string>{"esx-07|a-vm|g-53|53|domain"}));
}

TEST_F(SharedHostTest, AUsersQuotaLeavesRootServed) {
  UseSettings("[VSCLEANUP]\nnMaxProcessesPerUid = 1\n");
  StartHost();
  const Job first = StartJob(
      alice_, {"--job", "61", "--app", "4:2", "--vm", "esx-07", "first", "g-61", "domain"});
  const Job second = StartJob(
      alice_, {"--job", "62", "--app", "4:2", "--vm", "esx-07", "second", "g-62", "domain"});
  ASSERT_TRUE(first.ready && second.ready);
  ASSERT_TRUE(root_.WaitForLog(
      "Refusing the registration of job 62: " + vsctest::UserText(alice_) + " holds 1 processes",
      5000))
      << root_.Log();
  int out = -1;
  const pid_t rootJob = vsctest::Spawn(
      vsctest::TestJob(),
      {"--job", "63", "--app", "4:2", "--vm", "esx-07", "root", "g-63", "domain"}, &out);
  ASSERT_EQ(vsctest::ReadLine(out, 20000), "ready\n");
  close(out);
  kill(rootJob, SIGKILL);
  vsctest::WaitExit(rootJob);
  Kill(first);
  Kill(second);
  ASSERT_TRUE(root_.WaitForCleaned(2, 4000)) << root_.Log();
  EXPECT_EQ(root_.Cleaned(), (std::vector<std::string>{"esx-07|first|g-61|61|domain",
                                                       "esx-07|root|g-63|63|domain"}));
}

}  // namespace

namespace {

long VmSizeKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 7, "VmSize:") == 0) return std::atol(line.c_str() + 7);
  }
  return -1;
}

TEST_F(SharedHostTest, OneMembersFloodLeavesTheOthersCleanupsServed) {
  if (vsctest::kAddressSanitizer || vsctest::kThreadSanitizer) {
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
  }
  // The host gets far less memory than Alice's flood would take without
  // her quota (40000 VMs of 4 KiB texts): her VMs past the quota are
  // refused, and Bob's job, killed while she floods, is cleaned.
  UseSettings("[VSCLEANUP]\nnMaxVMsPerUid = 4000\n");
  StartHost();
  const pid_t host = root_.HostPid();
  const Job bobs =
      StartJob(bob_, {"--job", "92", "--app", "4:2", "--vm", "esx-07", "bob-vm", "g-92", "domain"});
  ASSERT_TRUE(bobs.ready) << root_.Log();
  const long sizeKiB = VmSizeKiB(host);
  ASSERT_GT(sizeKiB, 0);
  rlimit saved{};
  ASSERT_EQ(prlimit(host, RLIMIT_AS, nullptr, &saved), 0);
  const rlimit lowered{static_cast<rlim_t>(sizeKiB + 96 * 1024) * 1024, saved.rlim_max};
  ASSERT_EQ(prlimit(host, RLIMIT_AS, &lowered, nullptr), 0);
  int out = -1;
  const pid_t flooder = vsctest::SpawnAs(
      alice_, root_.Path() + "/opt/bin/vsc_testjob",
      {"--job", "91", "--app", "4:2", "--flood", "40000", "4096"}, environment_, &out, &errors_);
  ASSERT_EQ(vsctest::ReadLine(out, 20000), "ready\n");
  Kill(bobs);
  const bool cleaned = root_.WaitForCleaned(1, 20000);
  const std::string flooded = vsctest::ReadLine(out, 60000);
  close(out);
  ASSERT_EQ(prlimit(host, RLIMIT_AS, &saved, nullptr), 0);
  EXPECT_TRUE(cleaned) << root_.Log().substr(0, 4000);
  EXPECT_EQ(root_.Cleaned(), (std::vector<std::string>{"esx-07|bob-vm|g-92|92|domain"}));
  EXPECT_EQ(flooded, "flooded\n");
  EXPECT_EQ(root_.HostPid(), host);
  EXPECT_NE(root_.Log().find("Refusing a VM registration of job 91: " + vsctest::UserText(alice_) +
                             " holds 1 processes and 4000 VMs, as many as its quota allows"),
            std::string::npos);
  kill(flooder, SIGKILL);
  vsctest::WaitExit(flooder);
}

}  // namespace
