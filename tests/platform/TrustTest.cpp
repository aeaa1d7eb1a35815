// What the platform trusts: files planted by others, a listener of another
// user, a run folder someone else made first, and the state a launched host
// starts in. The other-user cases run as root and act as a local user made
// for the tests.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>

#include "HostTestSupport.h"
#include "TestUsers.h"
#include "platform/appmgr/IVMInfo.h"
#include "platform/appmgr/vsAppMgr.h"
#include "platform/sessions/TQOnDemandSvcClient.h"
#include "platform/sessions/TqSocket.h"
#include "platform/settings/TQPlatformInfo.h"
#include "platform/settings/TqPaths.h"
#include "platform/settings/TqTrustedFile.h"

namespace {

using vsctest::ConnectService;
using vsctest::HostRoot;

// Plants configuration files, programs, folders, links and listening sockets that the platform
// should or should not accept, then drives the real consumers against them and checks both the
// verdict and the wording. In the large matrix a sound file is written, a fault spoils it, the
// fault predicts the parts of the refusal line, and a probe reports what the platform did with it.
// Cases that must act as another user do so in a forked child, which reports back through a pipe
// and its exit code. The last test launches a host from a deliberately untidy process and reads
// the result from /proc.
constexpr char kOtherUserName[] = "vsctest-other";

// The local user the other-uid cases act as, made on first use.
const vsctest::TestUser& TheOtherUser() {
  // The account is looked up once and the reference stays valid for the whole run. Tests assert
  // |found| before they fork, so a child inherits the finished record and does not set up the
  // account itself.
  static const vsctest::TestUser user = vsctest::TestAccount(kOtherUserName);
  return user;
}

std::string OtherUserText() { return vsctest::UserText(TheOtherUser()); }

// Called only in forked children, which exit at once when it fails. In the test process itself the
// change of user would carry over to the tests that follow.
bool BecomeOtherUser() { return vsctest::BecomeUser(TheOtherUser()); }

// The inner block closes both streams, so the content is completely written before the mode is
// set. The mode needs its own chmod because a newly created file gets bits cut by the umask and an
// existing one keeps its old bits.
void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
  chmod(to.c_str(), mode);
}

// Returns at end of file or on a read error, with whatever came until then. On a pipe the end
// comes only when no write end is open any more, so the callers close their own copy first.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return text;
    text.append(buffer, static_cast<size_t>(got));
  }
}

// ---------------------------------------------------------------------------
// Planted files: every file the platform acts on, each planted with each
// fault, is refused with the line that says what to change, and a sound one
// is used.

enum class FileKind {
  kSettings,
  kApplications,
  kCredentials,
  kLibrary,
  kHostProgram,
  kCommand,  // the program of the command provider
};

// Libraries and programs are installed as links to their real files.
bool FollowsLinks(FileKind kind) {
  // The refusal predictions branch on this: for these two kinds a link is judged by its owner and
  // by what it leads to. For the others, the host program included, the link itself is already the
  // reason for refusal.
  return kind == FileKind::kLibrary || kind == FileKind::kCommand;
}

// One planted file: where it is, and the folder whose faults are planted.
struct Planted {
  FileKind kind;
  std::string file;
  std::string folder;
  mode_t mode;  // the mode of the sound file
};

// What the platform did with a planted file. The text joins the error, where the kind gives one,
// with the captured log lines, so a predicted part may be found in either. It can hold log lines
// for an accepted file too.
struct Outcome {
  bool accepted = false;
  std::string text;  // the error or log line of a refusal
};

// Knows for one FileKind where its file lies, what sound content looks like and which platform
// call reads it. It keeps references, so the root and the log must outlive it. The order is
// WriteGood, then the fault, then Probe; Probe makes further expectations of its own for some
// kinds.
class PlantedFiles {
 public:
  PlantedFiles(HostRoot& root, vsctest::CapturingLog& log, FileKind kind)
      : root_(root), log_(log), kind_(kind) {}

  // Worked out from the root and the kind alone, without looking at the disk, so the answer is the
  // same before and after a fault has moved or replaced things. Libraries and programs get a
  // separate plant folder, so that faults in their folder leave the configuration in etc sound.
  Planted Where() const {
    const std::string plant = root_.Path() + "/plant";
    switch (kind_) {
      case FileKind::kSettings:
        return {kind_, root_.Etc() + "/settings.ini", root_.Etc(), 0644};
      case FileKind::kApplications:
        return {kind_, root_.Etc() + "/applications.ini", root_.Etc(), 0644};
      case FileKind::kCredentials:
        // Credentials start at 0600 because even a read bit for the group is refused for them,
        // while the other configuration files may be readable by everybody.
        return {kind_, root_.Etc() + "/credentials/probe", root_.Etc() + "/credentials", 0600};
      case FileKind::kLibrary:
        return {kind_, plant + "/libprobe.so", plant, 0644};
      case FileKind::kHostProgram:
        return {kind_, plant + "/ods-host", plant, 0755};
      case FileKind::kCommand:
        return {kind_, plant + "/cleanup-vm", plant, 0755};
    }
    return {};
  }

