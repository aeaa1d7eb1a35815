// The file system as the journal sees it: one folder of files, reached by
// name. Every system call the journal makes goes through these interfaces,
// so tests can put a fake beneath it that fails writes, runs out of space or
// loses what was not synced.
//
// ITqJournalEnv::Posix() is the real one. Its folder is opened once (by
// descriptor; later operations are relative to it, so a renamed or replaced
// path does not redirect them) and must belong to the effective user and be
// closed to group and others; missing folders on the way are created with
// mode 0700. Its files are opened with O_NOFOLLOW and must be regular files
// of the effective user that group and others can neither read nor write;
// new files get mode 0600. Anything else is refused with an error.
//
// Errors are CUxError values carrying the errno of the failed call.
// Objects are used by one thread at a time; a file or folder may be used
// from another thread than the one that opened it.
#ifndef TQPLATFORM_JOURNAL_TQJOURNALENV_H
#define TQPLATFORM_JOURNAL_TQJOURNALENV_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/CUxError.h"
#include "platform/base/TqExport.h"

// An open file of the folder, for reading and writing at given offsets.
class TQ_EXPORT ITqJournalFile {
 public:
  virtual ~ITqJournalFile();
  // Reads up to |length| bytes from |offset| into |out| (replacing its
  // content); fewer at the end of the file, none past it.
  virtual CUxError Read(uint64_t offset, size_t length, std::string& out) = 0;
  // Writes |data| at |offset|. |written| says how much was written, which
  // may be less than asked (the caller writes the rest).
  virtual CUxError Write(uint64_t offset, std::string_view data, size_t& written) = 0;
  // Makes what was written durable (fdatasync).
  virtual CUxError DataSync() = 0;
  virtual CUxError Truncate(uint64_t size) = 0;
  virtual CUxError Size(uint64_t& size) = 0;
};

// A folder that holds the journal's files. Names are plain file names.
class TQ_EXPORT ITqJournalFolder {
 public:
  virtual ~ITqJournalFolder();
  // The names in the folder, in no particular order ("." and ".." left out).
  virtual CUxError List(std::vector<std::string>& names) = 0;
  // Opens an existing file.
  virtual CUxError Open(const std::string& name, std::unique_ptr<ITqJournalFile>& file) = 0;
  // Creates a new, empty file; fails when the name exists.
  virtual CUxError Create(const std::string& name, std::unique_ptr<ITqJournalFile>& file) = 0;
  // Renames |from| to |to|, replacing |to|.
  virtual CUxError Rename(const std::string& from, const std::string& to) = 0;
  // Removes a file (not a folder).
  virtual CUxError Remove(const std::string& name) = 0;
  // Makes the folder's entries durable (fsync of the folder).
  virtual CUxError Sync() = 0;
  // The folder's path, for messages.
  virtual const std::string& Path() const = 0;
};

class TQ_EXPORT ITqJournalEnv {
 public:
  virtual ~ITqJournalEnv();
  // Opens the folder at |path|, creating it and missing parents (mode 0700).
  virtual CUxError OpenFolder(const std::string& path,
                              std::unique_ptr<ITqJournalFolder>& folder) = 0;

  // The real file system. Never null; lives as long as the process.
  static ITqJournalEnv& Posix();
};

#endif  // TQPLATFORM_JOURNAL_TQJOURNALENV_H
