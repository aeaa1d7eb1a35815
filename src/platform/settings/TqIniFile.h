// INI files: an ordered document model, parsing and writing through
// Boost.PropertyTree, and TqIniFile, one file on disk with atomic,
// cross-process-serialised updates.
//
// Format: "[section]" lines, "key = value" lines, comments starting with ';'
// or '#'. Duplicate sections or keys are a parse error. Values are single
// lines: texts holding a newline, CR or NUL cannot be stored.
#ifndef TQPLATFORM_TQINIFILE_H
#define TQPLATFORM_TQINIFILE_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/CUxError.h"
#include "platform/base/TqExport.h"

struct TQ_EXPORT TqIniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;  // in file order

  const std::string* Find(const std::string& key) const;
  void Set(const std::string& key, const std::string& value);
};

class TQ_EXPORT TqIniDocument {
 public:
  const std::vector<TqIniSection>& Sections() const { return sections_; }
  const TqIniSection* FindSection(const std::string& name) const;
  const std::string* Find(const std::string& section, const std::string& key) const;
  void Set(const std::string& section, const std::string& key, const std::string& value);

  // Parses |text|; on error |out| is left empty and the error names the line.
  static CUxError Parse(const std::string& text, TqIniDocument& out);
  std::string Write() const;

  // Whether a text can be stored as a section name, key or value.
  static bool IsStorableName(const std::string& text);
  static bool IsStorableValue(const std::string& text);

 private:
  std::vector<TqIniSection> sections_;
};

// One INI file. Reads see either the old or the new file, never a partial
// one: writers replace the file by rename after fsync. Writers of all
// processes are serialised by an exclusive lock on "<path>.lock", so
// read-modify-write updates never lose each other's changes.
class TQ_EXPORT TqIniFile {
 public:
  explicit TqIniFile(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }

  // Reads the file, opened and checked by TqTrustedFile: a file that others
  // than its user and root could have written is refused (an error that
  // TqTrustedFile::IsRefusal recognises) and |document| is left empty. A
  // missing file gives an empty document and success.
  CUxError Load(TqIniDocument& document) const;

  // Under the writers' lock: loads the current file, applies |change| and
  // writes the result atomically. A malformed or refused file is left as it
  // is and the update fails. |document| receives what was written.
  CUxError Update(const std::function<void(TqIniDocument&)>& change,
                  TqIniDocument* document = nullptr);

 private:
  std::string path_;
};

#endif  // TQPLATFORM_TQINIFILE_H
