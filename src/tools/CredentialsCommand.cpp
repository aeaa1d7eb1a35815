/*
 * Stores one host's password, and optionally its user name, in the credentials file that an
 * application's section names. The command parses its arguments, reads the password from the
 * terminal or standard input, hands it to SetCredential and wipes its copy before reporting.
 * SetCredential checks everything first and changes the entry in one update at the end, so a
 * refusal leaves the stored credential as it was. A signal caught while typing travels through one
 * flag, which the handler sets and the line reader and the prompt look at.
 */
#include "tools/CredentialsCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/settings/TqIniFile.h"
#include "platform/settings/TqPaths.h"
#include "tools/ToolCommon.h"

namespace tool {

namespace {

const char kHelp[] =
    "usage: vscleanup credentials set APP HOST [--user USER]\n"
    "Writes or replaces the credential of HOST in the credentials file of application\n"
    "APP (its sCredentialsFile), creating the file if needed, mode 0600. The password\n"
    "is read from the terminal without echo, or from the first line of standard input\n"
    "when that is not a terminal. Without --user a user name set before is kept.\n";

// A line of 4096 bytes is still accepted; the 4097th byte makes ReadLine give up.
constexpr size_t kMaxPassword = 4096;

// The handler just stores the signal's number, 0 meaning none; the real work waits until read()
// has returned.
volatile sig_atomic_t g_interrupted = 0;
void Interrupted(int signal) { g_interrupted = signal; }

// Reads one line from standard input, without the newline; false on
// interruption, end of input before anything, or an over-long line.
bool ReadLine(std::string& line) {
  line.clear();
  for (;;) {
    // One byte at a time, so that nothing after the newline is taken from standard input.
    char c = 0;
    const ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0) {
      // An interrupted read is tried again unless one of the caught signals was the cause.
      if (errno == EINTR && g_interrupted == 0) continue;
      return false;
    }
    // A last line without a newline counts. A bare newline gives true with an empty line, which
    // SetCredential then refuses.
    if (got == 0) return !line.empty();
    if (c == '\n') break;
    line += c;
    if (line.size() > kMaxPassword) return false;
  }
  // Input with CRLF line ends works too: "abc\r\n" gives "abc".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// The password from the terminal, echo off while it is typed (and on again
// on every way out, an interrupting signal included), or from standard
// input.
bool ReadPassword(const std::string& prompt, std::string& password, std::string& problem) {
  if (!isatty(STDIN_FILENO)) {
    if (ReadLine(password)) return true;
    problem = "no password on standard input";
    return false;
  }
  termios normal{};
  if (tcgetattr(STDIN_FILENO, &normal) != 0) {
    problem = std::string("cannot use the terminal: ") + std::strerror(errno);
    return false;
  }
  struct sigaction catcher {};
  catcher.sa_handler = Interrupted;  // no SA_RESTART: read() returns
  sigemptyset(&catcher.sa_mask);
  // The handlers go in before echo is turned off; otherwise a signal in between could end the
  // process and leave the terminal silent.
  struct sigaction oldInt {
  }, oldTerm{}, oldHup{};
  sigaction(SIGINT, &catcher, &oldInt);
  sigaction(SIGTERM, &catcher, &oldTerm);
  sigaction(SIGHUP, &catcher, &oldHup);
  termios quiet = normal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // The newline of Enter is still shown, so later output starts on its own line.
  quiet.c_lflag |= ECHONL;
  std::fprintf(stderr, "%s", prompt.c_str());
  std::fflush(stderr);
  // TCSAFLUSH also drops what was typed before the prompt, so it cannot become part of the
  // password.
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  const bool read = ReadLine(password);
  // The terminal is restored before the old handlers, since raise() below may end the process.
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &normal);
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  sigaction(SIGHUP, &oldHup, nullptr);
  if (g_interrupted != 0) {
    std::fputc('\n', stderr);
    raise(g_interrupted);  // as if echo had never been off
    problem = "interrupted";
    return false;
  }
  if (!read) problem = "no password typed";
  return read;
}

// clear() alone would leave the bytes in the buffer, and a plain memset might be optimized away.
void Wipe(std::string& secret) {
  if (!secret.empty()) explicit_bzero(&secret[0], secret.size());
  secret.clear();
}

}  // namespace

