#include "platform/settings/TqIniFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unordered_set>

#include "platform/base/TqFd.h"
#include "platform/base/TqIo.h"
#include "platform/settings/TqTrustedFile.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

size_t SkipBlanks(const std::string& text, size_t from, size_t to) {
  while (from < to && IsBlank(text[from])) ++from;
  return from;
}

// Stops at |from|, so a range of nothing but blanks comes back empty rather than reversed.
size_t TrimBlanksBack(const std::string& text, size_t from, size_t to) {
  while (to > from && IsBlank(text[to - 1])) --to;
  return to;
}

bool IsCommentChar(char c) { return c == ';' || c == '#'; }

// What some editors put before the first line of a UTF-8 file.
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

}  // namespace

// The pointer leads into |entries| and may dangle once an entry is added.
const std::string* TqIniSection::Find(const std::string& key) const {
  for (const auto& entry : entries) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

void TqIniSection::Set(const std::string& key, const std::string& value) {
  for (auto& entry : entries) {
    if (entry.first == key) {
      entry.second = value;
      return;
    }
  }
  entries.emplace_back(key, value);
}

const TqIniSection* TqIniDocument::FindSection(const std::string& name) const {
  for (const auto& section : sections_) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

const std::string* TqIniDocument::Find(const std::string& section, const std::string& key) const {
  const TqIniSection* found = FindSection(section);
  return found != nullptr ? found->Find(key) : nullptr;
}

// Refuses names that would not read back the same: '=' would end a key early, ']' a section name,
// a leading '[' or comment character would change the kind of line, and outer blanks are trimmed
// by ReadLine.
bool TqIniDocument::IsStorableName(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\0' || c == '[' || c == ']' || c == '=' ||
        IsCommentChar(c)) {
      return false;
    }
  }
  return !IsBlank(text.front()) && !IsBlank(text.back());
}

bool TqIniDocument::IsStorableValue(const std::string& text, TqIniComments comments) {
  // What can be stored depends only on the comment mode, so an empty document of that mode is
  // enough to ask.
  return TqIniDocument(comments).CanStore(text);
}

bool TqIniDocument::CanStore(const std::string& value) const {
  for (char c : value) {
    if (c == '\n' || c == '\r' || c == '\0') return false;
  }
  if (value.empty()) return true;
  // Blanks around values are not part of them, so they would not read back.
  if (IsBlank(value.front()) || IsBlank(value.back())) return false;
  if (comments_ == TqIniComments::kInline) {
    // Written after "= ", a ';' or '#' first or after a blank starts a comment.
    if (IsCommentChar(value.front())) return false;
    for (size_t i = 1; i < value.size(); ++i) {
      // With inline comments "a;b" can be stored, but "a ;b" would read back as "a".
      if (IsCommentChar(value[i]) && IsBlank(value[i - 1])) return false;
    }
  }
  return true;
}

// Sorts |line.text| into a section, an entry or other (blank or comment) and records where its
// parts lie. |fault| is set only when the result is false. The offsets are set only for entries;
// they index |line.text|, so the line must be read again after its text changes.
bool TqIniDocument::ReadLine(Line& line, const char*& fault) const {
  const std::string& text = line.text;
  line.kind = LineKind::kOther;
  line.name.clear();
  const size_t first = SkipBlanks(text, 0, text.size());
  if (first == text.size() || IsCommentChar(text[first])) return true;

  if (text[first] == '[') {
    const size_t close = text.find(']', first);
    if (close == std::string::npos) {
      fault = "']' missing after the section name";
      return false;
    }
    const size_t nameBegin = SkipBlanks(text, first + 1, close);
    const size_t nameEnd = TrimBlanksBack(text, nameBegin, close);
    if (nameBegin == nameEnd) {
      fault = "empty section name";
      return false;
    }
    const size_t rest = SkipBlanks(text, close + 1, text.size());
    if (rest != text.size() && !IsCommentChar(text[rest])) {
      fault = "text after the section name's ']'";
      return false;
    }
    line.kind = LineKind::kSection;
    line.name = text.substr(nameBegin, nameEnd - nameBegin);
    return true;
  }

  const size_t equals = text.find('=', first);
  if (equals == std::string::npos) {
    fault = "neither \"[section]\" nor \"key = value\"";
    return false;
  }
  const size_t keyEnd = TrimBlanksBack(text, first, equals);
  if (keyEnd == first) {
    fault = "empty key";
    return false;
  }
  size_t commentBegin = text.size();
  if (comments_ == TqIniComments::kInline) {
    // A comment character counts only after a blank, and the character right after '=' has none
    // before it, so the search starts one further on. "k=;v" has the value ";v", while "k= ;v" has
    // an empty value and a comment.
    for (size_t i = equals + 2; i < text.size(); ++i) {
      if (IsCommentChar(text[i]) && IsBlank(text[i - 1])) {
        commentBegin = i;
        break;
      }
    }
  }
  line.kind = LineKind::kEntry;
  line.name = text.substr(first, keyEnd - first);
  line.equals = equals;
  line.commentBegin = commentBegin;
  line.valueBegin = SkipBlanks(text, equals + 1, commentBegin);
  line.valueEnd = TrimBlanksBack(text, line.valueBegin, commentBegin);
  // An empty value is marked by both offsets standing right after '=', wherever the blanks ended.
  // SetValueInLine tests for this equality.
  if (line.valueBegin == line.valueEnd) line.valueBegin = line.valueEnd = equals + 1;
  return true;
}

