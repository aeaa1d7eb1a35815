#include "platform/settings/TqIniFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <sstream>

#include "platform/base/TqFd.h"
#include "platform/base/TqIo.h"
#include "platform/settings/TqTrustedFile.h"

namespace pt = boost::property_tree;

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

void TqIniDocument::Set(const std::string& section, const std::string& key,
                        const std::string& value) {
  for (auto& existing : sections_) {
    if (existing.name == section) {
      existing.Set(key, value);
      return;
    }
  }
  sections_.push_back(TqIniSection{section, {{key, value}}});
}

bool TqIniDocument::IsStorableName(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\0' || c == '[' || c == ']' || c == '=' || c == ';' ||
        c == '#') {
      return false;
    }
  }
  return text.front() != ' ' && text.back() != ' ';
}

bool TqIniDocument::IsStorableValue(const std::string& text) {
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\0') return false;
  }
  // The parser trims blanks around values, so they would not read back.
  return text.empty() ||
         (text.front() != ' ' && text.back() != ' ' && text.front() != '\t' && text.back() != '\t');
}

CUxError TqIniDocument::Parse(const std::string& text, TqIniDocument& out) {
  out.sections_.clear();
  pt::ptree tree;
  try {
    std::istringstream stream(text);
    pt::read_ini(stream, tree);
  } catch (const pt::ini_parser_error& e) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL, "line %lu: %s", e.line(),
                                   e.message().c_str());
  }
  TqIniDocument parsed;
  for (const auto& top : tree) {
    if (top.second.empty() && !top.second.data().empty()) {
      // A key outside any section: keep it under the unnamed section.
      parsed.Set("", top.first, top.second.data());
      continue;
    }
    TqIniSection section{top.first, {}};
    for (const auto& entry : top.second)
      section.entries.emplace_back(entry.first, entry.second.data());
    parsed.sections_.push_back(std::move(section));
  }
  out = std::move(parsed);
  return CUxError::Success();
}

std::string TqIniDocument::Write() const {
  std::string text;
  // Keys outside any section must come first.
  if (const TqIniSection* unnamed = FindSection("")) {
    for (const auto& entry : unnamed->entries) text += entry.first + " = " + entry.second + '\n';
  }
  for (const auto& section : sections_) {
    if (section.name.empty()) continue;
    if (!text.empty()) text += '\n';
    text += '[' + section.name + "]\n";
    for (const auto& entry : section.entries) {
      text += entry.first + " = " + entry.second + '\n';
    }
  }
  return text;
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
    if (text.size() > (16u << 20)) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EFBIG, "%s is too large", path.c_str());
    }
  }
}

// Reads |path| through the trusted open: a file others could have written
// is refused as a whole. |mode| receives the mode of an existing file.
CUxError LoadPath(const std::string& path, TqIniDocument& document, mode_t* mode = nullptr) {
  TqFd fd;
  struct stat info {};
  CUxError error = TqTrustedFile::Open(path, TqTrustedFile::Kind::kShared, fd, &info);
  if (error.IsError()) {
    document = TqIniDocument();
    if (error.ErrNo() == ENOENT) return CUxError::Success();
    return error;
  }
  if (mode != nullptr) *mode = info.st_mode & 0777;
  std::string text;
  error = ReadWhole(fd.get(), path, text);
  if (error.IsError()) return error;
  error = TqIniDocument::Parse(text, document);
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

std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

CUxError TqIniFile::Load(TqIniDocument& document) const { return LoadPath(path_, document); }

CUxError TqIniFile::Update(const std::function<void(TqIniDocument&)>& change,
                           TqIniDocument* written) {
  const std::string lockPath = path_ + ".lock";
  TqFd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot open %s", lockPath.c_str());
  }
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot lock %s", lockPath.c_str());
    }
  }
  // The lock is released when |lock| is closed, after the rename.

  // Keep the mode of an existing file; new files are private.
  mode_t mode = 0600;
  TqIniDocument document;
  CUxError error = LoadPath(path_, document, &mode);
  if (error.IsError()) return error;
  change(document);

  const std::string temp = path_ + ".tmp." + std::to_string(getpid());
  TqFd out(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!out)
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot create %s", temp.c_str());
  fchmod(out.get(), mode);
  error = WriteAll(out.get(), document.Write(), temp);
  if (!error.IsError() && fsync(out.get()) != 0) {
    error = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot flush %s", temp.c_str());
  }
  out.reset();
  if (!error.IsError() && rename(temp.c_str(), path_.c_str()) != 0) {
    error = FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "cannot replace %s", path_.c_str());
  }
  if (error.IsError()) {
    unlink(temp.c_str());
    return error;
  }
  TqFd dir(open(DirName(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) fsync(dir.get());
  if (written != nullptr) *written = std::move(document);
  return CUxError::Success();
}
