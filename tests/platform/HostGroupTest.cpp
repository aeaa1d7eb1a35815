// Which hosts [Host] sAllowedGroup opens to the group's members: the system
// instance's, never a user's own host. The setting lives in the machine's
// settings, which every user's host reads; a user's host that followed it
// would open its run folder under /tmp to every other member.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "TestUsers.h"
#include "platform/host/OdsHost.h"
#include "platform/settings/TqPaths.h"

namespace {

constexpr char kGroup[] = "vsctest-hostgroup";

TEST(HostGroupTest, AUsersOwnHostKeepsItsRunFolderToItselfWhateverTheSettingSays) {
  const vsctest::TestUser user = vsctest::TestAccount("vsctest-ownhost", kGroup);
  ASSERT_TRUE(user.found) << "cannot make the test user";
  char home[] = "/tmp/vsctest-ownhost-XXXXXX";
  ASSERT_NE(mkdtemp(home), nullptr);
  ASSERT_EQ(chown(home, user.uid, user.gid), 0);
  // Where the user's host listens when the user has no session of its own
  // (a job started from cron): anybody may enter /tmp.
  const std::string runDir = "/tmp/tqagent-" + std::to_string(user.uid);
  (void)!std::system(("rm -rf " + runDir).c_str());

  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    unsetenv("AGENT_ROOT");
    unsetenv("XDG_RUNTIME_DIR");
    setenv("HOME", home, 1);
    if (!vsctest::BecomeUser(user)) _exit(2);
    char name[] = "ods-host";
    char* argv[] = {name, nullptr};
    OdsHost::Limits limits;
    limits.allowedGroup = kGroup;
    OdsHost host(1, argv, limits, nullptr);
    if (host.Start() != OdsHost::kExitOk) _exit(3);
    struct stat folder {};
    struct stat socket {};
    const std::string path = TqPaths::RunDir();
    const bool seen = path == runDir && stat(path.c_str(), &folder) == 0 &&
                      stat((path + "/ods-host.sock").c_str(), &socket) == 0;
    const unsigned modes[2] = {seen ? folder.st_mode & 07777u : 0u,
                               seen ? socket.st_mode & 07777u : 0u};
    (void)!write(report[1], modes, sizeof modes);
    host.Stop();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  close(report[1]);
  unsigned modes[2] = {0, 0};
  const bool read_ = read(report[0], modes, sizeof modes) == sizeof modes;
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  (void)!std::system(("rm -rf " + runDir + " " + home).c_str());
  ASSERT_TRUE(read_) << "the host did not start (exit status " << WEXITSTATUS(status) << ")";
  EXPECT_EQ(modes[0], 0700u);
  EXPECT_EQ(modes[1] & 077u, 0u);
}

}  // namespace
