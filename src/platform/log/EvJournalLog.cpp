/*
 * Turns a record into "NAME=value" strings and passes them to a sender function as an iovec array.
 * The sender is chosen before the log is built: LoadSender asks the replacement loader if one is
 * set, otherwise libsystemd, and the result goes to the constructor. Write works on local data and
 * the stored sender, so it takes no lock.
 */
#include "platform/log/EvJournalLog.h"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/base/TqIo.h"
#include "platform/log/EvEscape.h"

namespace {

std::atomic<EvJournalLoader> g_loader{nullptr};

EvJournalSender LoadLibsystemd(std::string* error) {
  static std::once_flag once;
  static EvJournalSender sender = nullptr;
  static std::string failure;
  // Runs once per process, so a failed load is not retried: later calls return null with the same
  // stored text.
  std::call_once(once, [] {
    // Kept open for good: destinations made from it may live as long as
    // the process.
    void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = dlerror();
      failure = why != nullptr ? why : "libsystemd.so.0 cannot be loaded";
      return;
    }
    sender = reinterpret_cast<EvJournalSender>(dlsym(library, "sd_journal_sendv"));
    if (sender == nullptr) failure = "libsystemd.so.0 has no sd_journal_sendv";
  });
  if (sender == nullptr && error != nullptr) *error = failure;
  return sender;
}

const char* Priority(int level) {
  // Level -1 and anything lower gives 5, level 0 gives 3, and levels 1 and 2 give 7.
  if (level < kEvLevelError) return "PRIORITY=5";   // LOG_NOTICE
  if (level == kEvLevelError) return "PRIORITY=3";  // LOG_ERR
  return "PRIORITY=7";                              // LOG_DEBUG
}

std::string Field(const char* name, std::string_view value) {
  std::string field(name);
  field += '=';
  EvAppendEscaped(field, value);
  return field;
}

}  // namespace

std::vector<std::string> EvJournalLog::Fields(const EvRecord& record) {
  std::vector<std::string> fields;
  fields.reserve(6);
  // MESSAGE is present even without a message, then with an empty value.
  fields.push_back(Field("MESSAGE", record.message != nullptr ? *record.message : ""));
  fields.emplace_back(Priority(record.level));
  if (record.function != nullptr) fields.push_back(Field("CODE_FUNC", record.function));
  if (record.hasJob) fields.push_back("JOB_ID=" + std::to_string(record.job));
  if (record.vmGuid != nullptr) fields.push_back(Field("VM_GUID", *record.vmGuid));
  fields.push_back(Field("SYSLOG_IDENTIFIER", program_invocation_short_name));
  return fields;
}

void EvJournalLog::Write(const EvRecord& record) {
  const std::vector<std::string> fields = Fields(record);
  std::vector<iovec> vectors(fields.size());
  for (size_t k = 0; k < fields.size(); ++k) {
    // The iovecs point into the strings of |fields|, which must stay alive and unchanged until the
    // sender returns.
    vectors[k].iov_base = const_cast<char*>(fields[k].data());
    vectors[k].iov_len = fields[k].size();
  }
  if (send_(vectors.data(), static_cast<int>(vectors.size())) < 0) {
    // The fallback line carries no VM GUID, since FormatLine does not write it.
    TqWriteAll(STDERR_FILENO, FormatLine(record));
  }
}

EvJournalSender EvJournalLog::LoadSender(std::string* error) {
  const EvJournalLoader loader = g_loader.load(std::memory_order_acquire);
  return loader != nullptr ? loader(error) : LoadLibsystemd(error);
}

EvJournalLoader EvJournalLog::SetLoader(EvJournalLoader loader) {
  // Journal logs that already exist keep the sender they were built with.
  return g_loader.exchange(loader, std::memory_order_acq_rel);
}
