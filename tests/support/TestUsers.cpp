/*
 * Looks up local accounts, runs the system tools to make what is missing, and looks again, so the
 * database decides and not a tool's exit status. TestAccount settles its group first, then repeats
 * until the user exists with that membership. BecomeUser later applies the ids and groups
 * collected there.
 */
#include "TestUsers.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace vsctest {

namespace {

// Serializes lookups, as getpwnam and getgrnam may return pointers to static storage that the next
// call overwrites.
std::mutex g_mutex;

// Runs |command| quietly; other test programs may be making the same
// account at the same moment, so callers look again whatever it said.
void Quietly(const std::string& command) {
  (void)!std::system((command + " >/dev/null 2>&1").c_str());
}

std::vector<gid_t> GroupsOf(const std::string& name, gid_t primary) {
  std::vector<gid_t> groups(256);
  int count = static_cast<int>(groups.size());
  // More than 256 groups do not fit and make the call fail; the primary group alone is then
  // returned.
  if (getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) return {primary};
  groups.resize(static_cast<size_t>(count));
  return groups;
}

bool IsMember(const std::vector<gid_t>& groups, gid_t group) {
  for (gid_t each : groups) {
    if (each == group) return true;
  }
  return false;
}

}  // namespace

gid_t TestGroup(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (const group* entry = getgrnam(name.c_str())) return entry->gr_gid;
    Quietly("groupadd --system " + name);
    // With 50 attempts the pauses add up to at most 5 seconds.
    if (getgrnam(name.c_str()) == nullptr) usleep(100 * 1000);
  }
  return static_cast<gid_t>(-1);
}

TestUser TestAccount(const std::string& name, const std::string& groupName) {
  // Done before taking g_mutex: TestGroup locks it too, and std::mutex is not recursive.
  const gid_t group = groupName.empty() ? static_cast<gid_t>(-1) : TestGroup(groupName);
  std::lock_guard<std::mutex> lock(g_mutex);
  TestUser user;
  user.name = name;
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (const passwd* entry = getpwnam(name.c_str())) {
      user.uid = entry->pw_uid;
      user.gid = entry->pw_gid;
      user.found = true;
      user.groups = GroupsOf(name, user.gid);
      if (group == static_cast<gid_t>(-1) || IsMember(user.groups, group)) return user;
      Quietly("usermod -a -G " + groupName + " " + name);
      // Cleared so that running out of attempts reports failure; the next pass reads the groups
      // afresh.
      user.found = false;
      continue;
    }
    Quietly("useradd --system --no-create-home --shell /usr/sbin/nologin " + name);
    if (getpwnam(name.c_str()) == nullptr) usleep(100 * 1000);
  }
  return user;
}

bool BecomeUser(const TestUser& user) {
  // The uid goes last, since without root's rights the groups could no longer be set. Setting the
  // real, effective and saved ids leaves none to switch back to.
  return setgroups(user.groups.size(), user.groups.data()) == 0 &&
         setresgid(user.gid, user.gid, user.gid) == 0 &&
         setresuid(user.uid, user.uid, user.uid) == 0;
}

std::string UserText(const TestUser& user) {
  return "uid " + std::to_string(user.uid) + " (" + user.name + ")";
}

}  // namespace vsctest
