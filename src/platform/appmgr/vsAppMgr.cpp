#include "platform/appmgr/vsAppMgr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/TqFd.h"
#include "platform/base/TqIo.h"
#include "platform/base/TqNumber.h"
#include "platform/settings/TqIniFile.h"
#include "platform/settings/TqKnownSettings.h"
#include "platform/settings/TqPaths.h"
#include "platform/settings/TqTrustedFile.h"

namespace {

// Marks a key as a provider option: "opt.uriTemplate" is stored as "uriTemplate". The sizeof
// counts the closing NUL too, hence the "- 1" where it is used (5 - 1 = 4 characters).
constexpr char kOptionPrefix[] = "opt.";

// A missing key (null) counts the same as text that is no number: the section cannot match by id.
bool ParseId(const std::string* text, unsigned int& value) {
  return text != nullptr && TqParseNumber(*text, value);
}

}  // namespace

// Null becomes "", which matches no section because nameless ones are skipped. The query then ends
// in kVsAppNotFound, not kVsAppNotSelected.
void vsAppMgr::setAppIdStr(const char* appIdStr) {
  selection_ = Selection::kByString;
  appIdStr_ = appIdStr != nullptr ? appIdStr : "";
}

// appIdStr_ keeps its earlier value until querySettings finds the section with these numbers and
// stores its name.
void vsAppMgr::setAppId(unsigned int appIdPart1, unsigned int appIdPart2) {
  selection_ = Selection::kByNumbers;
  appIdPart1_ = appIdPart1;
  appIdPart2_ = appIdPart2;
}

int vsAppMgr::querySettings() {
  const int code = LoadApplication();
  if (code != kVsAppOk || credentialsFile_.empty()) return code;
  return LoadCredentials(credentialsFile_);
}

int vsAppMgr::queryApplication() { return LoadApplication(); }

int vsAppMgr::LoadApplication() {
  static const char* const kFunction = "int vsAppMgr::querySettings()";
  instanceType_ = VirtualServerInstanceType();
  credentialsFile_.clear();
  credentials_.clear();
  problems_.clear();
  hasNumbers_ = false;
  if (selection_ == Selection::kNone) {
    log_.Error(kFunction, "No application selected");
    return kVsAppNotSelected;
  }

  const std::string path = TqPaths::ApplicationsFile();
  TqIniDocument applications;
  CUxError error = TqIniFile(path).Load(applications);
  if (!error.IsError() && applications.Sections().empty() && access(path.c_str(), F_OK) != 0) {
    error = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, ENOENT, "%s does not exist", path.c_str());
  }
  if (error.IsError()) {
    // The reason for whoever reads the error; where it was raised for the
    // debug log.
    log_.Debug(kFunction, "%s", error.AsString().c_str());
    if (TqTrustedFile::IsRefusal(error)) {
      log_.Error(kFunction, "Application configuration refused: %s", error.Reason().c_str());
      return kVsAppConfigInsecure;
    }
    log_.Error(kFunction, "Application configuration unusable: %s", error.Reason().c_str());
    return kVsAppConfigUnreadable;
  }

  const TqIniSection* found = nullptr;
  unsigned int part1 = 0;
  unsigned int part2 = 0;
  for (const TqIniSection& section : applications.Sections()) {
    if (section.name.empty()) continue;
    const bool numbered =
        ParseId(section.Find("nAppIdPart1"), part1) && ParseId(section.Find("nAppIdPart2"), part2);
    if (selection_ == Selection::kByString) {
      if (section.name == appIdStr_) found = &section;
    } else if (numbered && part1 == appIdPart1_ && part2 == appIdPart2_) {
      found = &section;
    }
    if (found != nullptr) {
      hasNumbers_ = numbered;
      if (!numbered) part1 = part2 = 0;
      break;
    }
  }
  if (found == nullptr) {
    if (selection_ == Selection::kByString) {
      log_.Error(kFunction, "Application [%s] is not configured in %s", appIdStr_.c_str(),
                 path.c_str());
    } else {
      log_.Error(kFunction, "Application with id %u:%u is not configured in %s", appIdPart1_,
                 appIdPart2_, path.c_str());
    }
    return kVsAppNotFound;
  }

  appIdStr_ = found->name;
  appIdPart1_ = part1;
  appIdPart2_ = part2;
  const std::string* type = found->Find("sInstanceType");
  if (type == nullptr || type->empty()) {
    log_.Error(kFunction, "Application [%s] in %s has no sInstanceType", appIdStr_.c_str(),
               path.c_str());
    return kVsAppConfigUnreadable;
  }
  instanceType_.name = *type;
  for (const auto& entry : found->entries) {
    if (entry.first.compare(0, sizeof kOptionPrefix - 1, kOptionPrefix) == 0) {
      instanceType_.options[entry.first.substr(sizeof kOptionPrefix - 1)] = entry.second;
    }
  }
  const std::string* credentials = found->Find("sCredentialsFile");
  if (credentials != nullptr) credentialsFile_ = *credentials;
  return kVsAppOk;
}

