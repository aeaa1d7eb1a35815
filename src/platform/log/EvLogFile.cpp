#include "platform/log/EvLogFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "platform/base/TqClock.h"
#include "platform/base/TqFormat.h"
#include "platform/base/TqIo.h"
#include "platform/base/TqNumber.h"
#include "platform/log/EvEscape.h"
#include "platform/log/EvJournalLog.h"
#include "platform/settings/TqIniFile.h"
#include "platform/settings/TqKnownSettings.h"
#include "platform/settings/TqPaths.h"

namespace {

constexpr uint64_t kDefaultMaxBytes = 10u << 20;
constexpr unsigned int kDefaultKeepFiles = 5;

std::atomic<int> g_level{kEvLevelError};
std::atomic<EvLogFile*> g_override{nullptr};
std::atomic<EvLogFile*> g_configured{nullptr};
std::atomic<bool> g_detached{false};
std::mutex g_configureMutex;
// Logs replaced by Reconfigure stay alive: other threads may still be
// writing through a pointer they loaded before the switch. A replaced file
// log closes its file and passes such late records on.
std::vector<EvLogFile*>* g_retired = nullptr;

int64_t ReadNumber(const TqIniDocument& settings, const char* key, int64_t fallback) {
  const std::string* text = settings.Find("Log", key);
  int64_t value = fallback;
  return text != nullptr && TqParseNumber(*text, value) ? value : fallback;
}

// The program's name as lines show it: its first 64 bytes, escaped (cut
// before escaping, so no escape is ever cut in half).
const std::string& ProgramName() {
  static const std::string name =
      EvEscape(std::string_view(program_invocation_short_name).substr(0, 64));
  return name;
}

// Whether standard error is the journal's stream: systemd sets
// JOURNAL_STREAM to "device:inode" of the stream it connects to the
// service's output; the variable alone may be inherited from elsewhere.
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  const char* colon = std::strchr(stream, ':');
  if (colon == nullptr) return false;
  uint64_t device = 0;
  uint64_t inode = 0;
  if (!TqParseNumber(std::string_view(stream, colon - stream), device) ||
      !TqParseNumber(std::string_view(colon + 1), inode)) {
    return false;
  }
  struct stat info {};
  return fstat(STDERR_FILENO, &info) == 0 && static_cast<uint64_t>(info.st_dev) == device &&
         static_cast<uint64_t>(info.st_ino) == inode;
}

// Whether somebody may read standard error: it is open, not /dev/null, and
// the process did not detach.
bool StderrIsRead() {
  if (g_detached.load()) return false;
  struct stat info {};
  if (fstat(STDERR_FILENO, &info) != 0) return false;
  if (!S_ISCHR(info.st_mode)) return true;
  struct stat null {};
  return stat("/dev/null", &null) != 0 || null.st_rdev != info.st_rdev;
}

// The most rotated files kept, as the settings table allows: every
// rotation renames each of them in turn, under the lock all writers wait on.
int64_t MaxKeepFiles() {
  const TqSettingSpec* setting =
      TqKnownSettings::Find(TqKnownSettings::Settings(), "Log", "nKeepFiles");
  return setting != nullptr ? setting->highest : 1000;
}

EvLogFile* MakeFileLog(const TqIniDocument& settings) {
  const std::string dir = TqPaths::LogDir();
  const int64_t maxBytes = ReadNumber(settings, "nMaxBytes", kDefaultMaxBytes);
  const int64_t keep =
      std::min(ReadNumber(settings, "nKeepFiles", kDefaultKeepFiles), MaxKeepFiles());
  if (!TqPaths::EnsurePrivateDir(dir, 0750, false).IsError()) {
    auto* file = new EvFileLog(dir + "/agent.log", maxBytes > 0 ? maxBytes : kDefaultMaxBytes,
                               keep > 0 ? static_cast<unsigned>(keep) : kDefaultKeepFiles);
    if (file->IsOpen()) return file;
    delete file;
  }
  return new EvStderrLog();
}