  // Writes the sound file to |path| and whatever names it.
  void WriteGood(const std::string& path) const {
    // |path| is not always where.file: the link faults write the sound content to "real" in the
    // same folder and make the configured name a link to it. Settings that name the file therefore
    // use where.file, so that the platform still arrives through the link.
    const Planted where = Where();
    // The result is not checked because the folder may exist already, as it does when a link fault
    // calls this a second time.
    mkdir(where.folder.c_str(), 0755);
    switch (kind_) {
      case FileKind::kSettings:
        CopyText(path, "[Probe]\nsValue = planted\n", where.mode);
        break;
      case FileKind::kApplications:
        CopyText(path, "[PROBE]\nnAppIdPart1 = 5\nnAppIdPart2 = 6\nsInstanceType = command\n",
                 where.mode);
        break;
      case FileKind::kCredentials:
        // applications.ini stays sound here and only names the credentials file, so a refusal can
        // come from nothing but the planted credentials. The plain name "probe" stands for
        // etc/credentials/probe.
        root_.WriteFile("etc/applications.ini",
                        "[PROBE]\nnAppIdPart1 = 5\nnAppIdPart2 = 6\nsInstanceType = command\n"
                        "sCredentialsFile = probe\n");
        CopyText(path, "[esx-07]\nsUser = ops\nsPassword = pw\n", where.mode);
        break;
      case FileKind::kLibrary:
        // The key ends in the service name that Probe connects to, PROBE, which leads the lookup
        // to the planted library.
        root_.WriteSettings("", "sLNPROBE = " + where.file + "\n");
        CopyFile(vsctest::TestServiceLibrary(), path, where.mode);
        break;
      case FileKind::kHostProgram:
        // Only the host program is the planted one. The library entry points at the real test
        // service, so an accepted program can serve TESTSVC and the connection succeeds.
        root_.WriteFile("etc/settings.ini",
                        "[OnDemand]\nsHostPath = " + where.file +
                            "\n[Library]\nsLNTESTSVC = " + vsctest::TestServiceLibrary() + "\n");
        CopyFile(vsctest::HostProgram(), path, where.mode);
        break;
      case FileKind::kCommand:
        // No setting names this file: Probe hands its path directly to the provider.
        CopyText(path, "#!/bin/sh\nexit 0\n", where.mode);
        break;
    }
  }

  // Runs the platform's own reader of this kind of file once and records whether it took the file.
  // For the kinds that return just a code or a flag, the text consists of the log lines alone.
  Outcome Probe() const {
    Outcome outcome;
    switch (kind_) {
      case FileKind::kSettings: {
        TQPlatformInfo settings;
        std::string value;
        // Comparing the value as well makes sure that it was read from the planted file and that
        // the call did not merely return success.
        outcome.accepted = settings.getString("Probe", "sValue", value) != 0 && value == "planted";
        outcome.text = settings.LastError().AsString();
        // Reported once, not by every reader.
        TQPlatformInfo().getString("Probe", "sValue", value);
        // Two separate readers have asked by now. A refusal must still leave exactly one line in
        // the log between them, and an accepted file none.
        size_t reports = 0;
        for (const std::string& message : log_.Messages())
          reports += message.find("Settings unavailable") != std::string::npos;
        EXPECT_EQ(reports, outcome.accepted ? 0u : 1u);
        EXPECT_EQ(TqTrustedFile::IsRefusal(settings.LastError()), !outcome.accepted);
        break;
      }
      case FileKind::kApplications:
      case FileKind::kCredentials: {
        vsAppMgr manager;
        manager.setAppIdStr("PROBE");
        const int code = manager.querySettings();
        outcome.accepted = code == kVsAppOk;
        if (!outcome.accepted) {
          // The code has to tell which of the two files is at fault, since querySettings reads
          // applications.ini first to learn the name of the credentials file.
          EXPECT_EQ(code, kind_ == FileKind::kApplications ? kVsAppConfigInsecure
                                                           : kVsAppCredentialsInsecure);
        }
        break;
      }
      case FileKind::kLibrary:
      case FileKind::kHostProgram: {
        TQOnDemandSvcClient client;
        CTqNetwork session;
        // Both kinds are probed by a real connection: PROBE needs the planted library, TESTSVC
        // needs the planted host program.
        const CUxError error =
            ConnectService(kind_ == FileKind::kLibrary ? "PROBE" : "TESTSVC", client, session);
        outcome.accepted = !error.IsError();
        outcome.text = error.AsString();
        // A refused host program is not run at all.
        if (kind_ == FileKind::kHostProgram && !outcome.accepted) {
          EXPECT_EQ(root_.HostPid(), 0);
        }
        break;
      }
      case FileKind::kCommand: {
        // DeleteObject is the deleter so that the object goes back through the interface that
        // created it. Creation is expected to succeed even for a faulty command; the verdict comes
        // from Init, where 1 means accepted.
        std::unique_ptr<IVMInfo, void (*)(IVMInfo*)> provider(
            IVMInfo::CreateObject({"command", {{"command", Where().file}}}), IVMInfo::DeleteObject);
        EXPECT_TRUE(provider);
        outcome.accepted = provider && provider->Init(0) == 1;
        break;
      }
    }
    for (const std::string& message : log_.Messages()) outcome.text += "\n" + message;
    return outcome;
  }

 private:
  // The temporary stream is destroyed at the end of its statement, so the text is on disk before
  // chmod. Setting the mode explicitly gives the same bits whatever the umask is.
  static void CopyText(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
  }

  HostRoot& root_;
  vsctest::CapturingLog& log_;
  FileKind kind_;
};