// |written| is set as soon as the path is known, so it may hold a path even when the result is
// false.
bool SetCredential(const std::string& app, const std::string& host, const std::string* user,
                   const std::string& password, std::string& written, std::string& problem) {
  if (!TqIniDocument::IsStorableName(host)) {
    problem = "the host \"" + host + "\" cannot be a section name of a credentials file";
    return false;
  }
  if (password.empty()) {
    problem = "the password is empty; nothing written";
    return false;
  }
  // The host reads credentials files without inline comments (a password
  // may hold " #"), so they are checked, loaded and edited that way.
  constexpr TqIniComments kComments = TqIniComments::kWholeLine;
  if (!TqIniDocument::IsStorableValue(password, kComments) ||
      (user != nullptr && !TqIniDocument::IsStorableValue(*user, kComments))) {
    problem = "user names and passwords cannot begin or end with a blank, nor hold a CR or NUL";
    return false;
  }
  TqIniDocument applications;
  CUxError error = TqIniFile(TqPaths::ApplicationsFile()).Load(applications);
  if (error.IsError()) {
    problem = error.Reason();
    return false;
  }
  const TqIniSection* section = app.empty() ? nullptr : applications.FindSection(app);
  if (section == nullptr) {
    problem = "no application [" + app + "] in " + TqPaths::ApplicationsFile();
    return false;
  }
  const std::string* file = section->Find("sCredentialsFile");
  if (file == nullptr || file->empty()) {
    problem = "application [" + app + "] names no sCredentialsFile in " +
              TqPaths::ApplicationsFile() + "; add one first";
    return false;
  }
  // An absolute path is taken as it is; "a.ini" becomes a.ini in the credentials directory, which
  // is created below if needed.
  written = (*file)[0] == '/' ? *file : CUxPath::Append(TqPaths::CredentialsDir(), *file);
  if ((*file)[0] != '/') {
    error = TqPaths::EnsurePrivateDir(TqPaths::CredentialsDir(), 0700, false);
    if (error.IsError()) {
      problem = error.Reason();
      return false;
    }
  }
  struct stat info {};
  // lstat does not follow links, so a symbolic link is refused as not regular. ENOENT is fine: the
  // update creates the file.
  if (lstat(written.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) {
      problem = written + " is not a regular file";
      return false;
    }
    // The replacement belongs to the caller, so even root is turned away here rather than taking
    // the file from its owner.
    if (info.st_uid != geteuid()) {
      problem =
          written + " belongs to uid " + std::to_string(info.st_uid) + "; run this as that user";
      return false;
    }
    // The replacement keeps the file's mode: close it first.
    if ((info.st_mode & 077) != 0 && chmod(written.c_str(), 0600) != 0) {
      problem = "cannot chmod 600 " + written + ": " + std::strerror(errno);
      return false;
    }
  } else if (errno != ENOENT) {
    problem = "cannot look at " + written + ": " + std::strerror(errno);
    return false;
  }
  error = TqIniFile(written, kComments).Update([&](TqIniDocument& document) {
    if (user != nullptr) document.Set(host, "sUser", *user);
    document.Set(host, "sPassword", password);
  });
  if (error.IsError()) {
    problem = error.Reason();
    return false;
  }
  return true;
}

int CredentialsCommand(int argc, char** argv) {
  std::string user;
  bool haveUser = false;
  static const option kOptions[] = {{"user", required_argument, nullptr, 'u'}, {}};
  std::vector<std::string> positional;
  const int parsed = ParseOptions(
      argc, argv, "u:", kOptions, kHelp,
      [&](int code, const char* value) -> std::string {
        // An empty string accepts the option; other text is the complaint. haveUser also tells
        // "not given" from a name, which becomes the null pointer below.
        if (code != 'u') return "";
        if (haveUser) return "--user given twice";
        user = value;
        haveUser = true;
        return user.empty() ? "--user needs a name" : "";
      },
      positional);
  // Zero or more is an exit code to return at once; a negative value means carry on.
  if (parsed >= 0) return parsed;
  if (positional.size() != 3 || positional[0] != "set") {
    return Usage(kHelp, "the credentials command is: credentials set APP HOST [--user USER]");
  }
  const std::string& app = positional[1];
  const std::string& host = positional[2];
  std::string password;
  std::string problem;
  const std::string prompt = "Password for " + (haveUser ? user + "@" : std::string()) + host +
                             " (application " + app + "): ";
  if (!ReadPassword(prompt, password, problem)) {
    std::fprintf(stderr, "vscleanup credentials: %s\n", problem.c_str());
    return kFailed;
  }
  std::string written;
  const bool ok = SetCredential(app, host, haveUser ? &user : nullptr, password, written, problem);
  // Wiped before the result is looked at, so that success and failure both pass here.
  Wipe(password);
  if (!ok) {
    std::fprintf(stderr, "vscleanup credentials: %s\n", problem.c_str());
    return kFailed;
  }
  std::printf("credential of [%s] written to %s\n", host.c_str(), written.c_str());
  return kOk;
}

}  // namespace tool