CUxError TqIniDocument::Parse(const std::string& text, TqIniDocument& out, TqIniComments comments) {
  out = TqIniDocument(comments);
  TqIniDocument parsed(comments);
  size_t number = 0;
  size_t first = 0;
  // Names seen so far, hashed, so that a file of many keys does not take
  // quadratic time to check for duplicates.
  std::unordered_set<std::string> sectionNames;
  std::unordered_set<std::string> keys;  // of the current section
  if (text.compare(0, sizeof kByteOrderMark - 1, kByteOrderMark) == 0) {
    parsed.byteOrderMark_ = kByteOrderMark;
    first = sizeof kByteOrderMark - 1;
  }
  for (size_t begin = first; begin < text.size();) {
    ++number;
    Line line;
    const size_t newline = text.find('\n', begin);
    if (newline == std::string::npos) {
      line.text = text.substr(begin);
      begin = text.size();
    } else {
      line.text = text.substr(begin, newline - begin);
      line.end = "\n";
      begin = newline + 1;
      if (!line.text.empty() && line.text.back() == '\r') {
        line.text.pop_back();
        line.end = "\r\n";
      }
    }
    const char* fault = nullptr;
    // Readers take values as C strings too: a NUL would silently cut one.
    if (line.text.find('\0') != std::string::npos) fault = "a NUL byte";
    if (fault != nullptr || !parsed.ReadLine(line, fault)) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "line %zu: %s", number, fault);
    }
    if (line.kind == LineKind::kSection) {
      if (!sectionNames.insert(line.name).second) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL,
                                       "line %zu: section [%s] appears twice", number,
                                       line.name.c_str());
      }
      parsed.sections_.push_back(TqIniSection{line.name, {}});
      keys.clear();
    } else if (line.kind == LineKind::kEntry) {
      if (parsed.sections_.empty()) {
        parsed.sections_.push_back(TqIniSection{"", {}});
        sectionNames.insert("");
      }
      TqIniSection& section = parsed.sections_.back();
      if (!keys.insert(line.name).second) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL,
                                       "line %zu: key %s appears twice in section [%s]", number,
                                       line.name.c_str(), section.name.c_str());
      }
      section.entries.emplace_back(
          line.name, line.text.substr(line.valueBegin, line.valueEnd - line.valueBegin));
    }
    parsed.lines_.push_back(std::move(line));
  }
  out = std::move(parsed);
  return CUxError::Success();
}

std::string TqIniDocument::Write() const {
  std::string text = byteOrderMark_;
  for (const Line& line : lines_) {
    text += line.text;
    text += line.end;
  }
  return text;
}

// Replaces only the value: "k = old ; note" set to "new" becomes "k = new ; note". For "k = ;
// note" the single blank between '=' and ';' is replaced by " new ", giving the same result.
void TqIniDocument::SetValueInLine(Line& line, const std::string& value) {
  if (line.valueBegin == line.valueEnd) {
    // No value yet: fill the blanks between '=' and the comment (or the end),
    // keeping a blank before the comment.
    const bool comment = line.commentBegin < line.text.size();
    line.text.replace(line.equals + 1, line.commentBegin - line.equals - 1,
                      " " + value + (comment ? " " : ""));
  } else {
    line.text.replace(line.valueBegin, line.valueEnd - line.valueBegin, value);
  }
  const char* fault = nullptr;
  // The edit moved the value and comment offsets, so they are worked out again for the next Set.
  ReadLine(line, fault);  // a line that was an entry stays one
}

