// EvJournalLog: a log destination that hands each record to the systemd
// journal with its priority and fields.
//
// Fields of one record: MESSAGE (the message), PRIORITY (3 for errors, 5 for
// notices, 7 for debug and verbose lines), CODE_FUNC (the function text, when
// given), JOB_ID (when the record has a job), VM_GUID (when the record names
// a VM) and SYSLOG_IDENTIFIER (the program's name). Texts are escaped as in
// the log file (EvEscape.h), so a value reads the same in both. The journal
// adds the time, pid and the rest itself.
//
// The record goes through sd_journal_sendv of libsystemd, which is loaded
// with dlopen only when a journal destination is made, so processes that log
// elsewhere never load it. A record the journal refuses is written to
// standard error as a log line instead. Thread-safe.
#ifndef TQPLATFORM_EVJOURNALLOG_H
#define TQPLATFORM_EVJOURNALLOG_H

#include <sys/uio.h>

#include <string>
#include <vector>

#include "platform/base/TqExport.h"
#include "platform/log/EvLogFile.h"

// The sender of one record: sd_journal_sendv's form. Each iovec holds one
// field as "NAME=value"; the result is 0 or a negative errno number.
using EvJournalSender = int (*)(const struct iovec* fields, int count);
// Finds the sender; null, with |error| set, when it cannot be had.
using EvJournalLoader = EvJournalSender (*)(std::string* error);

class TQ_EXPORT EvJournalLog final : public EvLogFile {
 public:
  explicit EvJournalLog(EvJournalSender send) : send_(send) {}
  void Write(const EvRecord& record) override;

  // The fields of |record|, each "NAME=value", in the order of the header
  // comment.
  static std::vector<std::string> Fields(const EvRecord& record);

  // The sender that new journal destinations use: the loader's when one is
  // set, otherwise sd_journal_sendv from libsystemd.so.0 (loaded once, kept
  // for the life of the process). Null with |error| set on failure.
  static EvJournalSender LoadSender(std::string* error);
  // Replaces the loader (null: libsystemd again) and returns the previous
  // one. Meant for tests, where no journal runs.
  static EvJournalLoader SetLoader(EvJournalLoader loader);

 private:
  EvJournalSender send_;
};

#endif  // TQPLATFORM_EVJOURNALLOG_H
