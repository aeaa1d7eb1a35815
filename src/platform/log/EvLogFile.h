// Log destinations.
//
// EvLogFile is where log records go. The process has one default log, made
// on first use from the "Log" section of the settings:
//   sDestination   "file", "stderr" or "journal"; when it is not set, the
//                  journal if standard error is connected to it (systemd
//                  started the process: JOURNAL_STREAM names the device and
//                  inode of our standard error), else the file
//   nLevel         highest level written (default 0: errors and notices;
//                  1 adds debug lines, 2 the verbose ones)
//   nMaxBytes      size at which the file is rotated (default 10 MiB)
//   nKeepFiles     rotated files kept as agent.log.1 ... (default 5, at most
//                  1000: a larger count keeps 1000)
// The file is <log folder>/agent.log, shared by every process of the
// platform root. A log that cannot be opened falls back to standard error.
// "stderr" also becomes the journal when standard error is connected to it,
// and becomes the file when nobody reads standard error: it is closed or
// /dev/null, or the process detached (SetDetached). A journal that cannot
// be reached (no libsystemd) becomes the file, with one line on standard
// error that says so.
//
// Lines: every value is escaped (EvEscape.h), so one record is one line.
// Thread-safe. Each record is written with one write() on an O_APPEND file,
// so lines of concurrent threads and processes never interleave.
#ifndef TQPLATFORM_EVLOGFILE_H
#define TQPLATFORM_EVLOGFILE_H

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/base/TqExport.h"
#include "platform/base/TqTypes.h"

// Log levels. A record is written when its level is at most the configured
// level.
enum EvLevel : int {
  kEvLevelNotice = -1,  // always worth reading; written as "NOTE"
  kEvLevelError = 0,
  kEvLevelDebug = 1,
  kEvLevelVerbose = 2,
};

// One log call, as handed to a destination.
struct EvRecord {
  int level = kEvLevelDebug;
  const char* function = nullptr;  // may be null
  bool hasJob = false;
  TQJobID job = 0;
  const std::string* message = nullptr;
  const std::string* vmGuid = nullptr;  // the VM being worked on (EvLogScope), may be null
};

class TQ_EXPORT EvLogFile {
 public:
  virtual ~EvLogFile();
  virtual void Write(const EvRecord& record) = 0;

  // The process's default log. Never null.
  static EvLogFile* Default();
  // Replaces the default log (null: back to the configured one) and returns
  // the previous replacement. Meant for tests.
  static EvLogFile* SetDefault(EvLogFile* log);
  // Re-reads the log settings (level, destination) of the platform root and
  // reopens the file, so a file that logrotate moved away is left for a new
  // one. Records being written meanwhile by other threads are not lost:
  // they land in the old or the new destination.
  static void Reconfigure();
  // Tells the logger that the process detached from its terminal, so a
  // "stderr" destination writes to the file instead. A change reconfigures
  // a log that was already made.
  static void SetDetached(bool detached);

  // Whether records of |level| are written at all.
  static bool Enabled(int level);
  // Sets the level directly, overriding the setting until Reconfigure().
  static void SetLevel(int level);

  // Formats a record as one line, newline included: time, program, pid and
  // thread id, level, job, function text and message, each value escaped.
  static std::string FormatLine(const EvRecord& record);
};

// Writes lines to a file with size-based rotation shared across processes.
class TQ_EXPORT EvFileLog final : public EvLogFile {
 public:
  EvFileLog(std::string path, uint64_t maxBytes, unsigned int keepFiles);
  ~EvFileLog() override;
  bool IsOpen() const { return fd_ >= 0; }
  void Write(const EvRecord& record) override;
  // Closes the file for good; later records go to the process's configured
  // log. For a log that Reconfigure replaced while others may still hold it.
  void Retire();

 private:
  void ReopenIfRotated();
  void RotateIfLarge();
  bool OpenFile();

  std::mutex mutex_;
  std::string path_;
  uint64_t maxBytes_;
  unsigned int keepFiles_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  uint64_t size_ = 0;  // estimate, refreshed from the file once a second
  int64_t lastCheck_ = 0;
  bool unterminated_ = false;  // the file ends in part of a line of ours
  bool retired_ = false;
};

// Writes lines to standard error.
class TQ_EXPORT EvStderrLog final : public EvLogFile {
 public:
  void Write(const EvRecord& record) override;
};

#endif  // TQPLATFORM_EVLOGFILE_H
