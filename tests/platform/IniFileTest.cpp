#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/settings/TQPlatformInfo.h"
#include "platform/settings/TqIniFile.h"

namespace {

// Uses EXPECT because an ASSERT macro returns without a value, which a function returning a
// document cannot do. After a failed parse the caller therefore still gets a document, and looks
// its keys up in that.
TqIniDocument ParseOrFail(const std::string& text,
                          TqIniComments comments = TqIniComments::kInline) {
  TqIniDocument document;
  CUxError error = TqIniDocument::Parse(text, document, comments);
  EXPECT_FALSE(error.IsError()) << error.AsString() << "\n" << text;
  return document;
}

// An administrator's file: comments, blank lines, odd spacing, inline
// comments, an empty value waiting to be filled.
const char kAdministratorsFile[] =
    "# tqagent settings, kept by the administrator\n"
    "\n"
    "[VirtualServer]\n"
    "; cap of the retry back-off, in hours\n"
    "nMaxExponentialBackOffDelayHrs=2   ; was 4 until March\n"
    "\n"
    "[Library]\n"
    "  ; written by the first client when empty\n"
    "  sLNVSCLEANUP =    ; to be filled\n"
    "\n"
    "[Log]\n"
    "nLevel\t=\t1\t# debug for now\n"
    "sDestination = file\n";

TEST(IniFileTest, WritingOneSettingChangesOnlyItsLine) {
  // TQPlatformInfo gets no path below, so it has to find the file through this root.
  vsctest::ScopedAgentRoot root;
  // Mode 0640 differs from the 0600 that an update gives a file whose group it cannot keep, so the
  // mode check below can tell the two outcomes apart.
  root.WriteFile("etc/settings.ini", kAdministratorsFile, 0640);
  // Readable by a group of its own, as for services of another user; root
  // may give it any group, others only one of theirs.
  const gid_t group = geteuid() == 0 ? 65534 : getegid();
  // An owner of -1 tells chown to leave the user alone and change the group.
  ASSERT_EQ(chown((root.Etc() + "/settings.ini").c_str(), static_cast<uid_t>(-1), group), 0);
  TQPlatformInfo settings;
  const std::string library = "/usr/lib/x86_64-linux-gnu/libvscleanup.so.1";
  // setString and getString report success with a nonzero value, the reverse of the system calls
  // around them.
  ASSERT_NE(settings.setString("Library", "sLNVSCLEANUP", library.c_str(), library.size()), 0);

  std::string expected = kAdministratorsFile;
  const std::string before = "  sLNVSCLEANUP =    ; to be filled\n";
  // Of the four blanks after the '=', one stays before the value and one before the ';'. Without a
  // blank in front of it, the ';' would become part of the value.
  expected.replace(expected.find(before), before.size(),
                   "  sLNVSCLEANUP = " + library + " ; to be filled\n");
  EXPECT_EQ(root.ReadFile("etc/settings.ini"), expected);
  struct stat info {};
  ASSERT_EQ(stat((root.Etc() + "/settings.ini").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(info.st_gid, group);

  // A second value: again that line alone.
  ASSERT_NE(settings.setString("Log", "nLevel", "0", 1), 0);
  // The twelve characters replaced are the six of nLevel, three tabs, the '=', the digit and the
  // '#'.
  expected.replace(expected.find("nLevel\t=\t1\t#"), 12, "nLevel\t=\t0\t#");
  EXPECT_EQ(root.ReadFile("etc/settings.ini"), expected);

  std::string value;
  // A second object, so that the values come from the file and not from something the first one
  // may have kept.
  TQPlatformInfo reread;
  EXPECT_NE(reread.getString("Library", "sLNVSCLEANUP", value), 0);
  EXPECT_EQ(value, library);
  EXPECT_NE(reread.getString("VirtualServer", "nMaxExponentialBackOffDelayHrs", value), 0);
  EXPECT_EQ(value, "2");
}

// A writer that may not give the new file the old one's group: the file
// gets the writer's group then, so it is closed to groups rather than
// opened to one that was never meant to read it.
TEST(IniFileTest, AWriterThatCannotKeepTheGroupClosesTheFileToGroups) {
  // Giving files to another user and changing the child's user both take root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kOther = 65534;
  vsctest::ScopedAgentRoot root;
  // The child runs as another user and must be able to pass through the root folder to reach its
  // own.
  ASSERT_EQ(chmod(root.Path().c_str(), 0755), 0);
  const std::string folder = root.Path() + "/own";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // The update makes its new file beside the old one, so the child's user needs write permission
  // on the folder.
  ASSERT_EQ(chown(folder.c_str(), kOther, kOther), 0);
  root.WriteFile("own/settings.ini", "[A]\nk = 1\n", 0640);
  // The file starts with group 0. The child gives up that group before it updates, so it has no
  // right to hand the group on to the new file.
  ASSERT_EQ(chown((folder + "/settings.ini").c_str(), kOther, 0), 0);
  const pid_t child = fork();
  if (child == 0) {
    // SIGALRM ends a child that hangs. It then counts as signalled rather than exited, and the
    // WIFEXITED check below fails instead of the test waiting for ever.
    alarm(10);
    // The user goes last: after setuid the process no longer has the right to change its groups.
    // Status 2 keeps a failed setup apart from a failed update, which gives 1.
    if (setgroups(0, nullptr) != 0 || setgid(kOther) != 0 || setuid(kOther) != 0) _exit(2);
    const CUxError error = TqIniFile(folder + "/settings.ini").Update([](TqIniDocument& document) {
      document.Set("A", "k", "2");
    });
    // _exit leaves out the destructors and exit handlers the child inherited, which would
    // otherwise act on the parent's test state.
    _exit(error.IsError() ? 1 : 0);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat info {};
  ASSERT_EQ(stat((folder + "/settings.ini").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kOther);
  EXPECT_EQ(info.st_gid, kOther);
  // The old 0640 loses its group bit, because the group that bit would now let in is 65534 and no
  // longer 0.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(root.ReadFile("own/settings.ini"), "[A]\nk = 2\n");
}

// A file kept in a sticky folder, as /tmp, where everybody may make the
// names its update uses before it does: the update writes only files of
// its own and gives up on a lock it cannot trust rather than wait on it.
TEST(IniFileTest, UpdateInAStickyFolderUsesNothingOthersPlanted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
  constexpr uid_t kOther = 65534;
  vsctest::ScopedAgentRoot root;
  const std::string folder = root.Path() + "/shared";
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  // mkdir's mode is cut by the umask, so the sticky bit and the full permissions are set by a
  // separate call.
  ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
  const std::string path = folder + "/cmd";
  const std::string victim = root.Path() + "/victim";
  std::string temp;  // the name the updating process takes first
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool written;  // the update succeeds
  } cases[] = {
      {"a file of another user at the temporary name",
       [&] {
         // The stream is a temporary and closes at the end of this statement, so the text is in
         // the file before its mode and owner change.
         std::ofstream(temp) << "planted\n";
         ASSERT_EQ(chmod(temp.c_str(), 0666), 0);
         ASSERT_EQ(chown(temp.c_str(), kOther, kOther), 0);
       },
       true},
      {"a hard link to a file of root at the temporary name",
       [&] { ASSERT_EQ(link(victim.c_str(), temp.c_str()), 0); }, true},
      {"a lock file of another user",
       [&] {
         // The parent also holds a lock on this file during the update, so an update that waited
         // for it would run into the child's alarm.
         root.WriteFile("shared/cmd.lock", "", 0666);
         ASSERT_EQ(chown((path + ".lock").c_str(), kOther, kOther), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. A name that does not exist makes unlink fail, which is
    // fine here.
    for (const std::string& name : {path, path + ".lock"}) unlink(name.c_str());
    root.WriteFile("victim", "precious\n", 0644);
    // The update runs in a child, bounded: a lock waited on for ever is a
    // failure too. It starts once its names are planted.
    int go[2];
    // The pipe holds the child back. The temporary name contains the child's process id, so it can
    // be planted only after the fork and must be in place before the update starts.
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    if (child == 0) {
      alarm(10);
      // With its own copy of the write end closed, the child reads end of file if the parent gives
      // up early, and exits with 2 rather than waiting.
      close(go[1]);
      char byte = 0;
      if (read(go[0], &byte, 1) != 1) _exit(2);
      const CUxError error = TqIniFile(path).Update(
          [](TqIniDocument& document) { document.Set("esx-07", "sPassword", "s3cret"); });
      _exit(error.IsError() ? 1 : 0);
    }
    close(go[0]);
    // The plant functions hold temp by reference, so setting it here gives them the name for this
    // case's child.
    temp = path + ".tmp." + std::to_string(child);
    c.plant();
    // What another user holds open of what was planted, and a lock held
    // there, as that user would hold it.
    const int held = open(temp.c_str(), O_RDONLY);
    // Only the lock case has this file by now. In the other two cases the open fails, lock stays
    // negative and no lock is taken.
    const int lock = open((path + ".lock").c_str(), O_RDONLY);
    if (lock >= 0) {
      ASSERT_EQ(flock(lock, LOCK_EX), 0);
    }
    // Sent last, once the files are planted, opened and locked, so the update meets them as
    // another user would have left them.
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the update hung";
    EXPECT_EQ(WEXITSTATUS(status), c.written ? 0 : 1);
    if (held >= 0) {
      char buffer[4096];
      // The descriptor was opened before the update and still refers to the planted file, even if
      // its name now belongs to another. Had the update written through that file, the password
      // would show here.
      const ssize_t got = pread(held, buffer, sizeof buffer, 0);
      const std::string seen(buffer, got > 0 ? static_cast<size_t>(got) : 0);
      EXPECT_EQ(seen.find("s3cret"), std::string::npos) << seen;
      close(held);
    }
    if (lock >= 0) close(lock);
    unlink(temp.c_str());
    // The hard link shares its data with this file, so a write or truncation through the planted
    // name would have changed it.
    EXPECT_EQ(root.ReadFile("victim"), "precious\n");
    struct stat info {};
    if (c.written) {
      // lstat does not follow a symbolic link, so this checks the very file at the name.
      ASSERT_EQ(lstat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, geteuid());
      EXPECT_EQ(info.st_mode & 07777, 0600u);
      EXPECT_NE(root.ReadFile("shared/cmd").find("s3cret"), std::string::npos);
    } else {
      // A refused update must not leave a file at the target name, not even an empty one.
      EXPECT_NE(lstat(path.c_str(), &info), 0);
    }
  }
}

TEST(IniFileTest, InlineCommentsFollowABlank) {
  struct Case {
    const char* line;
    const char* value;      // as read with inline comments
    const char* wholeLine;  // as read without
  };
  // A ';' or '#' starts a comment only after a blank, and a tab counts as one. The blank after the
  // '=' is enough, so "k = ; only a comment" is empty while "k =;not a comment" keeps its text.
  const std::vector<Case> cases = {
      {"k = plain", "plain", "plain"},
      {"k = value ; comment", "value", "value ; comment"},
      {"k = value # comment", "value", "value # comment"},
      {"k=value\t;comment", "value", "value\t;comment"},
      {"k = a;b", "a;b", "a;b"},
      {"k = issue#12", "issue#12", "issue#12"},
      {"k = ; only a comment", "", "; only a comment"},
      {"k =;not a comment", ";not a comment", ";not a comment"},
      {"k = two words  ;  x ; y", "two words", "two words  ;  x ; y"},
      {"k =", "", ""},
      {"k = a = b", "a = b", "a = b"},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("[S]\n") + c.line + "\n";
    const TqIniDocument withInline = ParseOrFail(text);
    const TqIniDocument wholeLine = ParseOrFail(text, TqIniComments::kWholeLine);
    ASSERT_NE(withInline.Find("S", "k"), nullptr) << c.line;
    EXPECT_EQ(*withInline.Find("S", "k"), c.value) << c.line;
    ASSERT_NE(wholeLine.Find("S", "k"), nullptr) << c.line;
    EXPECT_EQ(*wholeLine.Find("S", "k"), c.wholeLine) << c.line;
  }
  // Section lines may carry a comment too; CR LF line ends are line ends.
  TqIniDocument document = ParseOrFail("[A] ; first\r\nk = v ; c\r\n[B]# second\nk = w\n");
  // After the ']' of a section line no blank is needed, as "[B]# second" shows. The CR before the
  // LF is not part of the value or the comment.
  EXPECT_EQ(*document.Find("A", "k"), "v");
  EXPECT_EQ(*document.Find("B", "k"), "w");
}

TEST(IniFileTest, EditsKeepEverythingElse) {
  struct Case {
    const char* name;
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
  };
  // A new key follows the section's last key, so it lands before the blank line and comment that
  // lead to the next section. Without keys it follows the section line, or goes to the top for the
  // unnamed section. A new section goes to the end, after one blank line, unless the text is empty
  // or already ends in one. Added lines take the CR LF ends of a file that has them.
  const std::vector<Case> cases = {
      {"existing key", "[A]\n; about k\nk = old ; why\nz = 1\n", "A", "k", "new",
       "[A]\n; about k\nk = new ; why\nz = 1\n"},
      {"existing key without blanks", "[A]\nk=old\n", "A", "k", "new", "[A]\nk=new\n"},
      {"empty value before a comment", "[A]\nk = ; fill me\n", "A", "k", "v",
       "[A]\nk = v ; fill me\n"},
      {"empty value at the line end", "[A]\nk=\n", "A", "k", "v", "[A]\nk= v\n"},
      {"new key after the section's last key", "[A]\na = 1\n\n; about B\n[B]\nb = 2\n", "A", "c",
       "3", "[A]\na = 1\nc = 3\n\n; about B\n[B]\nb = 2\n"},
      {"new key in a section without keys", "[A]\n\n[B]\nb = 2\n", "A", "k", "v",
       "[A]\nk = v\n\n[B]\nb = 2\n"},
      {"new section", "# settings\n[A]\na = 1\n", "New", "k", "v",
       "# settings\n[A]\na = 1\n\n[New]\nk = v\n"},
      {"new section after a blank line", "[A]\na = 1\n\n", "New", "k", "v",
       "[A]\na = 1\n\n[New]\nk = v\n"},
      {"new section, no final line end", "[A]\na = 1", "New", "k", "v",
       "[A]\na = 1\n\n[New]\nk = v\n"},
      {"new section in an empty file", "", "New", "k", "v", "[New]\nk = v\n"},
      {"new key in the unnamed section", "top = 1\n; A\n[A]\n", "", "k", "v",
       "top = 1\nk = v\n; A\n[A]\n"},
      {"first key of the unnamed section", "; header\n[A]\n", "", "k", "v",
       "k = v\n; header\n[A]\n"},
      {"CR LF lines", "[A]\r\na = 1\r\n", "A", "b", "2", "[A]\r\na = 1\r\nb = 2\r\n"},
      // As some Windows editors save files: the byte order mark is no part
      // of the first line and stays where it was.
      {"byte order mark", "\xEF\xBB\xBF[A]\na = 1\n", "A", "a", "2", "\xEF\xBB\xBF[A]\na = 2\n"},
      {"byte order mark, unnamed section",
       "\xEF\xBB\xBF"
       "a = 1\n",
       "", "b", "2",
       "\xEF\xBB\xBF"
       "a = 1\nb = 2\n"},
  };
  for (const Case& c : cases) {
    TqIniDocument document = ParseOrFail(c.before);
    // Set changes the document in place, so the old entries are copied first for the comparison
    // below.
    const TqIniDocument original = document;
    ASSERT_TRUE(document.Set(c.section, c.key, c.value)) << c.name;
    EXPECT_EQ(document.Write(), c.after) << c.name;
    // What was written reads back: the new value and every old one.
    TqIniDocument reread = ParseOrFail(document.Write());
    ASSERT_NE(reread.Find(c.section, c.key), nullptr) << c.name;
    EXPECT_EQ(*reread.Find(c.section, c.key), c.value) << c.name;
    EXPECT_EQ(*document.Find(c.section, c.key), c.value) << c.name;
    for (const TqIniSection& section : original.Sections()) {
      for (const auto& entry : section.entries) {
        // The edited key is the one entry that may differ from the original.
        if (section.name == c.section && entry.first == c.key) continue;
        ASSERT_NE(reread.Find(section.name, entry.first), nullptr) << c.name;
        EXPECT_EQ(*reread.Find(section.name, entry.first), entry.second) << c.name;
      }
    }
  }
  // The key must be "a", not "a" with the mark in front. The literal is split after the mark
  // because 'a' is a hex digit and would be read as part of the last escape.
  EXPECT_NE(ParseOrFail("\xEF\xBB\xBF"
                        "a = 1\n")
                .Find("", "a"),
            nullptr);
}

TEST(IniFileTest, TextsThatWouldNotReadBackAreRefused) {
  const std::string text = "[A]\nk = v ; c\n";
  TqIniDocument document = ParseOrFail(text);
  // Each value would read back differently: "a ;b" as "a", ";x" as empty because a blank follows
  // the '=', and " x" without its blank. A line break would end the line early.
  for (const char* value : {"a ;b", "a\t#b", ";x", "#x", " x", "x ", "a\nb"}) {
    EXPECT_FALSE(document.Set("A", "k", value)) << value;
    EXPECT_FALSE(TqIniDocument::IsStorableValue(value)) << value;
  }
  // A ']' would end the section name too soon, and a ';' is refused in a key.
  EXPECT_FALSE(document.Set("A]", "k", "v"));
  EXPECT_FALSE(document.Set("A", "k;", "v"));
  // A refused Set leaves the text as it was.
  EXPECT_EQ(document.Write(), text);
  // Without inline comments, ';' and '#' anywhere are part of a value.
  TqIniDocument secrets = ParseOrFail("[host]\nsPassword = x\n", TqIniComments::kWholeLine);
  // The document remembers how it was parsed: the same value would be cut at " #1" under inline
  // comments.
  EXPECT_TRUE(secrets.Set("host", "sPassword", "pa ss #1 ;2"));
  EXPECT_EQ(secrets.Write(), "[host]\nsPassword = pa ss #1 ;2\n");
}

TEST(IniFileTest, MalformedFilesNameTheLineNotItsContent) {
  struct Case {
    std::string text;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"[A\nk = v\n", "line 1:"},
      // A NUL byte is no text: whoever reads the value as a C string would
      // get only what comes before it.
      {std::string("[A]\nk = s3cret\0tail\n", 20), "line 2: a NUL byte"},
      {std::string("[A]\n\n[B\0]\n", 10), "line 3: a NUL byte"},
      {"[A]\n[ ]\n", "line 2:"},
      {"[A] junk\n", "line 1:"},
      {"[A]\ns3cret\n", "line 2:"},
      {"[A]\n = s3cret\n", "line 2:"},
      {"[A]\n[B]\n\n[A]\n", "line 4:"},
      {"[A]\nk = s3cret\nk = s3cret\n", "line 3:"},
      {"k = 1\nk = 2\n", "line 2:"},
  };
  for (const Case& c : cases) {
    TqIniDocument document;
    CUxError error = TqIniDocument::Parse(c.text, document);
    ASSERT_TRUE(error.IsError()) << c.text;
    EXPECT_NE(error.Message().find(c.line), std::string::npos) << error.Message();
    EXPECT_EQ(error.Message().find("s3cret"), std::string::npos) << error.Message();
    EXPECT_TRUE(document.Sections().empty());
  }
}

// Duplicates are found however many names a file holds, and the same key
// in two sections is no duplicate.
TEST(IniFileTest, DuplicatesAreFoundAmongManyNames) {
  std::string text;
  for (int section = 0; section < 100; ++section) {
    text += "[S" + std::to_string(section) + "]\n";
    for (int key = 0; key < 1000; ++key) text += "k" + std::to_string(key) + " = 1\n";
  }
  TqIniDocument document = ParseOrFail(text);
  ASSERT_EQ(document.Sections().size(), 100u);
  EXPECT_NE(document.Find("S99", "k999"), nullptr);
  const size_t lines = 100 * 1001;
  const struct {
    std::string tail;
    std::string line;
  } kCases[] = {
      {"k0 = 2\n", "line " + std::to_string(lines + 1) + ": key k0 appears twice"},
      {"[S0]\n", "line " + std::to_string(lines + 1) + ": section [S0] appears twice"},
  };
  for (const auto& c : kCases) {
    TqIniDocument broken;
    const CUxError error = TqIniDocument::Parse(text + c.tail, broken);
    ASSERT_TRUE(error.IsError()) << c.tail;
    EXPECT_NE(error.Message().find(c.line), std::string::npos) << error.Message();
  }
}

// The example configuration the packages ship reads as it says.
TEST(IniFileTest, ShippedExamplesParse) {
  const std::string dir = VSC_EXAMPLES_DIR;
  TqIniDocument settings;
  ASSERT_FALSE(TqIniFile(dir + "/settings.ini").Load(settings).IsError());
  ASSERT_NE(settings.Find("Library", "sLNVSCLEANUP"), nullptr);
  EXPECT_EQ(*settings.Find("Library", "sLNVSCLEANUP"), "");
  EXPECT_EQ(*settings.Find("VirtualServer", "nMaxExponentialBackOffDelayHrs"), "4");
  EXPECT_EQ(*settings.Find("Host", "sAllowedGroup"), "tqagent");
  EXPECT_EQ(*settings.Find("OnDemand", "bSystemOnly"), "1");
  TqIniDocument applications;
  ASSERT_FALSE(TqIniFile(dir + "/applications.ini").Load(applications).IsError());
  EXPECT_EQ(*applications.Find("LAB", "sInstanceType"), "libvirt");
  EXPECT_EQ(*applications.Find("ESX", "opt.command"), "/usr/local/lib/tqagent/cleanup-vm");
  std::ifstream file(dir + "/credentials-lab");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const TqIniDocument credentials = ParseOrFail(text, TqIniComments::kWholeLine);
  ASSERT_EQ(credentials.Sections().size(), 2u);
  EXPECT_EQ(*credentials.Find("hypervisor-01.example.org", "sPassword"), "change-me");
}

}  // namespace
