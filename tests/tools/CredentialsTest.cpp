// vscleanup credentials set: the file it writes is one the host accepts,
// replacing one host keeps the others, and what cannot be stored is refused
// with nothing written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <list>

#include "HostTestSupport.h"
#include "TestSupport.h"
#include "platform/appmgr/vsAppMgr.h"
#include "tools/CredentialsCommand.h"

namespace {

class CredentialsTest : public ::testing::Test {
 protected:
  CredentialsTest() {
    root_.WriteFile("etc/applications.ini",
                    "[LAB]\nnAppIdPart1 = 17\nnAppIdPart2 = 1\nsInstanceType = libvirt\n"
                    "sCredentialsFile = lab\n[BARE]\nnAppIdPart1 = 1\nnAppIdPart2 = 1\n"
                    "sInstanceType = libvirt\n");
  }
  bool Set(const std::string& app, const std::string& host, const std::string* user,
           const std::string& password) {
    std::string written;
    problem_.clear();
    return tool::SetCredential(app, host, user, password, written, problem_);
  }
  // What the host would load for LAB.
  std::list<SHostCredentials> Loaded() {
    vsAppMgr manager;
    manager.setAppIdStr("LAB");
    EXPECT_EQ(manager.querySettings(), kVsAppOk);
    std::list<SHostCredentials> credentials;
    manager.getCredentials(credentials);
    return credentials;
  }
  unsigned int Mode() const {
    struct stat info {};
    stat((root_.Path() + "/etc/credentials/lab").c_str(), &info);
    return info.st_mode & 0777;
  }

  vsctest::ScopedAgentRoot root_;
  std::string problem_;
};

TEST_F(CredentialsTest, CreatesAFileTheHostAcceptsAndReplacesOneHost) {
  const std::string alice = "alice";
  ASSERT_TRUE(Set("LAB", "esx-07", &alice, "s3cret")) << problem_;
  EXPECT_EQ(Mode(), 0600u);
  ASSERT_TRUE(Set("LAB", "esx-08", nullptr, "other")) << problem_;
  ASSERT_TRUE(Set("LAB", "esx-07", nullptr, "n3w")) << problem_;  // the user stays
  const std::list<SHostCredentials> loaded = Loaded();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded.front().hostName, "esx-07");
  EXPECT_EQ(loaded.front().userName, "alice");
  EXPECT_EQ(loaded.front().password, "n3w");
  EXPECT_EQ(loaded.back().hostName, "esx-08");
  EXPECT_EQ(loaded.back().userName, "");
}

TEST_F(CredentialsTest, ClosesAFileOpenToOthers) {
  root_.WriteFile("etc/credentials/lab", "[esx-07]\nsUser = bob\nsPassword = old\n", 0644);
  ASSERT_TRUE(Set("LAB", "esx-07", nullptr, "new")) << problem_;
  EXPECT_EQ(Mode(), 0600u);
  EXPECT_EQ(Loaded().front().userName, "bob");
}

// The host reads a password to the end of its line, comment characters
// included: what the command stores must read back exactly, and replacing
// a password must not keep a tail of the old one that looked like a comment.
TEST_F(CredentialsTest, PasswordsReadBackToTheEndOfTheLine) {
  for (const std::string password : {"pa ss #1 ;2", "#first", ";semi", "a=b", "x\xff\xfe"}) {
    ASSERT_TRUE(Set("LAB", "esx-07", nullptr, password)) << password << ": " << problem_;
    EXPECT_EQ(Loaded().front().password, password);
  }
  root_.WriteFile("etc/credentials/lab", "[esx-07]\nsUser = bob\nsPassword = old ;tail\n", 0600);
  ASSERT_EQ(Loaded().front().password, "old ;tail");
  ASSERT_TRUE(Set("LAB", "esx-07", nullptr, "new")) << problem_;
  EXPECT_EQ(Loaded().front().password, "new");
  EXPECT_EQ(Loaded().front().userName, "bob");
}

TEST_F(CredentialsTest, RefusesWhatCannotBeStored) {
  struct {
    std::string app, host, password, problem;
  } cases[] = {
      {"NOPE", "esx-07", "pw", "no application [NOPE]"},
      {"BARE", "esx-07", "pw", "names no sCredentialsFile"},
      {"LAB", "esx]07", "pw", "cannot be a section name"},
      {"LAB", "esx-07", "", "the password is empty"},
      {"LAB", "esx-07", " padded ", "cannot begin or end with a blank"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Set(c.app, c.host, nullptr, c.password)) << c.problem;
    EXPECT_NE(problem_.find(c.problem), std::string::npos) << problem_;
  }
  EXPECT_EQ(root_.ReadFile("etc/credentials/lab"), "");  // nothing written
}

TEST_F(CredentialsTest, TheCommandReadsThePasswordFromStandardInput) {
  const std::string command = "printf 'from-stdin\\n' | AGENT_ROOT=" + root_.Path() + " " +
                              vsctest::BinDir() +
                              "/vscleanup credentials set LAB esx-07 --user=ops";
  FILE* run = popen(command.c_str(), "r");
  ASSERT_NE(run, nullptr);
  char line[256] = {};
  const bool printed = std::fgets(line, sizeof line, run) != nullptr;
  EXPECT_EQ(pclose(run), 0);
  EXPECT_TRUE(printed);
  EXPECT_EQ(Loaded().front().password, "from-stdin");
  EXPECT_EQ(Loaded().front().userName, "ops");
  // The password is in no argument and no output.
  EXPECT_EQ(std::string(line).find("from-stdin"), std::string::npos);
}

}  // namespace
