#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "platform/appmgr/vsAppMgr.h"

namespace {

class AppMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 4294967295 is the largest unsigned 32-bit value, so an id part squeezed through a signed
    // 32-bit integer would no longer match. NOCRED names no credentials file and NOTYPE has no
    // instance type, which the tests below rely on.
    root_.WriteFile("etc/applications.ini",
                    "[APP17]\nnAppIdPart1 = 17\nnAppIdPart2 = 4294967295\n"
                    "sInstanceType = libvirt\nsCredentialsFile = app17\n"
                    "opt.uriTemplate = qemu+libssh2://{host}/system\n"
                    "[NOCRED]\nnAppIdPart1 = 1\nnAppIdPart2 = 2\nsInstanceType = command\n"
                    "[NOTYPE]\nnAppIdPart1 = 3\nnAppIdPart2 = 4\n");
    root_.WriteFile("etc/credentials/app17",
                    "[esx-07]\nsUser = root\nsPassword = top-secret\n[esx-08]\nsUser = ops\n",
                    0600);
  }
  bool Logged(const std::string& part) const { return log_.ContainsPart(part); }

  vsctest::ScopedAgentRoot root_;
  vsctest::CapturingLog log_;
};

TEST_F(AppMgrTest, LoadsByStringOrNumbers) {
  vsAppMgr byString;
  byString.setAppIdStr("APP17");
  ASSERT_EQ(byString.querySettings(), kVsAppOk);
  EXPECT_EQ(byString.getInstanceType().name, "libvirt");
  EXPECT_EQ(byString.getInstanceType().Option("uriTemplate"), "qemu+libssh2://{host}/system");
  std::list<SHostCredentials> credentials;
  EXPECT_EQ(byString.getCredentials(credentials), 2);
  // Must stop here on a wrong count, since front and back on an empty list are undefined.
  ASSERT_EQ(credentials.size(), 2u);
  EXPECT_EQ(credentials.front().hostName, "esx-07");
  EXPECT_EQ(credentials.front().userName, "root");
  EXPECT_EQ(credentials.front().password, "top-secret");
  EXPECT_EQ(credentials.front().credentialType, 1);
  EXPECT_EQ(credentials.back().password, "");

  vsAppMgr byNumbers;
  byNumbers.setAppId(17, 4294967295u);
  ASSERT_EQ(byNumbers.querySettings(), kVsAppOk);
  EXPECT_EQ(byNumbers.appIdStr(), "APP17");

  vsAppMgr noCredentials;
  noCredentials.setAppId(1, 2);
  EXPECT_EQ(noCredentials.querySettings(), kVsAppOk);
  // The list still holds the two entries from the first manager; just the returned count is
  // checked here.
  EXPECT_EQ(noCredentials.getCredentials(credentials), 0);
  for (const std::string& message : log_.Messages()) {
    EXPECT_EQ(message.find("top-secret"), std::string::npos);
  }
}

TEST_F(AppMgrTest, ErrorsHaveDistinctCodesAndClearLines) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<void(vsAppMgr&)> select;
    int code;
    const char* line;
  } cases[] = {
      {"nothing selected", [] {}, [](vsAppMgr&) {}, kVsAppNotSelected, "No application selected"},
      {"unknown id string", [] {}, [](vsAppMgr& m) { m.setAppIdStr("APP99"); }, kVsAppNotFound,
       "Application [APP99] is not configured"},
      {"unknown numbers", [] {}, [](vsAppMgr& m) { m.setAppId(9, 9); }, kVsAppNotFound,
       "Application with id 9:9 is not configured"},
      {"no instance type", [] {}, [](vsAppMgr& m) { m.setAppIdStr("NOTYPE"); },
       kVsAppConfigUnreadable, "has no sInstanceType"},
      {"malformed file", [this] { root_.WriteFile("etc/applications.ini", "[APP17\nx = 1\n"); },
       [](vsAppMgr& m) { m.setAppIdStr("APP17"); }, kVsAppConfigUnreadable, "malformed"},
      {"missing file", [this] { unlink((root_.Etc() + "/applications.ini").c_str()); },
       [](vsAppMgr& m) { m.setAppIdStr("APP17"); }, kVsAppConfigUnreadable, "does not exist"},
      {"credentials readable by others",
       [this] { chmod((root_.Etc() + "/credentials/app17").c_str(), 0644); },
       [](vsAppMgr& m) { m.setAppIdStr("APP17"); }, kVsAppCredentialsInsecure, "chmod 600"},
      {"credentials missing", [this] { unlink((root_.Etc() + "/credentials/app17").c_str()); },
       [](vsAppMgr& m) { m.setAppIdStr("APP17"); }, kVsAppCredentialsUnreadable,
       "cannot be opened"},
      {"credentials malformed",
       [this] { root_.WriteFile("etc/credentials/app17", "[esx\nsPassword = leak-me\n", 0600); },
       [](vsAppMgr& m) { m.setAppIdStr("APP17"); }, kVsAppCredentialsUnreadable, "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    log_.Clear();
    c.prepare();
    vsAppMgr manager;
    c.select(manager);
    const int code = manager.querySettings();
    EXPECT_EQ(code, c.code);
    EXPECT_TRUE(manager.isRetCodeError(code));
    EXPECT_TRUE(Logged(c.line));
    EXPECT_FALSE(Logged("leak-me"));
    // What the error lines say is for people (the tool shows them): the
    // reason, not the code or the source line it was raised at.
    for (const auto& line : log_.Lines()) {
      if (line.level != 0) continue;
      EXPECT_EQ(line.message.find(".cpp:"), std::string::npos) << line.message;
      EXPECT_EQ(line.message.find("error -"), std::string::npos) << line.message;
    }
  }
}

