// The real file system as the journal sees it (ITqJournalEnv::Posix()),
// with a hook that runs before every fdatasync of a journal file: tests
// slow the disk down with it, benchmarks count the syncs. The hook runs on
// the journal's writer thread; it must outlive every journal opened on
// the env.
#ifndef VSCLEANUP_TESTS_SUPPORT_SYNCHOOKENV_H
#define VSCLEANUP_TESTS_SUPPORT_SYNCHOOKENV_H

#include <functional>
#include <memory>
#include <string>

#include "platform/journal/TqJournalEnv.h"

namespace vsctest {

class SyncHookEnv final : public ITqJournalEnv {
 public:
  explicit SyncHookEnv(std::function<void()> beforeSync);
  CUxError OpenFolder(const std::string& path, std::unique_ptr<ITqJournalFolder>& folder) override;

 private:
  class File;
  class Folder;
  std::function<void()> beforeSync_;
};

}  // namespace vsctest

#endif  // VSCLEANUP_TESTS_SUPPORT_SYNCHOOKENV_H
