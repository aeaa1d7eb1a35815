// TqUsers: the user and group database, as the platform needs it: names to
// ids and back, and whether a connected peer belongs to a group. Looked up
// anew on every call (NSS may change under a long-running host); no state,
// thread-safe.
#ifndef TQPLATFORM_TQUSERS_H
#define TQPLATFORM_TQUSERS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/base/TqExport.h"

class TQ_EXPORT TqUsers {
 public:
  // "No group": what a lookup that found none leaves.
  static constexpr gid_t kNoGroup = static_cast<gid_t>(-1);

  // The id of the group |name|: a group name, or a decimal gid. False when
  // there is no such group (a number is taken as it is).
  static bool GroupId(const std::string& name, gid_t& gid);
  // The id of the user |name|: a user name, or a decimal uid.
  static bool UserId(const std::string& name, uid_t& uid);
  // The names, or "" when the database has none.
  static std::string GroupName(gid_t gid);
  static std::string UserName(uid_t uid);
  // The name of |uid|, or its number when it has none.
  static std::string UserNameOrId(uid_t uid);
  static std::string GroupNameOrId(gid_t gid);

  // Whether |group| is |primary| or one of |supplementary|.
  static bool IsMember(gid_t group, gid_t primary, const std::vector<gid_t>& supplementary);
};

#endif  // TQPLATFORM_TQUSERS_H
