/*
 * Wraps the POSIX journal environment so that a callback runs ahead of the data sync of its files.
 * OpenFolder wraps the real folder, the folder wraps the files it opens or creates, and those
 * calls are otherwise passed straight on. Both wrappers refer to the one std::function held by the
 * env, so the env has to outlive the folders and files it handed out.
 */
#include "SyncHookEnv.h"

#include <utility>
#include <vector>

namespace vsctest {

class SyncHookEnv::File final : public ITqJournalFile {
 public:
  File(std::unique_ptr<ITqJournalFile> real, const std::function<void()>& beforeSync)
      : real_(std::move(real)), beforeSync_(beforeSync) {}
  CUxError Read(uint64_t offset, size_t length, std::string& out) override {
    return real_->Read(offset, length, out);
  }
  CUxError Write(uint64_t offset, std::string_view data, size_t& written) override {
    return real_->Write(offset, data, written);
  }
  CUxError DataSync() override {
    // Runs on the syncing thread, so time spent here delays the real sync, and an exception would
    // skip it. An empty std::function throws std::bad_function_call, so the env needs a callable
    // hook.
    beforeSync_();
    return real_->DataSync();
  }
  CUxError Truncate(uint64_t size) override { return real_->Truncate(size); }
  CUxError Size(uint64_t& size) override { return real_->Size(size); }

 private:
  std::unique_ptr<ITqJournalFile> real_;
  const std::function<void()>& beforeSync_;
};

class SyncHookEnv::Folder final : public ITqJournalFolder {
 public:
  Folder(std::unique_ptr<ITqJournalFolder> real, const std::function<void()>& beforeSync)
      : real_(std::move(real)), beforeSync_(beforeSync) {}
  CUxError List(std::vector<std::string>& names) override { return real_->List(names); }
  CUxError Open(const std::string& name, std::unique_ptr<ITqJournalFile>& file) override {
    // Open has filled |file| by the time the body of Wrap runs, because Wrap takes it by
    // reference.
    return Wrap(real_->Open(name, file), file);
  }
  CUxError Create(const std::string& name, std::unique_ptr<ITqJournalFile>& file) override {
    return Wrap(real_->Create(name, file), file);
  }
  CUxError Rename(const std::string& from, const std::string& to) override {
    return real_->Rename(from, to);
  }
  CUxError Remove(const std::string& name) override { return real_->Remove(name); }
  CUxError Sync() override { return real_->Sync(); }
  const std::string& Path() const override { return real_->Path(); }

 private:
  CUxError Wrap(const CUxError& error, std::unique_ptr<ITqJournalFile>& file) {
    // The real file moves into the wrapper first, then the wrapper takes its place in |file|.
    // After an error |file| stays as the real folder left it.
    if (!error.IsError()) file = std::make_unique<File>(std::move(file), beforeSync_);
    return error;
  }
  std::unique_ptr<ITqJournalFolder> real_;
  const std::function<void()>& beforeSync_;
};

SyncHookEnv::SyncHookEnv(std::function<void()> beforeSync) : beforeSync_(std::move(beforeSync)) {}

CUxError SyncHookEnv::OpenFolder(const std::string& path,
                                 std::unique_ptr<ITqJournalFolder>& folder) {
  std::unique_ptr<ITqJournalFolder> real;
  CUxError error = ITqJournalEnv::Posix().OpenFolder(path, real);
  // On failure the caller's |folder| is not touched.
  if (!error.IsError()) folder = std::make_unique<Folder>(std::move(real), beforeSync_);
  return error;
}

}  // namespace vsctest