void TqIniDocument::Insert(size_t position, Line line) {
  // The line before a new one must end; a new last line ends as well.
  if (position > 0 && lines_[position - 1].end.empty()) lines_[position - 1].end = "\n";
  // Taking the ending of the line before keeps a "\r\n" file in that style.
  if (line.end.empty()) line.end = position > 0 ? lines_[position - 1].end : "\n";
  const char* fault = nullptr;
  ReadLine(line, fault);
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(position), std::move(line));
}

// Changes an existing key in its own line, adds a new key after the last key of its section, or
// adds the section as well. Names and value are checked first, so a refusal leaves the document
// unchanged.
bool TqIniDocument::Set(const std::string& section, const std::string& key,
                        const std::string& value) {
  if ((!section.empty() && !IsStorableName(section)) || !IsStorableName(key) || !CanStore(value)) {
    return false;
  }
  // The last line that belongs to the section: its header or its last key.
  size_t anchor = std::string::npos;
  std::string current;  // lines before the first section line are in ""
  for (size_t i = 0; i < lines_.size(); ++i) {
    Line& line = lines_[i];
    if (line.kind == LineKind::kSection) {
      current = line.name;
      if (current == section) anchor = i;
    } else if (line.kind == LineKind::kEntry && current == section) {
      if (line.name == key) {
        SetValueInLine(line, value);
        for (TqIniSection& existing : sections_) {
          if (existing.name == section) existing.Set(key, value);
        }
        return true;
      }
      // Blank and comment lines do not move the anchor. With "[a]", "x = 1", "" and "[b]", a new
      // key of a goes to index 2, right below "x = 1" and before the blank line.
      anchor = i;
    }
  }

  Line entry;
  entry.text = key + " = " + value;
  if (anchor != std::string::npos) {
    Insert(anchor + 1, std::move(entry));
  } else if (section.empty()) {
    // No anchor for "" means no key stands before the first header, so the unnamed section does
    // not exist yet and adding it cannot make a duplicate. The byte order mark is held apart from
    // the lines and still comes first.
    Insert(0, std::move(entry));  // the unnamed section comes first
    sections_.insert(sections_.begin(), TqIniSection{"", {}});
  } else {
    // A new section at the end, apart from what comes before.
    if (!lines_.empty()) {
      const Line& last = lines_.back();
      // True when the last line is anything but blank; one empty line is then put before the new
      // header.
      if (last.kind != LineKind::kOther ||
          SkipBlanks(last.text, 0, last.text.size()) < last.text.size()) {
        Insert(lines_.size(), Line());
      }
    }
    Line header;
    header.text = "[" + section + "]";
    Insert(lines_.size(), std::move(header));
    Insert(lines_.size(), std::move(entry));
    sections_.push_back(TqIniSection{section, {}});
  }
  // All three cases above changed only the lines and, if needed, added an empty section; the value
  // enters the lookup view here.
  for (TqIniSection& existing : sections_) {
    if (existing.name == section) existing.Set(key, value);
  }
  return true;
}

namespace {

CUxError ReadWhole(int fd, const std::string& path, std::string& text) {
  text.clear();
  char buffer[8192];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) return CUxError::Success();
    if (got < 0) {
      if (errno == EINTR) continue;
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot read %s", path.c_str());
    }
    text.append(buffer, static_cast<size_t>(got));
    // Checked after each chunk, so memory stays bounded even if the file grows while it is read.
    // Exactly 16 MiB (16777216 bytes) still passes.
    if (text.size() > (16u << 20)) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EFBIG, "%s is too large", path.c_str());
    }
  }
}

// Reads |path| through the trusted open: a file others could have written
// is refused as a whole. |mode| and |group| receive the mode and group of
// an existing file.
CUxError LoadPath(const std::string& path, TqIniComments comments, TqIniDocument& document,
                  mode_t* mode = nullptr, gid_t* group = nullptr) {
  TqFd fd;
  struct stat info {};
  CUxError error = TqTrustedFile::Open(path, TqTrustedFile::Kind::kShared, fd, &info);
  if (error.IsError()) {
    document = TqIniDocument(comments);
    // A missing file counts as an empty document, and |mode| and |group| keep the caller's
    // defaults. Update relies on both to create the file.
    if (error.ErrNo() == ENOENT) return CUxError::Success();
    return error;
  }
  // Only the permission bits are kept; set-user-ID, set-group-ID and sticky bits are dropped.
  if (mode != nullptr) *mode = info.st_mode & 0777;
  if (group != nullptr) *group = info.st_gid;
  std::string text;
  error = ReadWhole(fd.get(), path, text);
  if (error.IsError()) return error;
  error = TqIniDocument::Parse(text, document, comments);
  if (error.IsError()) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "%s is malformed: %s", path.c_str(),
                                   error.Message().c_str());
  }
  return CUxError::Success();
}

