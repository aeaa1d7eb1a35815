// TQPlatformInfo: the platform's settings store, addressed by section and
// key, kept in the INI file TqPaths::SettingsFile() (or a file given to the
// constructor).
//
// Key names carry a type letter: "n" numbers, "s" texts. The file is read
// once per object, on first use; writes go to disk at once (see TqIniFile)
// and update the object's copy. A malformed file, or one that others than
// its user and root could have written (see TqTrustedFile), reads as if
// empty and is never overwritten; the process reports it in the log once
// (again when the fault changes). One object is used by one thread at a
// time.
#ifndef TQPLATFORM_TQPLATFORMINFO_H
#define TQPLATFORM_TQPLATFORMINFO_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/CUxError.h"
#include "platform/base/TqExport.h"
#include "platform/settings/TqIniFile.h"

class TQ_EXPORT TQPlatformInfo {
 public:
  TQPlatformInfo();
  explicit TQPlatformInfo(std::string path);

  // Number settings: non-zero when the setting exists and holds a whole
  // decimal number of the value's range, which is then written to |value|.
  // 0 otherwise, with |value| unchanged (a malformed number is logged).
  int getNumber(const std::string& section, const std::string& key, uint64_t& value);
  int getNumber(const std::string& section, const std::string& key, int64_t& value);
  // Text settings: non-zero when the setting exists; |value| receives it.
  int getString(const std::string& section, const std::string& key, std::string& value);
  // Stores |length| bytes of |text|. Non-zero on success; 0 when the text
  // cannot be stored (newline, NUL) or the file cannot be written (logged).
  int setString(const std::string& section, const std::string& key, const char* text,
                size_t length);

  // The physical machine this process runs on: its host name.
  std::string getPhysicalMachine();
  // The client host name of |machine| in the platform's mangled form:
  // lower case, every byte other than a-z, 0-9, '-' and '.' replaced by '_'.
  // Non-zero on success.
  int getClientHostNameMangled(const std::string& machine, std::string& hostName);

  // The error of the last failed load or write, success when none.
  const CUxError& LastError() const { return lastError_; }

 private:
  const TqIniDocument& Document();

  TqIniFile file_;
  TqIniDocument document_;
  bool loaded_ = false;
  CUxError lastError_;
};

// The platform's installation facts.
class TQ_EXPORT TQPI_Base {
 public:
  // The folder that holds the platform's installed libraries (the folder of
  // the platform library itself).
  static std::string getHomeDirectory();
};

#endif  // TQPLATFORM_TQPLATFORMINFO_H
