/*
 * Serves settings from an in-memory copy of an INI file, and answers where the program runs and
 * where its library lies. The getters share one lazy load, whose failure leaves an empty document,
 * so that settings then look absent. Storing does not go through that copy: it changes the file as
 * it is on disk and then adopts the result. Load faults are compared across the whole process,
 * while the last error is kept per object.
 */
#include "platform/settings/TQPlatformInfo.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/base/TqNumber.h"
#include "platform/log/EvDebug.h"
#include "platform/settings/TqPaths.h"

namespace {

// A settings file that cannot be used is reported once, not by every object
// that reads it: again only when the fault changes or after a good load.
void ReportLoad(const CUxError& error) {
  static std::mutex mutex;
  // Never deleted, so a settings object used during static destruction can still compare against
  // it.
  static std::string* lastReported = new std::string();
  // Success becomes the empty text and is remembered too: for the loads fault, fault, success,
  // fault, the first and the last fault are logged.
  std::string text = error.IsError() ? error.AsString() : std::string();
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (text == *lastReported) return;
    *lastReported = text;
  }
  if (!text.empty()) {
    EvDebug().debug("%s", text.c_str());  // where it was raised
    EvDebug().error("Settings unavailable: %s", error.Reason().c_str());
  }
}

}  // namespace

TQPlatformInfo::TQPlatformInfo() : TQPlatformInfo(TqPaths::SettingsFile()) {}

TQPlatformInfo::TQPlatformInfo(std::string path) : file_(std::move(path)) {}

const TqIniDocument& TQPlatformInfo::Document() {
  if (!loaded_) {
    // Set before the attempt, so a failed load is not retried by this object; only a successful
    // setString replaces the empty document.
    loaded_ = true;
    CUxError error = file_.Load(document_);
    if (error.IsError()) {
      lastError_ = error;
      document_ = TqIniDocument();
    }
    ReportLoad(error);
  }
  return document_;
}

int TQPlatformInfo::getNumber(const std::string& section, const std::string& key, uint64_t& value) {
  const std::string* text = Document().Find(section, key);
  if (text == nullptr) return 0;
  uint64_t parsed = 0;
  // Parsed into a local so that |value| keeps the caller's default when the text is malformed.
  if (!TqParseNumber(*text, parsed)) {
    EvDebug().error("Setting [%s] %s is not a whole non-negative number: \"%s\"", section.c_str(),
                    key.c_str(), text->c_str());
    return 0;
  }
  value = parsed;
  return 1;
}

int TQPlatformInfo::getNumber(const std::string& section, const std::string& key, int64_t& value) {
  const std::string* text = Document().Find(section, key);
  if (text == nullptr) return 0;
  int64_t parsed = 0;
  if (!TqParseNumber(*text, parsed)) {
    EvDebug().error("Setting [%s] %s is not a whole number: \"%s\"", section.c_str(), key.c_str(),
                    text->c_str());
    return 0;
  }
  value = parsed;
  return 1;
}

int TQPlatformInfo::getString(const std::string& section, const std::string& key,
                              std::string& value) {
  const std::string* text = Document().Find(section, key);
  if (text == nullptr) return 0;
  value = *text;
  return 1;
}

int TQPlatformInfo::setString(const std::string& section, const std::string& key, const char* text,
                              size_t length) {
  // A null |text| stores an empty value whatever |length| says. Building by length keeps an
  // embedded NUL in the string, where the check below refuses it instead of the value being cut
  // there.
  const std::string value(text != nullptr ? text : "", text != nullptr ? length : 0);
  // Checked here because the change passed to Update drops the result of Set: a refused text would
  // otherwise rewrite the file unchanged and count as stored. An empty section name is refused as
  // well.
  if (!TqIniDocument::IsStorableName(section) || !TqIniDocument::IsStorableName(key) ||
      !TqIniDocument::IsStorableValue(value)) {
    lastError_ =
        FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "setting [%s] %s cannot hold this text",
                                section.c_str(), key.c_str());
    EvDebug().error("%s", lastError_.Reason().c_str());
    return 0;
  }
  TqIniDocument written;
  CUxError error =
      file_.Update([&](TqIniDocument& document) { document.Set(section, key, value); }, &written);
  if (error.IsError()) {
    lastError_ = error;
    EvDebug().debug("%s", error.AsString().c_str());
    EvDebug().error("Cannot store setting [%s] %s: %s", section.c_str(), key.c_str(),
                    error.Reason().c_str());
    return 0;
  }
  // This is the file as Update re-read it under its lock, plus the new value, so other settings
  // changed on disk since the first load become visible here too.
  document_ = std::move(written);
  loaded_ = true;
  return 1;
}

std::string TQPlatformInfo::getPhysicalMachine() {
  // The zeroed last byte is never offered to gethostname(), which need not terminate a name it
  // cuts.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

int TQPlatformInfo::getClientHostNameMangled(const std::string& machine, std::string& hostName) {
  if (machine.empty()) return 0;
  hostName.clear();
  hostName.reserve(machine.size());
  // Works on bytes, independent of the locale: "My Host.A1" becomes "my_host.a1", and a two-byte
  // UTF-8 letter becomes two underscores.
  for (char c : machine) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    hostName += kept ? c : '_';
  }
  return 1;
}

// Looks up its own address with dladdr() to find the binary that contains this code, then follows
// symbolic links, so the result is the folder of the real file and not of a link to it.
std::string TQPI_Base::getHomeDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&TQPI_Base::getHomeDirectory), &info) == 0 ||
      info.dli_fname == nullptr) {
    return ".";
  }
  char resolved[PATH_MAX];
  std::string path = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // A slash at index 0 is the root itself: "/a.so" gives "/", while "/opt/a.so" gives "/opt".
  return slash == 0 ? "/" : path.substr(0, slash);
}