// Builds the default log from the settings. Reading the settings must not
// log, so this goes to the INI file directly and ignores its errors.
EvLogFile* MakeConfiguredLog() {
  TqIniDocument settings;
  if (TqIniFile(TqPaths::SettingsFile()).Load(settings).IsError()) settings = TqIniDocument();
  g_level.store(static_cast<int>(ReadNumber(settings, "nLevel", kEvLevelError)));
  const std::string* setting = settings.Find("Log", "sDestination");
  const std::string destination = setting != nullptr ? *setting : "";

  const bool journal =
      destination == "journal" ||
      ((destination.empty() || destination == "stderr") && !g_detached.load() && StderrIsJournal());
  if (journal) {
    std::string why;
    const EvJournalSender send = EvJournalLog::LoadSender(&why);
    if (send != nullptr) return new EvJournalLog(send);
    EvLogFile* file = MakeFileLog(settings);
    const std::string where = dynamic_cast<EvFileLog*>(file) != nullptr
                                  ? TqPaths::LogDir() + "/agent.log"
                                  : std::string("standard error");
    TqWriteAll(STDERR_FILENO, ProgramName() + ": cannot log to the journal (" + EvEscape(why) +
                                  "); logging to " + where + "\n");
    return file;
  }
  if (destination == "stderr" && StderrIsRead()) return new EvStderrLog();
  return MakeFileLog(settings);
}

EvLogFile* ConfiguredLog() {
  EvLogFile* log = g_configured.load(std::memory_order_acquire);
  if (log != nullptr) return log;
  std::lock_guard<std::mutex> lock(g_configureMutex);
  log = g_configured.load(std::memory_order_acquire);
  if (log == nullptr) {
    log = MakeConfiguredLog();
    g_configured.store(log, std::memory_order_release);
  }
  return log;
}

void AppendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendFormat(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TqVAppendFormat(out, format, args);
  va_end(args);
}

const char* LevelName(int level) {
  switch (level) {
    case kEvLevelNotice:
      return "NOTE ";
    case kEvLevelError:
      return "ERROR";
    case kEvLevelDebug:
      return "DEBUG";
    default:
      return level < 0 ? "NOTE " : "TRACE";
  }
}

bool WriteWhole(int fd, const std::string& line) { return TqWriteAll(fd, line) == 0; }

int64_t MonotonicSeconds() { return TqMonotonicMs() / 1000; }

}  // namespace

EvLogFile::~EvLogFile() = default;

EvLogFile* EvLogFile::Default() {
  EvLogFile* log = g_override.load(std::memory_order_acquire);
  return log != nullptr ? log : ConfiguredLog();
}

EvLogFile* EvLogFile::SetDefault(EvLogFile* log) {
  return g_override.exchange(log, std::memory_order_acq_rel);
}

void EvLogFile::Reconfigure() {
  std::lock_guard<std::mutex> lock(g_configureMutex);
  EvLogFile* fresh = MakeConfiguredLog();
  EvLogFile* old = g_configured.exchange(fresh, std::memory_order_acq_rel);
  if (old != nullptr) {
    if (g_retired == nullptr) g_retired = new std::vector<EvLogFile*>();
    g_retired->push_back(old);
    // Its descriptor goes now; a late record through it goes to |fresh|.
    if (auto* file = dynamic_cast<EvFileLog*>(old)) file->Retire();
  }
}

void EvLogFile::SetDetached(bool detached) {
  if (g_detached.exchange(detached) == detached) return;
  if (g_configured.load(std::memory_order_acquire) != nullptr) Reconfigure();
}

bool EvLogFile::Enabled(int level) {
  // The first call reads the settings, which also sets the level.
  if (g_configured.load(std::memory_order_acquire) == nullptr) ConfiguredLog();
  return level <= g_level.load(std::memory_order_relaxed);
}

void EvLogFile::SetLevel(int level) {
  ConfiguredLog();
  g_level.store(level, std::memory_order_relaxed);
}

