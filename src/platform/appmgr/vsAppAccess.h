// vsAppAccess: who may spend an application's credentials - register VMs
// for it, or have cleanup strings of it run. Read from the application's
// section of TqPaths::ApplicationsFile():
//
//   [LAB]
//   sAllowedUsers = builder, 1007    ; user names or uids
//   sAllowedGroups = ci              ; group names or gids
//
// An application with neither key may be used by everyone the host serves
// (root, the host's own user and the members of [Host] sAllowedGroup).
// With either, by root, the host's own user, the users named and the
// members (primary or supplementary group) of the groups named. Names are
// looked up when the file is read; a name nobody has is logged once and
// stands for nobody. An application that is not configured at all is
// allowed: there are no credentials of it to spend, and its cleanups fail
// as they would have.
//
// The file is read again when it changed (looked at, at most, once a
// second), so an administrator's change holds within a second. While it
// cannot be read (refused, malformed, missing descriptors), the rules read
// last stay; before any were read, only root and the host's user are let
// through. Thread-safe.
#ifndef TQPLATFORM_APPMGR_VSAPPACCESS_H
#define TQPLATFORM_APPMGR_VSAPPACCESS_H

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/TqExport.h"
#include "platform/log/EvDebug.h"
#include "platform/sessions/TqSocket.h"

class TQ_EXPORT vsAppAccess {
 public:
  vsAppAccess();
  ~vsAppAccess();
  vsAppAccess(const vsAppAccess&) = delete;
  vsAppAccess& operator=(const vsAppAccess&) = delete;

  // Whether |peer| may use the application with the id numbers |part1|,
  // |part2| (the first section that has them, as the application manager
  // picks it). When it may not, |why| says which application refuses whom
  // and what to change.
  bool AllowsIds(unsigned int part1, unsigned int part2, const TqPeer& peer, std::string& why);
  // The same for the application whose id string is |appIdStr|.
  bool AllowsName(const std::string& appIdStr, const TqPeer& peer, std::string& why);

  // Whether |peer| needs no rule at all: root or the host's own user.
  static bool Unrestricted(const TqPeer& peer);

 private:
  struct Rules;
  struct Application;
  // The rules now in force (read again first when due).
  std::shared_ptr<const Rules> Current();
  bool Check(const Application* application, const TqPeer& peer, std::string& why) const;

  EvDebug log_;
  std::mutex mutex_;
  std::shared_ptr<const Rules> rules_;
  int64_t nextCheckMs_ = 0;
};

#endif  // TQPLATFORM_APPMGR_VSAPPACCESS_H
