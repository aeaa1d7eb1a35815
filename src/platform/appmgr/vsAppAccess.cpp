#include "platform/appmgr/vsAppAccess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/TqClock.h"
#include "platform/base/TqNumber.h"
#include "platform/base/TqUsers.h"
#include "platform/settings/TqIniFile.h"
#include "platform/settings/TqPaths.h"
#include "platform/settings/TqTrustedFile.h"

namespace {

constexpr char kFunction[] = "bool vsAppAccess::Allows(const TqPeer&)";
constexpr int64_t kRecheckMs = 1000;

// The names of a list "a, b c": separated by commas or blanks.
std::vector<std::string> Names(const std::string& list) {
  std::vector<std::string> names;
  std::string current;
  for (char c : list + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!current.empty()) names.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return names;
}

// What tells a changed file from the one read before.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs && changedNs == other.changedNs;
  }
};

FileIdentity IdentityOf(const struct stat& info) {
  FileIdentity identity;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.size = info.st_size;
  identity.modifiedNs = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
  identity.changedNs = int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec;
  return identity;
}

}  // namespace

struct vsAppAccess::Application {
  std::string name;
  bool hasIds = false;
  unsigned int part1 = 0;
  unsigned int part2 = 0;
  bool restricted = false;  // sAllowedUsers or sAllowedGroups is set
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
};

struct vsAppAccess::Rules {
  std::string path;
  FileIdentity identity;
  bool known = false;      // false: the file was never read (only root and the host's user pass)
  std::string unreadable;  // why, when it was not
  std::vector<Application> applications;
};

vsAppAccess::vsAppAccess() = default;
vsAppAccess::~vsAppAccess() = default;

bool vsAppAccess::Unrestricted(const TqPeer& peer) {
  return peer.uid == 0 || peer.uid == geteuid();
}

std::shared_ptr<const vsAppAccess::Rules> vsAppAccess::Current() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = TqMonotonicMs();
  const std::string path = TqPaths::ApplicationsFile();
  if (rules_ && now < nextCheckMs_ && rules_->path == path) return rules_;
  nextCheckMs_ = now + kRecheckMs;
  struct stat info {};
  const bool exists = stat(path.c_str(), &info) == 0;
  if (rules_ && rules_->path == path && rules_->known && exists &&
      rules_->identity == IdentityOf(info)) {
    return rules_;
  }
  auto rules = std::make_shared<Rules>();
  rules->path = path;
  if (!exists && errno == ENOENT) {
    // No applications: nobody has credentials to spend.
    rules->known = true;
    rules_ = rules;
    return rules_;
  }
  TqIniDocument document;
  CUxError error = TqIniFile(path).Load(document);
  if (error.IsError()) {
    // The rules read before stay in force; without any, only the
    // unrestricted pass.
    if (!rules_ || rules_->unreadable != error.Message()) {
      log_.Error(kFunction, "Who may use which application cannot be read from %s: %s",
                 path.c_str(), error.Message().c_str());
    }
    if (rules_ && rules_->known) return rules_;
    rules->unreadable = error.Message();
    rules_ = rules;
    return rules_;
  }
  rules->known = true;
  rules->identity = IdentityOf(info);
  for (const TqIniSection& section : document.Sections()) {
    if (section.name.empty()) continue;
    Application application;
    application.name = section.name;
    const std::string* part1 = section.Find("nAppIdPart1");
    const std::string* part2 = section.Find("nAppIdPart2");
    application.hasIds = part1 != nullptr && part2 != nullptr &&
                         TqParseNumber(*part1, application.part1) &&
                         TqParseNumber(*part2, application.part2);
    const std::string* users = section.Find("sAllowedUsers");
    const std::string* groups = section.Find("sAllowedGroups");
    application.restricted = users != nullptr || groups != nullptr;
    for (const std::string& name : Names(users != nullptr ? *users : std::string())) {
      uid_t uid = 0;
      if (TqUsers::UserId(name, uid)) {
        application.users.push_back(uid);
      } else {
        log_.Error(kFunction, "[%s] sAllowedUsers in %s: there is no user %s; ignoring it",
                   section.name.c_str(), path.c_str(), name.c_str());
      }
    }
    for (const std::string& name : Names(groups != nullptr ? *groups : std::string())) {
      gid_t gid = 0;
      if (TqUsers::GroupId(name, gid)) {
        application.groups.push_back(gid);
      } else {
        log_.Error(kFunction, "[%s] sAllowedGroups in %s: there is no group %s; ignoring it",
                   section.name.c_str(), path.c_str(), name.c_str());
      }
    }
    rules->applications.push_back(std::move(application));
  }
  rules_ = rules;
  return rules_;
}

bool vsAppAccess::Check(const Application* application, const TqPeer& peer,
                        std::string& why) const {
  if (application == nullptr || !application->restricted) return true;
  if (std::find(application->users.begin(), application->users.end(), peer.uid) !=
      application->users.end()) {
    return true;
  }
  for (gid_t group : application->groups) {
    if (TqUsers::IsMember(group, peer.gid, peer.groups)) return true;
  }
  const std::string user = TqUsers::UserNameOrId(peer.uid);
  why = "application [" + application->name + "] may not be used by " +
        TqTrustedFile::DescribeUser(peer.uid) + ": add " + user + " to its sAllowedUsers, or " +
        "one of its groups to its sAllowedGroups, in " + TqPaths::ApplicationsFile();
  return false;
}

bool vsAppAccess::AllowsIds(unsigned int part1, unsigned int part2, const TqPeer& peer,
                            std::string& why) {
  if (Unrestricted(peer)) return true;
  std::shared_ptr<const Rules> rules = Current();
  if (!rules->known) {
    why = "who may use application " + std::to_string(part1) + ":" + std::to_string(part2) +
          " cannot be told: " + rules->unreadable;
    return false;
  }
  for (const Application& application : rules->applications) {
    if (application.hasIds && application.part1 == part1 && application.part2 == part2) {
      return Check(&application, peer, why);
    }
  }
  return true;
}

bool vsAppAccess::AllowsName(const std::string& appIdStr, const TqPeer& peer, std::string& why) {
  if (Unrestricted(peer)) return true;
  std::shared_ptr<const Rules> rules = Current();
  if (!rules->known) {
    why = "who may use application [" + appIdStr + "] cannot be told: " + rules->unreadable;
    return false;
  }
  for (const Application& application : rules->applications) {
    if (application.name == appIdStr) return Check(&application, peer, why);
  }
  return true;
}