std::string EvLogFile::FormatLine(const EvRecord& record) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  localtime_r(&now.tv_sec, &local);
  std::string line;
  line.reserve(128 + ProgramName().size() +
               (record.message != nullptr ? record.message->size() : 0));
  AppendFormat(line, "%04d-%02d-%02d %02d:%02d:%02d.%03ld %s[%d:%d] %s ", local.tm_year + 1900,
               local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
               now.tv_nsec / 1000000L, ProgramName().c_str(), static_cast<int>(getpid()),
               static_cast<int>(gettid()), LevelName(record.level));
  if (record.hasJob) line += "job=" + std::to_string(record.job) + ' ';
  if (record.function != nullptr) {
    EvAppendEscaped(line, record.function);
    line += ": ";
  }
  if (record.message != nullptr) EvAppendEscaped(line, *record.message);
  line += '\n';
  return line;
}

EvFileLog::EvFileLog(std::string path, uint64_t maxBytes, unsigned int keepFiles)
    : path_(std::move(path)), maxBytes_(maxBytes), keepFiles_(keepFiles) {
  OpenFile();
}

EvFileLog::~EvFileLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool EvFileLog::OpenFile() {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  struct stat info {};
  fstat(fd, &info);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  if (info.st_dev != device_ || info.st_ino != inode_) unterminated_ = false;
  device_ = info.st_dev;
  inode_ = info.st_ino;
  size_ = static_cast<uint64_t>(info.st_size);
  lastCheck_ = MonotonicSeconds();
  return true;
}

void EvFileLog::ReopenIfRotated() {
  // Another process may have rotated the file: at most once a second, look
  // whether the path still names the file we hold.
  const int64_t now = MonotonicSeconds();
  if (now == lastCheck_) return;
  lastCheck_ = now;
  struct stat info {};
  if (stat(path_.c_str(), &info) != 0 || info.st_dev != device_ || info.st_ino != inode_) {
    OpenFile();
  } else {
    size_ = static_cast<uint64_t>(info.st_size);  // includes other processes' lines
  }
}

void EvFileLog::RotateIfLarge() {
  struct stat info {};
  if (fstat(fd_, &info) != 0) return;
  size_ = static_cast<uint64_t>(info.st_size);
  if (size_ <= maxBytes_) return;
  const std::string lockPath = path_ + ".lock";
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (lock < 0) return;
  if (flock(lock, LOCK_EX) == 0) {
    // Rotate only if nobody did it meanwhile: the path must still be ours.
    struct stat current {};
    if (stat(path_.c_str(), &current) == 0 && current.st_dev == device_ &&
        current.st_ino == inode_ && static_cast<uint64_t>(current.st_size) > maxBytes_) {
      for (unsigned int k = keepFiles_; k > 1; --k) {
        const std::string from = path_ + "." + std::to_string(k - 1);
        const std::string to = path_ + "." + std::to_string(k);
        ::rename(from.c_str(), to.c_str());
      }
      ::rename(path_.c_str(), (path_ + ".1").c_str());
    }
    OpenFile();
  }
  ::close(lock);
}

void EvFileLog::Write(const EvRecord& record) {
  const std::string line = FormatLine(record);
  std::unique_lock<std::mutex> lock(mutex_);
  if (retired_) {
    lock.unlock();
    // The configured log is never a retired one, so this does not come back.
    ConfiguredLog()->Write(record);
    return;
  }
  if (fd_ < 0 && !OpenFile()) {
    WriteWhole(STDERR_FILENO, line);
    return;
  }
  ReopenIfRotated();
  // A line that a full disk cut short is ended first, so that this record
  // does not continue it.
  const std::string ended = unterminated_ ? "\n" + line : std::string();
  const std::string_view out = unterminated_ ? std::string_view(ended) : std::string_view(line);
  size_t put = 0;
  const bool failed = TqWriteAll(fd_, out, &put) != 0;
  size_ += put;
  if (put > 0) unterminated_ = put < out.size() && !(unterminated_ && put == 1);
  if (failed) {
    WriteWhole(STDERR_FILENO, line);
    return;
  }
  if (size_ > maxBytes_) RotateIfLarge();
}

void EvFileLog::Retire() {
  std::lock_guard<std::mutex> lock(mutex_);
  retired_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void EvStderrLog::Write(const EvRecord& record) { WriteWhole(STDERR_FILENO, FormatLine(record)); }