// A misspelt key leaves the user or the password empty without a word: it
// is logged and listed, and the rest of the file is used as before.
TEST_F(AppMgrTest, MisspeltCredentialKeysAreReported) {
  root_.WriteFile("etc/credentials/app17",
                  "[esx-07]\nsUsr = root\nsPassword = top-secret\n[esx-08]\nsUser = ops\n"
                  "sPasword = leak-me\n",
                  0600);
  vsAppMgr manager;
  manager.setAppIdStr("APP17");
  ASSERT_EQ(manager.querySettings(), kVsAppOk);
  const std::string file = root_.Etc() + "/credentials/app17";
  EXPECT_EQ(manager.problems(),
            (std::vector<std::string>{
                "Credentials file " + file +
                    ": [esx-07] sUsr: unknown key (did you mean sUser?), its value is not used",
                "Credentials file " + file +
                    ": [esx-08] sPasword: unknown key (did you mean sPassword?), its value is not "
                    "used"}));
  EXPECT_TRUE(Logged("[esx-07] sUsr: unknown key (did you mean sUser?)"));
  EXPECT_FALSE(Logged("leak-me"));
  std::list<SHostCredentials> credentials;
  EXPECT_EQ(manager.getCredentials(credentials), 2);
  EXPECT_EQ(credentials.front().userName, "");
  EXPECT_EQ(credentials.front().password, "top-secret");
}

// The application's own section alone needs no credentials: a job of
// another user can look its application up.
TEST_F(AppMgrTest, QueryApplicationReadsNoCredentials) {
  chmod((root_.Etc() + "/credentials/app17").c_str(), 0644);  // would be refused
  vsAppMgr manager;
  manager.setAppIdStr("APP17");
  ASSERT_EQ(manager.queryApplication(), kVsAppOk);
  EXPECT_EQ(manager.appIdPart1(), 17u);
  EXPECT_EQ(manager.appIdPart2(), 4294967295u);
  EXPECT_TRUE(manager.hasAppIdNumbers());
  EXPECT_EQ(manager.getInstanceType().name, "libvirt");
  std::list<SHostCredentials> credentials;
  EXPECT_EQ(manager.getCredentials(credentials), 0);
  manager.setAppIdStr("NOTYPE");
  EXPECT_EQ(manager.queryApplication(), kVsAppConfigUnreadable);
  EXPECT_EQ(manager.querySettings(), kVsAppConfigUnreadable);
  vsAppMgr byNumbers;
  byNumbers.setAppId(1, 2);
  ASSERT_EQ(byNumbers.queryApplication(), kVsAppOk);
  EXPECT_EQ(byNumbers.appIdStr(), "NOCRED");
}

TEST_F(AppMgrTest, RefusesCredentialsOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  // The mode stays 0600 and root can still read the file, so its owner alone is the ground for
  // refusal.
  ASSERT_EQ(chown((root_.Etc() + "/credentials/app17").c_str(), 65534, 65534), 0);
  vsAppMgr manager;
  manager.setAppIdStr("APP17");
  EXPECT_EQ(manager.querySettings(), kVsAppCredentialsInsecure);
  EXPECT_TRUE(Logged("belongs to uid 65534"));
}

}  // namespace
