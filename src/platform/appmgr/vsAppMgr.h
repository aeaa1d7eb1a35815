// vsAppMgr: the settings and host credentials of one application.
//
// Applications are sections of TqPaths::ApplicationsFile(), named by the
// application id string:
//
//   [APP17]
//   nAppIdPart1 = 17            ; the two id numbers job processes carry
//   nAppIdPart2 = 1
//   sInstanceType = libvirt     ; provider to clean its VMs with
//   sCredentialsFile = app17    ; under TqPaths::CredentialsDir(), or absolute
//   opt.uriTemplate = ...       ; provider options: opt.<name> = <value>
//
// The credentials file holds one section per host, in the order they are
// tried:
//
//   [esx-07]
//   sUser = root
//   sPassword = s3cret
//
// and must belong to the user of the process and be closed to group and
// others (mode 600), as ssh and libpq demand of their key files. Both files
// are opened through TqTrustedFile: a file, or a folder above it, that
// others than the process's user and root could have changed is refused.
//
// Select an application with setAppIdStr or setAppId, then querySettings
// (or queryApplication, for the application's own section alone, which
// needs no right to read its credentials). A key of a credentials file that
// is neither sUser nor sPassword (a misspelling: the user or password would
// silently be empty) is logged and listed in problems(); the file is still
// used. Passwords never reach a log line. Not thread-safe: one object per
// request.
#ifndef TQPLATFORM_VSAPPMGR_H
#define TQPLATFORM_VSAPPMGR_H

#include <list>
#include <string>
#include <vector>

#include "platform/appmgr/VMInfoTypes.h"
#include "platform/base/TqExport.h"
#include "platform/log/EvDebug.h"

// querySettings results; negative codes are errors.
enum VsAppMgrCode : int {
  kVsAppOk = 0,
  kVsAppNotSelected = -1,            // neither setAppIdStr nor setAppId was called
  kVsAppNotFound = -2,               // no such application
  kVsAppConfigUnreadable = -3,       // applications file missing, unreadable or malformed
  kVsAppCredentialsInsecure = -4,    // credentials file (or its folders) open to others
  kVsAppCredentialsUnreadable = -5,  // credentials file missing, unreadable or malformed
  kVsAppConfigInsecure = -6,         // applications file (or its folders) open to others
};

class TQ_EXPORT vsAppMgr {
 public:
  vsAppMgr() = default;

  void setAppIdStr(const char* appIdStr);
  void setAppId(unsigned int appIdPart1, unsigned int appIdPart2);

  // Loads the selected application's settings and credentials. One of
  // VsAppMgrCode; every error is logged once with what to do about it.
  int querySettings();
  // Loads the selected application's section alone: its id numbers,
  // instance type and options, no credentials. As querySettings otherwise.
  int queryApplication();
  bool isRetCodeError(int code) const { return code < 0; }

  // Replaces |credentials| with the application's host credentials, in file
  // order; returns how many there are.
  int getCredentials(std::list<SHostCredentials>& credentials) const;
  VirtualServerInstanceType getInstanceType() const { return instanceType_; }
  // The id string and numbers of the loaded application.
  const std::string& appIdStr() const { return appIdStr_; }
  unsigned int appIdPart1() const { return appIdPart1_; }
  unsigned int appIdPart2() const { return appIdPart2_; }
  // Whether its section gives both id numbers (job processes register by
  // them).
  bool hasAppIdNumbers() const { return hasNumbers_; }
  // What was wrong with the application's files without stopping the load,
  // one line each (already logged).
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  int LoadApplication();
  int LoadCredentials(const std::string& file);

  EvDebug log_;
  enum class Selection { kNone, kByString, kByNumbers } selection_ = Selection::kNone;
  std::string appIdStr_;
  unsigned int appIdPart1_ = 0;
  unsigned int appIdPart2_ = 0;
  bool hasNumbers_ = false;
  VirtualServerInstanceType instanceType_;
  std::string credentialsFile_;
  std::list<SHostCredentials> credentials_;
  std::vector<std::string> problems_;
};

#endif  // TQPLATFORM_VSAPPMGR_H
