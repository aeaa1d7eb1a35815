// INI files: TqIniDocument, the lines of one file with their meaning, and
// TqIniFile, one file on disk with atomic, cross-process-serialised updates.
//
// Format: "[section]" lines, "key = value" lines, and comments: lines whose
// first non-blank character is ';' or '#', and, after a value or a section
// line, a ';' or '#' that follows a blank or tab (the rest of the line).
// So a value may hold ';' and '#' except right after a blank: "a;b" and
// "x#1" are values, "a ;b" is the value "a" with a comment. Keys before the
// first section line belong to the unnamed section "". Blanks around names
// and values are not part of them. Duplicate sections or keys are a parse
// error. Values are single lines: texts holding a newline, CR or NUL cannot
// be stored, and a file holding a NUL byte is malformed. A UTF-8 byte order
// mark before the first line is no part of it and is written back.
//
// The document keeps every line as it was read. Setting a value changes the
// text of that value only, in its line; a new key goes after the last key of
// its section, a new section to the end of the file. Comments, blank lines,
// order, spacing and line ends of everything else are written back
// unchanged.
#ifndef TQPLATFORM_TQINIFILE_H
#define TQPLATFORM_TQINIFILE_H

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/CUxError.h"
#include "platform/base/TqExport.h"

// Which comments a document knows.
enum class TqIniComments {
  kInline,     // whole-line comments and comments after a value (the default)
  kWholeLine,  // whole-line comments only: a value runs to the end of its
               // line (files whose values are secrets, which may hold " #")
};

// One section as read: its keys and values in file order.
struct TQ_EXPORT TqIniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> entries;  // in file order

  const std::string* Find(const std::string& key) const;
  void Set(const std::string& key, const std::string& value);
};

class TQ_EXPORT TqIniDocument {
 public:
  explicit TqIniDocument(TqIniComments comments = TqIniComments::kInline) : comments_(comments) {}

  const std::vector<TqIniSection>& Sections() const { return sections_; }
  const TqIniSection* FindSection(const std::string& name) const;
  const std::string* Find(const std::string& section, const std::string& key) const;
  // Sets |key| of |section| ("" for the unnamed section) as described above.
  // False, and nothing changed, when the section name, key or value cannot
  // be stored in a way that reads back the same.
  bool Set(const std::string& section, const std::string& key, const std::string& value);

  // Parses |text|; on error |out| is left empty and the error names the
  // line number and the fault, never the line's content.
  static CUxError Parse(const std::string& text, TqIniDocument& out,
                        TqIniComments comments = TqIniComments::kInline);
  std::string Write() const;

  // Whether a text can be stored as a section name, key or value (of a
  // document with |comments|).
  static bool IsStorableName(const std::string& text);
  static bool IsStorableValue(const std::string& text,
                              TqIniComments comments = TqIniComments::kInline);

 private:
  enum class LineKind { kOther, kSection, kEntry };  // kOther: blank or comment
  struct Line {
    std::string text;  // without its line end
    std::string end;   // "\n", "\r\n", or "" for a last line without one
    LineKind kind = LineKind::kOther;
    std::string name;         // the section's name or the entry's key
    size_t equals = 0;        // entries: where the '=' is
    size_t valueBegin = 0;    // entries: the value's bytes; empty value:
    size_t valueEnd = 0;      //   both are |equals| + 1
    size_t commentBegin = 0;  // entries: where an inline comment starts, or
                              //   text.size()
  };

  // Classifies |line|; false with |fault| set when it is malformed.
  bool ReadLine(Line& line, const char*& fault) const;
  bool CanStore(const std::string& value) const;
  void SetValueInLine(Line& line, const std::string& value);
  void Insert(size_t position, Line line);

  TqIniComments comments_;
  std::string byteOrderMark_;  // written before the first line, as read
  std::vector<Line> lines_;
  std::vector<TqIniSection> sections_;
};

// One INI file. Reads see either the old or the new file, never a partial
// one: writers replace the file by rename after fsync, keeping its mode and
// group (a writer that may not give it that group leaves it closed to groups).
// Writers of all processes are serialised by an exclusive lock on
// "<path>.lock", so read-modify-write updates never lose each other's
// changes.
class TQ_EXPORT TqIniFile {
 public:
  // |comments|: how the file's readers read it; Load and Update parse it so.
  explicit TqIniFile(std::string path, TqIniComments comments = TqIniComments::kInline)
      : path_(std::move(path)), comments_(comments) {}

  const std::string& Path() const { return path_; }

  // Reads the file, opened and checked by TqTrustedFile: a file that others
  // than its user and root could have written is refused (an error that
  // TqTrustedFile::IsRefusal recognises) and |document| is left empty. A
  // missing file gives an empty document and success.
  CUxError Load(TqIniDocument& document) const;

  // Under the writers' lock: loads the current file, applies |change| and
  // writes the result atomically. A malformed or refused file is left as it
  // is and the update fails. |document| receives what was written. The
  // lock is <path>.lock; one that another user made (or that has another
  // name too) is refused rather than waited on. The new text goes to a
  // file this call creates under a fresh name and is renamed over |path|.
  CUxError Update(const std::function<void(TqIniDocument&)>& change,
                  TqIniDocument* document = nullptr);

 private:
  std::string path_;
  TqIniComments comments_;
};

#endif  // TQPLATFORM_TQINIFILE_H