// One way to spoil a sound file, together with its prediction. |plant| runs after WriteGood and
// gets the PlantedFiles so that it can write the sound content to a second place. |refusal| works
// from the Planted record alone, and an empty list means that the platform must use the file.
struct Fault {
  const char* name;
  std::function<void(const Planted&, const PlantedFiles&)> plant;
  // The parts of the refusal line, or nothing when the file is accepted.
  std::function<std::vector<std::string>(const Planted&)> refusal;
};

// Keeps the permission, set-id and sticky bits and prints at least four octal digits, as the
// refusal lines show them: 0600 | 040 gives "0640".
std::string Mode(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The refusal of a file whose bits let group or others in.
std::vector<std::string> OpenToOthers(const Planted& p, mode_t mode) {
  // Credentials are refused for a mere read bit: the callers add at least 040, so 0600 becomes
  // 0640 and the advice is 600, not go-w.
  if (p.kind == FileKind::kCredentials) {
    return {p.file, "mode " + Mode(mode), "open to group or others", "chmod 600 " + p.file};
  }
  // 022 are the write bits of group and others. Adding 040 to 0644 or 0755 changes nothing, so the
  // file is accepted; adding 020 to 0644 gives 0664, which is refused.
  if ((mode & 022) == 0) return {};
  return {p.file, "owner uid 0 (root), mode " + Mode(mode), "writable by group or others",
          "chmod go-w " + p.file};
}

// Crosses each kind of file with each fault. It needs root to hand files to another user, and the
// predicted lines name uid 0 as the owner of whatever was not handed over.
TEST(TrustTest, PlantedFilesAreRefusedWithWhatToChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
  ASSERT_TRUE(TheOtherUser().found);
  const uid_t other = TheOtherUser().uid;
  const gid_t otherGroup = TheOtherUser().gid;

  const Fault faults[] = {
      {"the sound file", [](const Planted&, const PlantedFiles&) {},
       [](const Planted&) { return std::vector<std::string>{}; }},
      {"readable by its group",
       [](const Planted& p, const PlantedFiles&) { chmod(p.file.c_str(), p.mode | 040); },
       [](const Planted& p) { return OpenToOthers(p, p.mode | 040); }},
      {"writable by its group",
       [](const Planted& p, const PlantedFiles&) { chmod(p.file.c_str(), p.mode | 020); },
       [](const Planted& p) { return OpenToOthers(p, p.mode | 020); }},
      {"writable by everybody",
       [](const Planted& p, const PlantedFiles&) { chmod(p.file.c_str(), p.mode | 022); },
       [](const Planted& p) { return OpenToOthers(p, p.mode | 022); }},
      {"owned by another user",
       [=](const Planted& p, const PlantedFiles&) {
         // A failed ASSERT inside a lambda leaves only the lambda, so the pair is still probed
         // afterwards and may report further failures that follow from this one.
         ASSERT_EQ(chown(p.file.c_str(), other, otherGroup), 0);
       },
       [](const Planted& p) {
         return std::vector<std::string>{p.file + " belongs to " + OtherUserText(),
                                         "chown root " + p.file};
       }},
      {"a link to a sound file",
       [](const Planted& p, const PlantedFiles& files) {
         // The old file has to go first, since symlink does not replace an existing name. The
         // target "real" is relative and is resolved in the folder that holds the link.
         unlink(p.file.c_str());
         files.WriteGood(p.folder + "/real");
         ASSERT_EQ(symlink("real", p.file.c_str()), 0);
       },
       [](const Planted& p) {
         if (FollowsLinks(p.kind)) return std::vector<std::string>{};
         return std::vector<std::string>{p.file + " is a symbolic link"};
       }},
      {"a link to a file others can write",
       [](const Planted& p, const PlantedFiles& files) {
         unlink(p.file.c_str());
         files.WriteGood(p.folder + "/real");
         // For kinds that follow links, the refusal must name the real file and its bits. The
         // others stop at the link and never get as far as the mode of its target.
         chmod((p.folder + "/real").c_str(), 0666);
         ASSERT_EQ(symlink("real", p.file.c_str()), 0);
       },
       [](const Planted& p) {
         if (FollowsLinks(p.kind)) {
           return std::vector<std::string>{p.folder + "/real", "writable by group or others"};
         }
         return std::vector<std::string>{p.file + " is a symbolic link"};
       }},
      // In a sticky folder everybody can make a link: one of another user
      // says where to go, whatever it leads to.
      {"a link of another user in a sticky folder",
       [=](const Planted& p, const PlantedFiles& files) {
         // A sticky folder of root is accepted by itself, as a later entry shows, and the target
         // is sound. What remains to be refused is the owner of the link, which lchown changes
         // without touching the target.
         chmod(p.folder.c_str(), 01777);
         unlink(p.file.c_str());
         files.WriteGood(p.folder + "/real");
         ASSERT_EQ(symlink("real", p.file.c_str()), 0);
         ASSERT_EQ(lchown(p.file.c_str(), other, otherGroup), 0);
       },
       [](const Planted& p) {
         if (FollowsLinks(p.kind)) {
           return std::vector<std::string>{p.file + " is a symbolic link of " + OtherUserText()};
         }
         return std::vector<std::string>{p.file + " is a symbolic link"};
       }},
      {"a FIFO",
       [](const Planted& p, const PlantedFiles&) {
         // A blocking open of a FIFO for reading waits for a writer, and none comes here. The
         // probe therefore also shows that the refusal arrives without such a wait.
         unlink(p.file.c_str());
         ASSERT_EQ(mkfifo(p.file.c_str(), p.mode), 0);
       },
       [](const Planted& p) {
         return std::vector<std::string>{p.file + " is not a regular file"};
       }},
      {"its folder writable by everybody",
       [](const Planted& p, const PlantedFiles&) { chmod(p.folder.c_str(), 0777); },
       [](const Planted& p) {
         // The file itself is still sound. Without the sticky bit, anybody who can write the
         // folder can replace the file, so the advice is about the folder and not the file.
         return std::vector<std::string>{"folder " + p.folder + " (owner uid 0 (root), mode 0777)",
                                         "writable by group or others", "chmod go-w " + p.folder};
       }},
      {"its folder owned by another user",
       [=](const Planted& p, const PlantedFiles&) {
         ASSERT_EQ(chown(p.folder.c_str(), other, otherGroup), 0);
       },
       [](const Planted& p) {
         return std::vector<std::string>{"folder " + p.folder + " belongs to " + OtherUserText(),
                                         "chown root " + p.folder};
       }},
      {"its folder a sticky one of root, as /tmp",
       [](const Planted& p, const PlantedFiles&) { chmod(p.folder.c_str(), 01777); },
       [](const Planted&) { return std::vector<std::string>{}; }},
      // A link on the way is followed, as the kernel would, and the folders
      // it leads to are the ones checked.
      {"its folder a link to a sound folder",
       [](const Planted& p, const PlantedFiles&) {
         ASSERT_EQ(rename(p.folder.c_str(), (p.folder + ".real").c_str()), 0);
         // For <root>/plant the text after the last slash is "plant", so the link's target becomes
         // "plant.real", relative to the folder above, where the real one now lies.
         ASSERT_EQ(symlink(p.folder.substr(p.folder.rfind('/') + 1).append(".real").c_str(),
                           p.folder.c_str()),
                   0);
       },
       [](const Planted&) { return std::vector<std::string>{}; }},
      {"its folder a link to a folder everybody can write",
       [](const Planted& p, const PlantedFiles&) {
         ASSERT_EQ(rename(p.folder.c_str(), (p.folder + ".real").c_str()), 0);
         // The link belongs to root and would be followed, so the refusal has to name the folder
         // at its end, the one called .real.
         chmod((p.folder + ".real").c_str(), 0777);
         ASSERT_EQ(symlink(p.folder.substr(p.folder.rfind('/') + 1).append(".real").c_str(),
                           p.folder.c_str()),
                   0);
       },
       [](const Planted& p) {
         return std::vector<std::string>{"folder " + p.folder +
                                             ".real (owner uid 0 (root), mode "
                                             "0777)",
                                         "writable by group or others"};
       }},
      {"its folder a link of another user in a sticky folder",
       [=](const Planted& p, const PlantedFiles&) {
         const std::string name = p.folder.substr(p.folder.rfind('/') + 1);
         // The text before the last slash is the folder above: the platform root for <root>/plant,
         // etc for <root>/etc/credentials. Making it sticky keeps it acceptable, which leaves the
         // owner of the link as the one reason to refuse.
         chmod(p.folder.substr(0, p.folder.rfind('/')).c_str(), 01777);
         ASSERT_EQ(rename(p.folder.c_str(), (p.folder + ".real").c_str()), 0);
         ASSERT_EQ(symlink((name + ".real").c_str(), p.folder.c_str()), 0);
         ASSERT_EQ(lchown(p.folder.c_str(), other, otherGroup), 0);
       },
       [](const Planted& p) {
         return std::vector<std::string>{p.folder + " is a symbolic link of " + OtherUserText()};
       }},
      // A link of root, but in a folder another user may change it in.
      {"its folder a link lying in a folder of another user",
       [=](const Planted& p, const PlantedFiles&) {
         const std::string above = p.folder.substr(0, p.folder.rfind('/'));
         const std::string name = p.folder.substr(p.folder.rfind('/') + 1);
         // Builds a chain of two links: plant leads to theirs/plant, which leads to ../plant.real.
         // Root owns both links and the real folder, but the second link lies in a folder whose
         // owner can exchange it. A check of the first link and the final folder alone would miss
         // that, so the refusal must name "theirs".
         ASSERT_EQ(mkdir((above + "/theirs").c_str(), 0755), 0);
         ASSERT_EQ(chown((above + "/theirs").c_str(), other, otherGroup), 0);
         ASSERT_EQ(rename(p.folder.c_str(), (p.folder + ".real").c_str()), 0);
         ASSERT_EQ(symlink(("../" + name + ".real").c_str(), (above + "/theirs/" + name).c_str()),
                   0);
         ASSERT_EQ(symlink(("theirs/" + name).c_str(), p.folder.c_str()), 0);
       },
       [](const Planted& p) {
         return std::vector<std::string>{"folder " + p.folder.substr(0, p.folder.rfind('/')) +
                                         "/theirs belongs to " + OtherUserText()};
       }},
  };
  const std::pair<FileKind, const char*> kinds[] = {
      {FileKind::kSettings, "settings.ini"},    {FileKind::kApplications, "applications.ini"},
      {FileKind::kCredentials, "credentials"},  {FileKind::kLibrary, "service library"},
      {FileKind::kHostProgram, "host program"}, {FileKind::kCommand, "command"},
  };
  for (const auto& kind : kinds) {
    for (const Fault& fault : faults) {
      SCOPED_TRACE(std::string(kind.second) + ", " + fault.name);
      // A fresh root and log for each pair keep moved folders, changed owners and earlier log
      // lines out of the next case. They are declared before |files|, which refers to both.
      HostRoot root;
      vsctest::CapturingLog log;
      PlantedFiles files(root, log, kind.first);
      const Planted where = files.Where();
      files.WriteGood(where.file);
      fault.plant(where, files);
      const std::vector<std::string> parts = fault.refusal(where);
      const Outcome outcome = files.Probe();
      // An empty prediction and acceptance must go together, so a file refused without reason
      // fails the test just as a faulty one that is used.
      EXPECT_EQ(outcome.accepted, parts.empty()) << outcome.text;
      // The parts are searched one by one, which pins the path, the owner, the mode and the advice
      // without fixing the words between them.
      for (const std::string& part : parts)
        EXPECT_NE(outcome.text.find(part), std::string::npos) << part << "\n" << outcome.text;
      // Passwords never reach a line, refused or not.
      EXPECT_EQ(outcome.text.find("pw\n"), std::string::npos);
    }
  }
}

// Only the topmost folder is spoilt, while etc and settings.ini stay sound, so the refusal shows
// that the check reaches up to the root itself. It changes just the mode of its own folder and so
// runs without being root.
TEST(TrustTest, ThePlatformRootItselfIsChecked) {
  HostRoot root;
  vsctest::CapturingLog log;
  root.WriteFile("etc/settings.ini", "[Probe]\nsValue = planted\n");
  chmod(root.Path().c_str(), 0777);
  std::string value;
  TQPlatformInfo settings;
  EXPECT_EQ(settings.getString("Probe", "sValue", value), 0);
  // The space after the path matters: it keeps a line about a folder below the root, such as
  // <root>/etc, from matching.
  EXPECT_NE(settings.LastError().Message().find("folder " + root.Path() + " "), std::string::npos)
      << settings.LastError().AsString();
  EXPECT_TRUE(log.ContainsPart("chmod go-w " + root.Path()));
  // Nothing is written to a refused file either.
  EXPECT_EQ(settings.setString("Probe", "sValue", "mine", 4), 0);
  EXPECT_EQ(root.ReadFile("etc/settings.ini"), "[Probe]\nsValue = planted\n");
  chmod(root.Path().c_str(), 0700);
}

// The way to the platform root is chosen by whoever sets AGENT_ROOT: a link
// on it is followed whoever made it, and what lies in the root is checked.
TEST(TrustTest, APlatformRootNamedThroughALinkOfAnotherUserIsUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a link of another user";
  ASSERT_TRUE(TheOtherUser().found);
  HostRoot root;
  root.WriteFile("etc/settings.ini", "[Probe]\nsValue = planted\n");
  const std::string link = root.Path() + ".link";
  ASSERT_EQ(symlink(root.Path().c_str(), link.c_str()), 0);
  // lchown gives away the link and not the folder behind it. With chown the root itself would
  // belong to the other user and be refused for that.
  ASSERT_EQ(lchown(link.c_str(), TheOtherUser().uid, TheOtherUser().gid), 0);
  setenv("AGENT_ROOT", link.c_str(), 1);
  TQPlatformInfo settings;
  std::string value;
  EXPECT_NE(settings.getString("Probe", "sValue", value), 0) << settings.LastError().AsString();
  EXPECT_EQ(value, "planted");
  // But the root itself is checked as ever.
  chmod(root.Path().c_str(), 0777);
  EXPECT_EQ(TQPlatformInfo().getString("Probe", "sValue", value), 0);
  chmod(root.Path().c_str(), 0700);
  // The variable is process-wide, so it goes back to the real path before the link it names is
  // removed.
  setenv("AGENT_ROOT", root.Path().c_str(), 1);
  unlink(link.c_str());
}

// ---------------------------------------------------------------------------
// The client talks only to its own host.

TEST(TrustTest, ImpostorListenerOfAnotherUserGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_TRUE(TheOtherUser().found);
  HostRoot root;
  vsctest::CapturingLog log;
  const std::string socketPath = TQOnDemandSvcClient::HostSocketPath();
  // A client that may launch the host, and one that only looks for a
  // running one.
  for (const bool launchAllowed : {true, false}) {
    SCOPED_TRACE(launchAllowed ? "launch allowed" : "launch off");
    // A child of an earlier round leaves its socket file behind, and bind fails on a name that
    // exists.
    unlink(socketPath.c_str());
    // The child reports in two steps: "L" once it listens, then the number of bytes it received,
    // in decimal.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t impostor = fork();
    if (impostor == 0) {
      // Bound where the real host would listen; listening as the other user,
      // whose credentials the connecting client sees.
      close(report[0]);
      const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
      // Bound while still root, because the run folder admits only its owner. The socket file
      // therefore belongs to root, and only the listening process gives the other user away. Exit
      // codes 2 and 3 tell which step failed.
      if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(2);
      if (!BecomeOtherUser() || listen(listener, 4) != 0) _exit(3);
      (void)!write(report[1], "L", 1);
      size_t received = 0;
      pollfd wait{listener, POLLIN, 0};
      // The waits are bounded, so the child also ends and reports 0 when no client connects. After
      // a connection it counts until the peer closes it or three seconds pass in silence.
      if (poll(&wait, 1, 10000) == 1) {
        const int connection = accept(listener, nullptr, nullptr);
        pollfd data{connection, POLLIN, 0};
        char buffer[4096];
        while (poll(&data, 1, 3000) == 1) {
          const ssize_t got = read(connection, buffer, sizeof buffer);
          if (got <= 0) break;
          received += static_cast<size_t>(got);
        }
      }
      const std::string count = std::to_string(received);
      (void)!write(report[1], count.data(), count.size());
      _exit(0);
    }
    ASSERT_GT(impostor, 0);
    close(report[1]);
    char ready = 0;
    // Waits until the child listens, so the client cannot come too early. Should the child exit
    // before that, its write end closes, read returns 0 and the assertion fails instead of
    // hanging.
    ASSERT_EQ(read(report[0], &ready, 1), 1);

    TQOnDemandSvcClient client;
    client.SetLaunchAllowed(launchAllowed);
    CTqNetwork session;
    const CUxError error = ConnectService("TESTSVC", client, session);
    ASSERT_TRUE(error.IsError());
    EXPECT_TRUE(TqTrustedFile::IsRefusal(error)) << error.AsString();
    const std::string line =
        "refusing the host listening on " + socketPath + ": it runs as " + OtherUserText();
    EXPECT_NE(error.Message().find(line), std::string::npos) << error.AsString();
    EXPECT_NE(error.Message().find("(run folder " + root.Path() + "/run)"), std::string::npos);
    EXPECT_TRUE(log.ContainsPart(line));
    EXPECT_EQ(ReadAll(report[0]), "0");  // not a byte reached the impostor
    close(report[0]);
    int status = -1;
    ASSERT_EQ(waitpid(impostor, &status, 0), impostor);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(root.HostPid(), 0);  // and no host was launched instead
  }
}

// The listener belongs to the test's own user, so the peer cannot be the reason for a refusal; the
// mode of the folder must be. 0755 is refused too, although nobody else can write there, because
// exactly 0700 is demanded.
TEST(TrustTest, RunFolderOthersCanPlantASocketInIsRefused) {
  struct Case {
    const char* name;
    mode_t mode;
    const char* part;
  } cases[] = {
      {"open to everybody", 0777, "mode 0777) must have mode 0700"},
      {"enterable by others", 0755, "mode 0755) must have mode 0700"},
  };
  for (const Case& c : cases) {
    for (const bool launchAllowed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (launchAllowed ? ", launch allowed" : ", launch off"));
      HostRoot root;
      vsctest::CapturingLog log;
      const std::string run = root.Path() + "/run";
      chmod(run.c_str(), c.mode);
      // A socket somebody else could have put there, listened on.
      TqFd planted;
      ASSERT_FALSE(TqSocket::Listen(TQOnDemandSvcClient::HostSocketPath(), 4, planted).IsError());
      TQOnDemandSvcClient client;
      client.SetLaunchAllowed(launchAllowed);
      CTqNetwork session;
      const CUxError error = ConnectService("TESTSVC", client, session);
      EXPECT_TRUE(TqTrustedFile::IsRefusal(error)) << error.AsString();
      EXPECT_NE(error.Message().find("folder " + run), std::string::npos) << error.AsString();
      EXPECT_TRUE(log.ContainsPart(c.part));
      EXPECT_EQ(root.HostPid(), 0);
      // Nobody was even connected to.
      pollfd waiting{planted.get(), POLLIN, 0};
      // A connection waiting in the backlog would make the listener readable. With a timeout of 0,
      // poll returns 0 only if there is none at this moment.
      EXPECT_EQ(poll(&waiting, 1, 0), 0);
      chmod(run.c_str(), 0700);
    }
  }
}

