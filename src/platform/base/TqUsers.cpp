/*
 * Translates between user or group names and numeric ids, and tests group membership. The two
 * name-to-id functions try their text as a number first and query the database only if it is not
 * one; the four lookups share one helper that supplies the reentrant getgr/getpw calls with a
 * growing buffer. The OrId variants build on the plain name lookups and fall back to the decimal
 * id. Nothing is kept between calls.
 */
#include "platform/base/TqUsers.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/base/TqNumber.h"

namespace {

// getgrnam_r and friends want a buffer that fits the entry; a group with
// many members needs more than the usual size.
template <typename Entry, typename Lookup>
bool LookUp(Lookup lookup, Entry& entry, std::vector<char>& buffer) {
  // The entry's strings point into this buffer, which is why the caller owns it and must keep it
  // until it has copied what it needs.
  buffer.resize(16384);
  for (;;) {
    Entry* found = nullptr;
    const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small. It grows fourfold from 16 KiB, through 64 KiB, 256
    // KiB, 1 MiB and 4 MiB, to 16 MiB; ERANGE at 16 MiB ends the loop as a failure.
    if (error == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    // These calls report a missing entry as error 0 with a null result, so both must be tested.
    return error == 0 && found != nullptr;
  }
}

}  // namespace

bool TqUsers::GroupId(const std::string& name, gid_t& gid) {
  if (name.empty()) return false;
  unsigned int number = 0;
  if (TqParseNumber(name, number)) {
    // 4294967295 converts to kNoGroup, so it is refused rather than returned as a real gid.
    if (number == static_cast<unsigned int>(kNoGroup)) return false;
    gid = static_cast<gid_t>(number);
    return true;
  }
  group entry{};
  std::vector<char> buffer;
  if (!LookUp<group>(
          [&](group* out, char* data, size_t size, group** found) {
            return getgrnam_r(name.c_str(), out, data, size, found);
          },
          entry, buffer)) {
    return false;
  }
  gid = entry.gr_gid;
  return true;
}

bool TqUsers::UserId(const std::string& name, uid_t& uid) {
  if (name.empty()) return false;
  unsigned int number = 0;
  if (TqParseNumber(name, number)) {
    // The uid of all one bits means "no user" or "leave unchanged" to system calls such as chown.
    if (number == static_cast<unsigned int>(-1)) return false;
    uid = static_cast<uid_t>(number);
    return true;
  }
  passwd entry{};
  std::vector<char> buffer;
  if (!LookUp<passwd>(
          [&](passwd* out, char* data, size_t size, passwd** found) {
            return getpwnam_r(name.c_str(), out, data, size, found);
          },
          entry, buffer)) {
    return false;
  }
  uid = entry.pw_uid;
  return true;
}

std::string TqUsers::GroupName(gid_t gid) {
  group entry{};
  std::vector<char> buffer;
  if (!LookUp<group>([&](group* out, char* data, size_t size,
                         group** found) { return getgrgid_r(gid, out, data, size, found); },
                     entry, buffer) ||
      entry.gr_name == nullptr) {
    return std::string();
  }
  // The return value copies the name before the buffer it points into is destroyed.
  return entry.gr_name;
}

std::string TqUsers::UserName(uid_t uid) {
  passwd entry{};
  std::vector<char> buffer;
  if (!LookUp<passwd>([&](passwd* out, char* data, size_t size,
                          passwd** found) { return getpwuid_r(uid, out, data, size, found); },
                      entry, buffer) ||
      entry.pw_name == nullptr) {
    return std::string();
  }
  return entry.pw_name;
}

std::string TqUsers::UserNameOrId(uid_t uid) {
  const std::string name = UserName(uid);
  return name.empty() ? std::to_string(uid) : name;
}

std::string TqUsers::GroupNameOrId(gid_t gid) {
  const std::string name = GroupName(gid);
  return name.empty() ? std::to_string(gid) : name;
}

bool TqUsers::IsMember(gid_t group, gid_t primary, const std::vector<gid_t>& supplementary) {
  // Without this test, a failed lookup's kNoGroup would match a peer whose primary group is also
  // unset.
  if (group == kNoGroup) return false;
  return primary == group ||
         std::find(supplementary.begin(), supplementary.end(), group) != supplementary.end();
}