int vsAppMgr::LoadCredentials(const std::string& file) {
  static const char* const kFunction = "int vsAppMgr::querySettings()";
  const std::string path = file[0] == '/' ? file : CUxPath::Append(TqPaths::CredentialsDir(), file);
  TqFd fd;
  CUxError opened = TqTrustedFile::Open(path, TqTrustedFile::Kind::kPrivate, fd);
  if (TqTrustedFile::IsRefusal(opened)) {
    log_.Error(kFunction, "Credentials file of application [%s] refused: %s", appIdStr_.c_str(),
               opened.Message().c_str());
    return kVsAppCredentialsInsecure;
  }
  if (opened.IsError()) {
    log_.Debug(kFunction, "%s", opened.AsString().c_str());
    log_.Error(kFunction, "Credentials file %s of application [%s] cannot be opened: %s",
               path.c_str(), appIdStr_.c_str(), opened.Reason().c_str());
    return kVsAppCredentialsUnreadable;
  }
  std::string text;
  const int failed = TqReadAll(fd.get(), text, 1u << 20);
  if (failed != 0) {
    explicit_bzero(&text[0], text.size());
    if (failed == EFBIG) {
      log_.Error(kFunction, "Credentials file %s is too large", path.c_str());
    } else {
      log_.Error(kFunction, "Credentials file %s cannot be read: %s", path.c_str(),
                 strerror(failed));
    }
    return kVsAppCredentialsUnreadable;
  }
  TqIniDocument document;
  CUxError error = TqIniDocument::Parse(text, document, TqIniComments::kWholeLine);
  // Wipe the raw text: it holds passwords.
  explicit_bzero(&text[0], text.size());
  if (error.IsError()) {
    // The parser's message names the line and the fault, never its content.
    log_.Error(kFunction, "Credentials file %s is malformed: %s", path.c_str(),
               error.Message().c_str());
    return kVsAppCredentialsUnreadable;
  }
  std::vector<std::string> keys;
  for (const TqSettingSpec& known : TqKnownSettings::CredentialKeys()) keys.push_back(known.key);
  for (const TqIniSection& section : document.Sections()) {
    // A misspelt key leaves the user or the password empty: say so (its
    // name only; the value may be the password).
    for (const auto& entry : section.entries) {
      if (section.name.empty() ||
          TqKnownSettings::Find(TqKnownSettings::CredentialKeys(), "", entry.first) == nullptr) {
        const std::string nearest = TqKnownSettings::Nearest(entry.first, keys);
        problems_.push_back("Credentials file " + path + ": " +
                            (section.name.empty() ? std::string("outside any host's section")
                                                  : "[" + section.name + "]") +
                            " " + entry.first + ": unknown key" +
                            (nearest.empty() ? "" : " (did you mean " + nearest + "?)") +
                            ", its value is not used");
        log_.Error(kFunction, "%s", problems_.back().c_str());
      }
    }
    if (section.name.empty()) continue;
    SHostCredentials credential;
    credential.credentialName = appIdStr_;
    credential.hostName = section.name;
    if (const std::string* user = section.Find("sUser")) credential.userName = *user;
    if (const std::string* password = section.Find("sPassword")) credential.password = *password;
    credentials_.push_back(std::move(credential));
  }
  return kVsAppOk;
}

// Gives copies, so changing the caller's list does not touch this object. Without loaded
// credentials the list comes back empty and the result is 0.
int vsAppMgr::getCredentials(std::list<SHostCredentials>& credentials) const {
  credentials = credentials_;
  return static_cast<int>(credentials_.size());
}
