// Local users and groups for the tests that act as other users: made on
// first use with useradd/groupadd (as root) and left in place, since test
// programs run side by side and may use them at the same time.
#ifndef VSCLEANUP_TESTS_SUPPORT_TESTUSERS_H
#define VSCLEANUP_TESTS_SUPPORT_TESTUSERS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace vsctest {

struct TestUser {
  bool found = false;
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;              // its primary group
  std::vector<gid_t> groups;  // every group it is in, as the group database says
};

// The system group |name|, made when missing; (gid_t)-1 when it cannot be.
gid_t TestGroup(const std::string& name);
// The system user |name| (no home, no login shell), made when missing and
// made a member of |group| (supplementary) when one is given.
TestUser TestAccount(const std::string& name, const std::string& group = "");
// Turns this process into |user|: its groups, its gid, its uid. Calls only
// async-signal-safe functions, for a child between fork and exec; false
// when it did not work.
bool BecomeUser(const TestUser& user);
// "uid N (name)".
std::string UserText(const TestUser& user);

}  // namespace vsctest

#endif  // VSCLEANUP_TESTS_SUPPORT_TESTUSERS_H
