// A real libvirt daemon: libvirtd runs as an unprivileged test user in
// session mode and serves its test driver on a Unix socket. A watched job
// takes a snapshot through it and is killed; the service must delete the
// snapshot through the daemon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "E2ESupport.h"

namespace {

// Runs an unprivileged libvirtd on a private socket and checks that VM state left by a killed job
// is put right through that daemon. SetUp creates the account and folders, forks the daemon, waits
// for its socket and opens one connection, which HasSnapshot and the tests use to look at the
// domain. A test starts the watch tool around a shell command that changes the domain with virsh,
// waits for "ready", kills the tool and then looks for the cleaned state. The daemon, the job and
// the service must all use the same uri_.
constexpr char kUser[] = "vsclibvirt";
constexpr char kDomainUuid[] = "6695eb01-f6a4-8304-79aa-97f2502e193f";

void Quiet(void*, virErrorPtr) {}

class LibvirtdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves SetUp early but TearDown still runs, so it has to cope with a daemon and
    // a connection that were not started.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run libvirtd as a test user";
    ASSERT_EQ(access("/usr/sbin/libvirtd", X_OK), 0) << "libvirt-daemon is not installed";
    if (getpwnam(kUser) == nullptr) {
      ASSERT_EQ(std::system("useradd --system --no-create-home --shell /usr/sbin/nologin "
                            "vsclibvirt >/dev/null 2>&1"),
                0);
    }
    // Looked up again because the account may just have been created. The entry lives in static
    // storage that another getpwnam call may overwrite, and the forked child still reads it.
    const passwd* user = getpwnam(kUser);
    ASSERT_NE(user, nullptr);
    // The daemon's private folders, its own; the socket lands in run/libvirt.
    home_ = daemonRoot_.Path() + "/home";
    run_ = daemonRoot_.Path() + "/run";
    // The test user has to pass through this folder to reach home and run, which stay private to
    // it with mode 0700.
    chmod(daemonRoot_.Path().c_str(), 0755);
    for (const std::string& dir : {home_, run_}) {
      mkdir(dir.c_str(), 0700);
      ASSERT_EQ(chown(dir.c_str(), user->pw_uid, user->pw_gid), 0);
    }
    socket_ = run_ + "/libvirt/libvirt-sock";
    uri_ = "test+unix:///default?socket=" + socket_;
    daemon_ = fork();
    if (daemon_ == 0) {
      // The group goes first: once setuid has given up root, setgid would be refused. The child
      // leaves with _exit so that it does not run the test program's exit handlers.
      if (setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0) _exit(126);
      const std::string home = "HOME=" + home_;
      const std::string runtime = "XDG_RUNTIME_DIR=" + run_;
      const std::string config = "XDG_CONFIG_HOME=" + home_ + "/.config";
      const std::string cache = "XDG_CACHE_HOME=" + home_ + "/.cache";
      // This list replaces the inherited environment entirely, so the daemon cannot pick up the
      // HOME or runtime folder of the user who runs the tests.
      const char* env[] = {home.c_str(),
                           runtime.c_str(),
                           config.c_str(),
                           cache.c_str(),
                           "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                           nullptr};
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      execle("/usr/sbin/libvirtd", "libvirtd", "--timeout", "120", static_cast<char*>(nullptr),
             env);
      _exit(127);
    }
    ASSERT_GT(daemon_, 0);
    // The socket file can exist before the daemon answers on it, which is why opening the
    // connection below is retried as well.
    ASSERT_TRUE(vsctest::WaitFor([&] { return access(socket_.c_str(), F_OK) == 0; }, 15000))
        << "libvirtd did not start";
    // Failed connection attempts and lookups of deleted snapshots are expected here; without this
    // handler libvirt would print each of them to standard error.
    virSetErrorFunc(nullptr, Quiet);
    // The test driver keeps its state while one connection stays open.
    ASSERT_TRUE(vsctest::WaitFor(
        [&] { return (holder_ = virConnectOpen(uri_.c_str())) != nullptr; }, 10000));
    root_.WriteFile("etc/applications.ini",
                    "[LVD]\nnAppIdPart1 = 5\nnAppIdPart2 = 1\nsInstanceType = libvirt\n"
                    "sCredentialsFile = lvd\n");
    // The section name is the very URI that the tests pass as the VM's host, and 5 and 1 above are
    // the parts of their "--app 5:1".
    root_.WriteFile("etc/credentials/lvd", "[" + uri_ + "]\nsUser =\nsPassword =\n", 0600);
  }