CUxError WriteAll(int fd, const std::string& text, const std::string& path) {
  const int failed = TqWriteAll(fd, text);
  if (failed != 0) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, failed, "cannot write %s", path.c_str());
  }
  return CUxError::Success();
}

// "settings.ini" gives ".", "/settings.ini" gives "/" and "/etc/settings.ini" gives "/etc".
std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

CUxError TqIniFile::Load(TqIniDocument& document) const {
  return LoadPath(path_, comments_, document);
}

// Runs the whole read, change and replace under one exclusive lock, so that writers do not lose
// each other's changes. |change| must not call Update for the same path: flock belongs to the open
// file, so the inner call would wait for the outer one for ever.
CUxError TqIniFile::Update(const std::function<void(TqIniDocument&)>& change,
                           TqIniDocument* written) {
  // The lock needs a file of its own. The rename below gives |path_| a new inode, so a lock on the
  // settings file itself would stay with the replaced one.
  const std::string lockPath = path_ + ".lock";
  TqFd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot open %s", lockPath.c_str());
  }
  // In a sticky folder anybody may have made the lock first, to hold it
  // for ever: only a lock of this user or root, with no other name, is
  // waited on.
  struct stat lockInfo {};
  if (fstat(lock.get(), &lockInfo) != 0) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot inspect %s", lockPath.c_str());
  }
  if (!S_ISREG(lockInfo.st_mode) || lockInfo.st_nlink != 1 ||
      (lockInfo.st_uid != geteuid() && lockInfo.st_uid != 0)) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EPERM,
                                   "lock %s (owner %s, %ju links) is not one this process's %s or "
                                   "root made; refusing to update %s (remove the lock)",
                                   lockPath.c_str(),
                                   TqTrustedFile::DescribeUser(lockInfo.st_uid).c_str(),
                                   static_cast<uintmax_t>(lockInfo.st_nlink),
                                   TqTrustedFile::DescribeUser(geteuid()).c_str(), path_.c_str());
  }
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot lock %s", lockPath.c_str());
    }
  }
  // The lock is released when |lock| is closed, after the rename.

  // Keep the mode and group of an existing file; new files are private.
  mode_t mode = 0600;
  // -1 means there was no old file whose group should be kept, and fchown is then skipped.
  gid_t group = static_cast<gid_t>(-1);
  TqIniDocument document(comments_);
  CUxError error = LoadPath(path_, comments_, document, &mode, &group);
  // A malformed or refused file ends the update here, before anything is written, so its content
  // is not lost.
  if (error.IsError()) return error;
  change(document);

  // A new file of its own, under a name nobody can have taken first: one
  // planted there (in a sticky folder anybody may plant one) is never
  // opened, so that what is written cannot reach another's file.
  std::string temp = path_ + ".tmp.XXXXXX";
  // mkostemp writes the chosen name into |temp| and creates the file with mode 0600, so it is
  // private until fchmod. Being in the same folder keeps the rename within one file system.
  TqFd out(mkostemp(&temp[0], O_CLOEXEC));
  if (!out)
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot create %s", temp.c_str());
  // The new file has the writer's group: give it the old one, or, when the
  // writer may not, open it to no group rather than to one of the writer's.
  if (group != static_cast<gid_t>(-1) && fchown(out.get(), static_cast<uid_t>(-1), group) != 0) {
    // An old mode of 0640 becomes 0600, and 0664 becomes 0604.
    mode &= ~static_cast<mode_t>(070);
  }
  fchmod(out.get(), mode);
  error = WriteAll(out.get(), document.Write(), temp);
  // Flushed before the rename; otherwise a crash could leave the final name on a file whose data
  // never reached the disk.
  if (!error.IsError() && fsync(out.get()) != 0) {
    error = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot flush %s", temp.c_str());
  }
  out.reset();
  // rename swaps the name in one step, so a reader that opens |path_| gets either the whole old
  // file or the whole new one.
  if (!error.IsError() && rename(temp.c_str(), path_.c_str()) != 0) {
    error = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot replace %s", path_.c_str());
  }
  if (error.IsError()) {
    // Whichever step failed, |path_| still names the old file; only the temporary one has to go.
    unlink(temp.c_str());
    return error;
  }
  TqFd dir(open(DirName(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the rename itself last through a crash. The new file is already in place by now, so a
  // failure here is not reported.
  if (dir) fsync(dir.get());
  if (written != nullptr) *written = std::move(document);
  return CUxError::Success();
}