// Without AGENT_ROOT and XDG_RUNTIME_DIR a user's run folder is
// /tmp/tqagent-<uid>, which anybody could have made first.
TEST(TrustTest, FallbackRunFolderIsUsedOnlyWhenTheUserMadeIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_TRUE(TheOtherUser().found);
  // A host launched by the child loses its parent when the child exits. As subreaper this process
  // becomes its new parent, which lets the waitpid on the host's pid further down collect it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const uid_t uid = TheOtherUser().uid;
  const gid_t gid = TheOtherUser().gid;
  const std::string fallback = "/tmp/tqagent-" + std::to_string(uid);
  const std::string elsewhere = "/tmp/tqagent-test-elsewhere-" + std::to_string(getpid());
  struct Case {
    const char* name;
    // Runs as root before the fork, on a path that has just been cleared, and sets up what the
    // user will find there.
    std::function<void()> premake;
    const char* refusal;  // null: the folder is the user's and used
  } cases[] = {
      {"missing: the user makes it", [] {}, nullptr},
      {"made by the user, 0700",
       [&] {
         mkdir(fallback.c_str(), 0700);
         ASSERT_EQ(chown(fallback.c_str(), uid, gid), 0);
       },
       nullptr},
      {"made by root first", [&] { mkdir(fallback.c_str(), 0700); }, "someone else made it"},
      {"made by root first, open to all",
       [&] {
         // mkdir's mode is cut by the umask, so chmod sets the exact bits. This is the same mode
         // as /tmp has, but for the run folder itself it is no excuse: the owner is wrong.
         mkdir(fallback.c_str(), 0777);
         chmod(fallback.c_str(), 01777);
       },
       "someone else made it"},
      {"made by the user but open to others",
       [&] {
         mkdir(fallback.c_str(), 0755);
         ASSERT_EQ(chown(fallback.c_str(), uid, gid), 0);
       },
       "must have mode 0700"},
      {"a link to a folder of the user",
       [&] {
         // The target is exactly what the user could use directly, owned and private, so the link
         // alone causes the refusal.
         mkdir(elsewhere.c_str(), 0700);
         ASSERT_EQ(chown(elsewhere.c_str(), uid, gid), 0);
         ASSERT_EQ(symlink(elsewhere.c_str(), fallback.c_str()), 0);
       },
       "is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path depends only on the uid, so a previous case or an interrupted run may have left
    // something there.
    vsctest::RemoveTree(fallback);
    vsctest::RemoveTree(elsewhere);
    c.premake();
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(report[0]);
      unsetenv("AGENT_ROOT");
      unsetenv("XDG_RUNTIME_DIR");
      if (!BecomeOtherUser()) _exit(3);
      // Asked after the change of user, because the path contains the uid. Exit code 4 reports
      // that another folder was chosen, 3 that the change of user failed.
      const bool fallbackUsed = TqPaths::RunDir() == fallback && TqPaths::RunDirIsFallback();
      TQOnDemandSvcClient client;
      CTqNetwork session;
      const CUxError error = ConnectService("TESTSVC", client, session);
      // The error object cannot cross the process border, so a prefix carries the one fact that
      // the parent cannot read from the text.
      const std::string text =
          (TqTrustedFile::IsRefusal(error) ? "refused: " : "other: ") + error.AsString();
      (void)!write(report[1], text.data(), text.size());
      _exit(fallbackUsed ? 0 : 4);
    }
    ASSERT_GT(child, 0);
    close(report[1]);
    // Read to the end before waitpid, so that the child cannot stall on a full pipe while the
    // parent waits for its exit.
    const std::string text = ReadAll(report[0]);
    close(report[0]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Should an installed host have been launched, it goes again.
    std::ifstream pidFile(fallback + "/ods-host.pid");
    pid_t host = 0;
    // A missing or unreadable pid file makes the extraction fail and nothing is killed. The test
    // for a positive number matters because kill takes 0 and negative values as process groups.
    if (pidFile >> host && host > 0) {
      kill(host, SIGKILL);
      waitpid(host, nullptr, 0);
    }
    if (c.refusal != nullptr) {
      EXPECT_EQ(text.rfind("refused: ", 0), 0u) << text;
      EXPECT_NE(text.find(fallback), std::string::npos) << text;
      EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
    } else {
      // Used (and made if need be): the user's own, private. Nothing of this
      // root listens there, so the client goes on to launch a host.
      EXPECT_EQ(text.rfind("other: ", 0), 0u) << text;
      struct stat info {};
      // lstat does not follow links, so a link to a proper folder would fail the directory check
      // that comes next.
      ASSERT_EQ(lstat(fallback.c_str(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      EXPECT_EQ(info.st_uid, uid);
      EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
  }
  vsctest::RemoveTree(fallback);
  vsctest::RemoveTree(elsewhere);
}

// ---------------------------------------------------------------------------
// A launched host starts clean, whatever the process that started it had.

struct ProcessState {
  std::set<std::string> environment;     // NAME=value
  std::vector<std::string> descriptors;  // "N -> target"
  // This mask and the next use the layout of /proc/<pid>/status: signal n is bit n - 1.
  uint64_t blocked = 0;
  uint64_t ignored = 0;
  pid_t session = 0;
};

// SIGHUP is 1 and gives bit 0; SIGTERM is 15 and gives bit 14, which is 0x4000.
uint64_t SignalBit(int signalNumber) { return uint64_t{1} << (signalNumber - 1); }

ProcessState ReadState(pid_t pid) {
  ProcessState state;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream environ(proc + "/environ", std::ios::binary);
  // Entries end in a zero byte, not a newline. The file shows the environment passed at exec, so
  // it tells what the launcher handed over and not what the host changed later with setenv.
  for (std::string entry; std::getline(environ, entry, '\0');) state.environment.insert(entry);
  for (int fd = 0; fd < 1024; ++fd) {
    char target[4096];
    const std::string link = proc + "/fd/" + std::to_string(fd);
    // Fails for numbers that are not open, which are then left out. readlink writes no terminating
    // zero, so the text is cut at the returned length.
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length > 0)
      state.descriptors.push_back(std::to_string(fd) + " -> " +
                                  std::string(target, static_cast<size_t>(length)));
  }
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    // Seven characters are the label with its colon; stoull skips the tab after it and reads the
    // rest as hexadecimal.
    if (line.rfind("SigBlk:", 0) == 0) state.blocked = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("SigIgn:", 0) == 0) state.ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  std::ifstream stat(proc + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself contain spaces or parentheses, so the
  // split starts after the last ")". From "12 (ods-host) S 1 12 12" it reads S, parent 1, group
  // 12, session 12.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string letter;
  long parent = 0, group = 0, session = 0;
  fields >> letter >> parent >> group >> session;
  state.session = static_cast<pid_t>(session);
  return state;
}

bool AllowedInHostEnvironment(const std::string& name) {
  static const std::set<std::string> kAllowed = {"PATH", "AGENT_ROOT",      "LANG",
                                                 "TZ",   "XDG_RUNTIME_DIR", "HOME"};
  if (kAllowed.count(name) != 0 || name.rfind("LC_", 0) == 0) return true;
#ifdef VSC_SANITIZED_BUILD
  // Sanitizer options may pass in such builds. The suffix has 11 characters, and asking for a
  // longer name keeps the subtraction from wrapping: ASAN_OPTIONS has 12, so the comparison starts
  // at 1.
  if (name.size() > 11 && name.compare(name.size() - 11, 11, "SAN_OPTIONS") == 0) return true;
#endif
  return false;
}

// Gives this process things a child would inherit, starts a host in both ways, takes its own state
// back and then inspects the host. Blocked and ignored signals survive fork and exec, so they
// would show up in the host unless the launch resets them.
TEST(TrustTest, LaunchedHostStartsClean) {
  struct Way {
    const char* name;
    bool byClient;  // else ods-host --detach is started directly
  } ways[] = {{"launched by a client", true}, {"started with --detach", false}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    HostRoot root;
    // What a job may hold: an open pipe (not CLOEXEC) whose reader waits
    // for the end, a secret, ignored and blocked signals.
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    struct stat heldInfo {};
    ASSERT_EQ(fstat(held[1], &heldInfo), 0);
    // /proc shows an open pipe under this name. Both ends have the same inode, so one text finds
    // either of them.
    const std::string heldPipe = "pipe:[" + std::to_string(heldInfo.st_ino) + "]";
    setenv("VSC_TEST_SECRET", "job-secret", 1);
    const char* previousTz = getenv("TZ");
    // Copied because a later setenv may invalidate what getenv returned; afterwards the pointer
    // only tells whether the variable was set.
    const std::string savedTz = previousTz != nullptr ? previousTz : "";
    setenv("TZ", "UTC", 1);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
    auto previousHup = signal(SIGHUP, SIG_IGN);

    TQOnDemandSvcClient client;
    CTqNetwork session;
    if (way.byClient) {
      ASSERT_FALSE(ConnectService("TESTSVC", client, session).IsError());
    } else {
      const pid_t starter = fork();
      if (starter == 0) {
        // Being ignored survives exec, so the program starts with SIGCHLD ignored. The kernel then
        // keeps no exit status of its children for it to wait on, and the host must not end up
        // with the signal ignored either.
        signal(SIGCHLD, SIG_IGN);
        const std::string program = vsctest::HostProgram();
        execl(program.c_str(), "ods-host", "--detach", static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = -1;
      ASSERT_EQ(waitpid(starter, &status, 0), starter);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    signal(SIGHUP, previousHup);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    unsetenv("VSC_TEST_SECRET");
    if (previousTz != nullptr) {
      setenv("TZ", savedTz.c_str(), 1);
    } else {
      unsetenv("TZ");
    }

    // There is no wait before this, so a successful connection or an exit status of 0 has to mean
    // that the host has already recorded its pid.
    const pid_t host = root.HostPid();
    ASSERT_GT(host, 0);
    const ProcessState state = ReadState(host);
    std::string descriptors;
    for (const std::string& entry : state.descriptors) descriptors += entry + "\n";
    for (const std::string& entry : state.descriptors) {
      EXPECT_EQ(entry.find(heldPipe), std::string::npos) << descriptors;
    }
    for (const char* standard : {"0 -> /dev/null", "1 -> /dev/null", "2 -> /dev/null"}) {
      EXPECT_NE(descriptors.find(standard), std::string::npos) << descriptors;
    }
    // The host blocks and ignores only what it takes itself.
    EXPECT_EQ(state.blocked & ~(SignalBit(SIGTERM) | SignalBit(SIGINT)), 0u) << state.blocked;
    // The mask removes the one permitted bit; an inherited SIGHUP would remain as 1 and an
    // inherited SIGCHLD as 0x10000.
    EXPECT_EQ(state.ignored & ~SignalBit(SIGPIPE), 0u) << state.ignored;
    // A session id equal to the pid makes the host the leader of a session of its own, apart from
    // the one it was launched from.
    EXPECT_EQ(state.session, host);
    EXPECT_NE(state.session, getsid(0));
    if (way.byClient) {
      // For a client launch the root and the time zone are carried over, while PATH must be this
      // fixed list whatever the client had. The loop then fails on a name that is not on the list,
      // such as VSC_TEST_SECRET.
      EXPECT_EQ(state.environment.count("AGENT_ROOT=" + root.Path()), 1u);
      EXPECT_EQ(state.environment.count(
                    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"),
                1u);
      EXPECT_EQ(state.environment.count("TZ=UTC"), 1u);
      for (const std::string& entry : state.environment) {
        EXPECT_TRUE(AllowedInHostEnvironment(entry.substr(0, entry.find('=')))) << entry;
      }
    }
    // The pipe's reader sees its end at once: nobody else holds it.
    close(held[1]);
    pollfd end{held[0], POLLIN, 0};
    // poll returns 1 for a hang-up too, and the read of 0 bytes then proves the end of the pipe.
    // If the host had kept a write end, poll would time out after two seconds.
    EXPECT_EQ(poll(&end, 1, 2000), 1);
    char byte = 0;
    EXPECT_EQ(read(held[0], &byte, 1), 0);
    close(held[0]);
  }
}

}  // namespace