  void TearDown() override {
    if (holder_ != nullptr) virConnectClose(holder_);
    // The guard matters: kill with the initial -1 would signal every process that root may reach.
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      // waitpid with WNOHANG gives 0 while the daemon still runs and its pid once it is reaped.
      // After 10 s without that, SIGKILL and a blocking wait make sure no child is left.
      if (!vsctest::WaitFor([&] { return waitpid(daemon_, nullptr, WNOHANG) == daemon_; }, 10000)) {
        kill(daemon_, SIGKILL);
        waitpid(daemon_, nullptr, 0);
      }
    }
  }

  // A failed domain lookup also gives false, so a test asserts true before the kill to make a
  // later false meaningful. Freeing the handles releases client memory and leaves the snapshot
  // itself in place.
  bool HasSnapshot(const std::string& name) {
    virDomainPtr domain = virDomainLookupByUUIDString(holder_, kDomainUuid);
    if (domain == nullptr) return false;
    virDomainSnapshotPtr snapshot = virDomainSnapshotLookupByName(domain, name.c_str(), 0);
    if (snapshot != nullptr) virDomainSnapshotFree(snapshot);
    virDomainFree(domain);
    return snapshot != nullptr;
  }

  vsctest::ScopedAgentRoot daemonRoot_;  // outlives root_: declared first
  vsctest::E2ERoot root_;
  std::string home_;
  std::string run_;
  std::string socket_;
  std::string uri_;
  pid_t daemon_ = -1;
  virConnectPtr holder_ = nullptr;
};

TEST_F(LibvirtdTest, SnapshotOfAKilledJobIsDeletedThroughTheDaemon) {
  int out = -1;
  // The && chain prints "ready" only if the snapshot was taken. The quotes keep the shell from
  // treating the ? in the URI as a pattern, and exec puts the sleep in the shell's own process.
  const std::string command = "virsh -q -c '" + uri_ +
                              "' snapshot-create-as test job-snap >/dev/null && echo ready && "
                              "exec sleep 600";
  const pid_t watch =
      vsctest::Spawn(vsctest::Tool(),
                     {"watch", "--job", "21", "--app", "5:1", "--vm", uri_, "test", kDomainUuid,
                      "snapshot:job-snap", "--", "/bin/sh", "-c", command},
                     &out);
  ASSERT_EQ(vsctest::ReadLine(out, 30000), "ready\n") << root_.Log();
  close(out);
  ASSERT_TRUE(HasSnapshot("job-snap"));
  kill(watch, SIGKILL);
  vsctest::WaitExit(watch);
  // Within one walk (5 s) and the walk itself.
  EXPECT_TRUE(vsctest::WaitFor([&] { return !HasSnapshot("job-snap"); }, 15000)) << root_.Log();
  // And virsh agrees.
  const std::string list =
      "virsh -q -c '" + uri_ + "' snapshot-list test --name | grep -q job-snap";
  // The pipeline's status is that of grep, so non-zero means that the name was not listed.
  EXPECT_NE(std::system(list.c_str()), 0);
  EXPECT_TRUE(root_.WaitForLog(
      "Successfully cleaned up all [1] VMs from process " + std::to_string(watch) + " ", 5000));
  EXPECT_TRUE(root_.StopHost());
}

// A pool's VM set back for the next job: the job pauses its domain and
// takes a snapshot of its own, and is killed; the service reverts the
// domain to the pool's snapshot (it runs again, as it did when that was
// taken) and deletes the job's.
TEST_F(LibvirtdTest, AKilledJobsVMIsRevertedThroughTheDaemon) {
  virDomainPtr domain = virDomainLookupByUUIDString(holder_, kDomainUuid);
  ASSERT_NE(domain, nullptr);
  virDomainSnapshotPtr clean =
      virDomainSnapshotCreateXML(domain, "<domainsnapshot><name>clean</name></domainsnapshot>", 0);
  ASSERT_NE(clean, nullptr);
  virDomainSnapshotFree(clean);
  // A failed query gives -1, which equals no domain state and so fails either comparison below.
  auto state = [&] {
    int value = -1;
    int reason = 0;
    return virDomainGetState(domain, &value, &reason, 0) == 0 ? value : -1;
  };
  int out = -1;
  // Suspending comes before the snapshot, so job-snap records a paused domain. Deleting it alone
  // would leave the domain paused; the running state expected later has to come from the revert to
  // clean.
  const std::string command = "virsh -q -c '" + uri_ +
                              "' suspend test >/dev/null && virsh -q -c '" + uri_ +
                              "' snapshot-create-as test job-snap >/dev/null && echo ready && "
                              "exec sleep 600";
  const pid_t watch =
      vsctest::Spawn(vsctest::Tool(),
                     {"watch", "--job", "22", "--app", "5:1", "--vm", uri_, "test", kDomainUuid,
                      "revert:clean; snapshot:job-snap", "--", "/bin/sh", "-c", command},
                     &out);
  ASSERT_EQ(vsctest::ReadLine(out, 30000), "ready\n") << root_.Log();
  close(out);
  ASSERT_TRUE(HasSnapshot("job-snap"));
  ASSERT_EQ(state(), VIR_DOMAIN_PAUSED);
  kill(watch, SIGKILL);
  vsctest::WaitExit(watch);
  EXPECT_TRUE(root_.WaitForLog(
      "Successfully cleaned up all [1] VMs from process " + std::to_string(watch) + " ", 15000))
      << root_.Log();
  EXPECT_EQ(state(), VIR_DOMAIN_RUNNING);
  EXPECT_TRUE(HasSnapshot("clean"));
  EXPECT_FALSE(HasSnapshot("job-snap"));
  EXPECT_NE(root_.Log().find("(revert:clean cleaned; snapshot:job-snap cleaned)"),
            std::string::npos)
      << root_.Log();
  virDomainFree(domain);
  EXPECT_TRUE(root_.StopHost());
}

}  // namespace
