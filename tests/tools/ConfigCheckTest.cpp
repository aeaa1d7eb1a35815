// vscleanup config check: a table of broken configurations, each with the
// line it must produce, and the clean one that must produce none.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "TestUsers.h"
#include "tools/ConfigCheck.h"

namespace {

// A usable application that expects its credentials in the file "lab". The text ends with a
// newline, so what is appended continues the [LAB] section until a new section header starts.
const char kLab[] =
    "[LAB]\nnAppIdPart1 = 17\nnAppIdPart2 = 1\nsInstanceType = libvirt\nsCredentialsFile = lab\n";
// The host is libvirt's built-in test driver, which needs no hypervisor, so a case can really
// connect to it.
const char kCredentials[] = "[test:///default]\nsUser = alice\nsPassword = s3cret\n";

// "{root}" in any text of a case stands for the platform root.
struct Case {
  // Also becomes the last part of the GoogleTest name, so it has to be unique in the table and
  // made of letters and digits.
  const char* name;
  // Becomes etc/settings.ini; when empty, the file is not written at all.
  std::string settings;
  // Becomes etc/applications.ini; when empty, the file is missing, which is what the
  // NoApplications case relies on.
  std::string applications;
  std::string credentials;  // the file "lab"; empty: none
  // Permission bits of the credentials file. 0600 keeps it to its owner; CredentialsOpenToOthers
  // uses 0644 to get it refused.
  unsigned int credentialsMode;
  // Handed to CheckConfiguration; true makes it also try to connect to the hosts of the
  // credentials.
  bool connect;
  // Compared as a substring after {root} is filled in, so it can stop short of text that varies,
  // such as the owner of a script or the list of known providers.
  std::string line;         // a problem line holding this; empty: usable
  // This member and the next have defaults, so rows that need no script end at |line|.
  std::string script = "";  // the file "cleanup.sh" under the root; empty: none
  // 0755 is accepted; 0644 lacks the execute bit and 0775 lets the group write, and the cases
  // expect a different problem for each.
  unsigned int scriptMode = 0755;
};

// Takes the text by value and edits that copy, so the shared table keeps its placeholders.
std::string Rooted(std::string text, const std::string& root) {
  // The search resumes where the root was just inserted. It ends because the root's path does not
  // itself contain the placeholder.
  for (size_t at = text.find("{root}"); at != std::string::npos; at = text.find("{root}", at)) {
    // 6 is the length of "{root}". With the root /tmp/r, "{root}/etc" becomes "/tmp/r/etc", while
    // other braces such as {host} pass through for the provider to read.
    text.replace(at, 6, root);
  }
  return text;
}

// Names the case in test names and failure messages.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Holds no state: the test body makes its own root, so a case cannot see files left by another.
class ConfigCheckTest : public ::testing::TestWithParam<Case> {};

// Builds the configuration of one row on disk, checks it and compares the outcome. A row with a
// wanted line must give that problem and no second one.
TEST_P(ConfigCheckTest, ReportsTheProblemOnOneLine) {
  const Case& c = GetParam();
  // Has to exist before the check runs, since it points AGENT_ROOT at the new folder, and it
  // removes that folder when the test returns.
  vsctest::ScopedAgentRoot root;
  const std::string& at = root.Path();
  // Skipping an empty text leaves the file out, so these cases cover a missing file and not an
  // empty one.
  if (!c.settings.empty()) root.WriteFile("etc/settings.ini", Rooted(c.settings, at), 0600);
  if (!c.applications.empty())
    root.WriteFile("etc/applications.ini", Rooted(c.applications, at), 0644);
  if (!c.credentials.empty())
    root.WriteFile("etc/credentials/lab", Rooted(c.credentials, at), c.credentialsMode);
  // The script's text is written as it stands, without filling in {root}.
  if (!c.script.empty()) root.WriteFile("cleanup.sh", c.script, c.scriptMode);
  const tool::ConfigReport report = tool::CheckConfiguration(c.connect);
  // Joined into one text that serves both the search below and the failure messages.
  std::string all;
  for (const std::string& line : report.problems) all += line + "\n";
  // A usable row ends here; the problems are printed if there were some after all.
  if (c.line.empty()) {
    EXPECT_TRUE(report.Usable()) << all;
    return;
  }
  const std::string wanted = Rooted(c.line, at);
  // Stops the test when nothing was reported, as the comparisons below would add nothing.
  ASSERT_FALSE(report.Usable());
  // One mistake has to give one line: a second complaint that merely follows from the first fails
  // the case even when the wanted line is there.
  EXPECT_EQ(report.problems.size(), 1u) << all;
  EXPECT_NE(all.find(wanted), std::string::npos) << "wanted: " << wanted << "\ngot:\n" << all;
}

// Adds keys to [LAB], or a further application when |extra| opens its own section. SameIdNumbers
// does the latter: [OTHER] repeats 17 and 1, and the problem is expected on the second of the two.
std::string Lab(const std::string& extra) { return kLab + extra; }

// An application of the command provider. An empty |command| leaves the opt.command line out, so
// the key is missing and not blank. The closing newline lets a case append more keys to [CMD].
std::string Command(const std::string& command) {
  return "[CMD]\nnAppIdPart1 = 1\nnAppIdPart2 = 1\nsInstanceType = command\n" +
         (command.empty() ? std::string() : "opt.command = " + command + "\n");
}

// A valid script that succeeds. The cases around it vary its permissions and the path configured
// for it, not its content.
const char kScript[] = "#!/bin/sh\nexit 0\n";

// The values in a row follow the order of the members of Case. A row with a wanted line breaks one
// thing in a configuration that is otherwise usable: OptionOutOfRange, for example, sets an
// interval of 0 where 1..3600 is allowed. Rows with an empty line guard against complaints about
// valid settings. A new row needs the one-line rule to hold, so it should not break two things at
// once.
INSTANTIATE_TEST_SUITE_P(
    Configurations, ConfigCheckTest,
    ::testing::Values(
        Case{"Usable",
             "[Log]\nnLevel = 1\nsDestination = file\n[Library]\nsLNVSCLEANUP = /usr/lib/x.so\n",
             Lab("opt.uriTemplate = qemu+tls://{host}/system\nopt.trustOnFirstUse = 0\n"),
             kCredentials, 0600, false, ""},
        Case{"MisspeltOption", "", Lab("opt.uriTempalte = test:///default\n"), kCredentials, 0600,
             false,
             "applications.ini: [LAB] opt.uriTempalte: unknown option of the libvirt provider "
             "(did you mean opt.uriTemplate?)"},
        Case{"MisspeltSettingKey", "[Log]\nnLevl = 1\n", kLab, kCredentials, 0600, false,
             "settings.ini: [Log] nLevl: unknown key (did you mean nLevel?)"},
        Case{"MisspeltSection", "[Lgo]\nnLevel = 1\n", kLab, kCredentials, 0600, false,
             "settings.ini: [Lgo]: unknown section (did you mean [Log]?)"},
        Case{"MisspeltApplicationKey", "",
             "[LAB]\nnAppIdPart1 = 17\nnAppIdPart2 = 1\nsInstanceType = libvirt\nsCredentialFile "
             "= lab\n",
             "", 0600, false,
             "applications.ini: [LAB] sCredentialFile: unknown key (did you mean "
             "sCredentialsFile?)"},
        Case{"UnknownProviderType", "",
             "[LAB]\nnAppIdPart1 = 17\nnAppIdPart2 = 1\nsInstanceType = libvrt\n", "", 0600, false,
             "applications.ini: [LAB] sInstanceType = libvrt: unknown provider type (did "
             "you mean libvirt?); known: "},
        Case{"SameIdNumbers", "",
             Lab("[OTHER]\nnAppIdPart1 = 17\nnAppIdPart2 = 1\nsInstanceType = command\nopt.command "
                 "= /bin/true\n"),
             kCredentials, 0600, false,
             "applications.ini: [OTHER]: the same id numbers 17:1 as [LAB]; job processes of 17:1 "
             "get [LAB]"},
        Case{"CredentialsOpenToOthers", "", kLab, kCredentials, 0644, false,
             "applications.ini: [LAB] sCredentialsFile: refused: Credentials file "},
        Case{"CredentialsMissing", "", kLab, "", 0600, false,
             "applications.ini: [LAB] sCredentialsFile: refused: Credentials file "},
        Case{"OptionOutOfRange", "", Lab("opt.keepaliveInterval = 0\n"), kCredentials, 0600, false,
             "applications.ini: [LAB] opt.keepaliveInterval = 0: out of range (1..3600)"},
        // A URI that names its own socket is allowed only by a pattern that
        // spells it whole: such a pattern is no mistake.
        Case{"AllowedHostsSpellingOutAUri", "",
             Lab("opt.allowedHosts = localhost, *.lab.example, "
                 "qemu+unix:///system?socket=/run/libvirt/libvirt-sock\n"),
             kCredentials, 0600, false, ""},
        // What the provider matches: addresses, globs, and an empty list,
        // which allows no host.
        Case{"AllowedHostsAddressesAndGlobs", "",
             Lab("opt.allowedHosts = [fd00::1], esx-0?.lab.example, esx-[1-3].lab.example, "
                 "localhost\n"),
             kCredentials, 0600, false, ""},
        Case{"AllowedHostsNotAPattern", "", Lab("opt.allowedHosts = localhost, lab host\n"),
             kCredentials, 0600, false,
             "applications.ini: [LAB] opt.allowedHosts = localhost, lab host: \"lab host\" is not "
             "a host name or pattern"},
        Case{"FlagNotZeroOrOne", "", Lab("opt.trustOnFirstUse = yes\n"), kCredentials, 0600, false,
             "applications.ini: [LAB] opt.trustOnFirstUse = yes: must be 0 or 1"},
        Case{"SettingNotANumber", "[Log]\nnLevel = high\n", kLab, kCredentials, 0600, false,
             "settings.ini: [Log] nLevel = high: not a whole decimal number"},
        Case{"SettingOutOfRange", "[Log]\nnLevel = 7\n", kLab, kCredentials, 0600, false,
             "settings.ini: [Log] nLevel = 7: out of range (-1..2)"},
        Case{"UnknownDestination", "[Log]\nsDestination = syslog\n", kLab, kCredentials, 0600,
             false,
             "settings.ini: [Log] sDestination = syslog: must be one of file,stderr,journal"},
        Case{"RelativeLibraryPath", "[Library]\nsLNVSCLEANUP = libvscleanup.so\n", kLab,
             kCredentials, 0600, false,
             "settings.ini: [Library] sLNVSCLEANUP = libvscleanup.so: must be an absolute path"},
        Case{"MalformedSettings", "[Log\nnLevel = 1\n", kLab, kCredentials, 0600, false,
             "settings.ini: unusable: "},
        Case{"NoApplications", "", "", "", 0600, false,
             "applications.ini: no application configured"},
        Case{"CommandNotAbsolute", "",
             "[CMD]\nnAppIdPart1 = 1\nnAppIdPart2 = 1\nsInstanceType = command\nopt.command = "
             "cleanup.sh\n",
             "", 0600, false,
             "applications.ini: [CMD] opt.command = cleanup.sh: must be an absolute path"},
        // What the host itself would refuse: the same checks, run by the
        // provider's and the application manager's own code.
        Case{"CommandMissing", "", Command(""), "", 0600, false,
             "applications.ini: [CMD] opt.command: is not set: the provider has no program to "
             "run"},
        Case{"CommandNotExecutable", "", Command("{root}/cleanup.sh"), "", 0600, false,
             "applications.ini: [CMD] opt.command = {root}/cleanup.sh: is not executable", kScript,
             0644},
        Case{"CommandOpenToOthers", "", Command("{root}/cleanup.sh"), "", 0600, false,
             "applications.ini: [CMD] opt.command = {root}/cleanup.sh: refused: {root}/cleanup.sh "
             "(owner ",
             kScript, 0775},
        Case{"CommandIsAFolder", "", Command("{root}/etc"), "", 0600, false,
             "applications.ini: [CMD] opt.command = {root}/etc: refused: {root}/etc is not a "
             "regular file"},
        Case{"CommandMissingFile", "", Command("{root}/nosuch.sh"), "", 0600, false,
             "applications.ini: [CMD] opt.command = {root}/nosuch.sh: cannot be used: "
             "{root}/nosuch.sh does not exist (No such file or directory)"},
        Case{"CommandUsable", "", Command("{root}/cleanup.sh"), "", 0600, false, "", kScript},
        Case{"CredentialUserMisspelt", "", kLab,
             "[test:///default]\nsUsr = alice\nsPassword = s3cret\n", 0600, false,
             "applications.ini: [LAB] sCredentialsFile: Credentials file "
             "{root}/etc/credentials/lab: [test:///default] sUsr: unknown key (did you mean "
             "sUser?), its value is not used"},
        Case{"CredentialPasswordMisspelt", "", kLab,
             "[test:///default]\nsUser = alice\nsPasword = s3cret\n", 0600, false,
             "[test:///default] sPasword: unknown key (did you mean sPassword?)"},
        Case{"KnownHostsMissing", "", Lab("opt.knownHosts = {root}/etc/known_hosts\n"),
             "[esx-07.lab]\nsUser = a\nsPassword = b\n", 0600, false,
             "applications.ini: [LAB] opt.knownHosts = {root}/etc/known_hosts: the known hosts "
             "file {root}/etc/known_hosts does not exist: every host key is unknown and refused"},
        Case{"KnownHostsMissingByDefaultForABareHost", "", kLab,
             "[esx-07.lab]\nsUser = a\nsPassword = b\n", 0600, false,
             "applications.ini: [LAB] opt.knownHosts: the known hosts file "
             "{root}/etc/known_hosts does not exist"},
        // Keys learnt on first use go into the file, which may be missing.
        Case{"KnownHostsMissingButLearnt", "",
             Lab("opt.knownHosts = {root}/etc/known_hosts\nopt.trustOnFirstUse = 1\n"),
             "[esx-07.lab]\nsUser = a\nsPassword = b\n", 0600, false, ""},
        Case{"AllowedHostsEmpty", "", Lab("opt.allowedHosts =\n"), kCredentials, 0600, false,
             "applications.ini: [LAB] opt.allowedHosts = (empty): lists no host: every host is "
             "refused, so no VM of the application can be cleaned"},
        Case{"UriTemplateWithoutHost", "", Lab("opt.uriTemplate = qemu+tls://esx-07/system\n"),
             kCredentials, 0600, false,
             "applications.ini: [LAB] opt.uriTemplate = qemu+tls://esx-07/system: no {host}: "
             "every bare host name would be sent to the same URI"},
        Case{"UriTemplateMisspelt", "", Lab("opt.uriTemplate = qemu+tls://{hots}/system\n"),
             kCredentials, 0600, false,
             "applications.ini: [LAB] opt.uriTemplate = qemu+tls://{hots}/system: unknown "
             "placeholder {hots} (known: {user}, {host} and {knownHosts})"},
        Case{"CredentialHostRefused", "", kLab,
             "[esx://esx-07.lab/?no_verify=1]\nsUser = a\nsPassword = b\n", 0600, false,
             "applications.ini: [LAB]: credential [esx://esx-07.lab/?no_verify=1]: refused: the "
             "URI parameter \"no_verify\" is not allowed"},
        Case{"CredentialHostNotAllowed", "", Lab("opt.allowedHosts = *.lab.example\n"),
             kCredentials, 0600, false,
             "applications.ini: [LAB]: credential [test:///default]: host [localhost] is not one "
             "opt.allowedHosts allows, so it is never connected to"},
        Case{"CommandCredentialHostNotAllowed", "",
             Command("{root}/cleanup.sh") +
                 "sCredentialsFile = lab\nopt.allowedHosts = *.lab.example\n",
             "[esx-07.other]\nsUser = a\nsPassword = b\n", 0600, false,
             "applications.ini: [CMD]: credential [esx-07.other]: not a host opt.allowedHosts "
             "allows",
             kScript},
        Case{"ConnectReachesTheHost", "", kLab, kCredentials, 0600, true, ""},
        Case{"ConnectReportsAnUnreachableHost", "", kLab,
             "[test+unix:///default?socket=/nonexistent/libvirt-sock]\nsUser = a\nsPassword = b\n",
             0600, true,
             "connect [LAB] test+unix:///default?socket=/nonexistent/libvirt-sock as a: failed: "
             "Cannot connect to"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Successful connections are listed in the notes and not in the problems, so the table above
// cannot see them; this test reads the notes.
TEST(ConfigCheckConnectTest, SaysWhichHostsItReached) {
  vsctest::ScopedAgentRoot root;
  root.WriteFile("etc/applications.ini", kLab, 0644);
  root.WriteFile("etc/credentials/lab", kCredentials, 0600);
  const tool::ConfigReport report = tool::CheckConfiguration(true);
  // A failed connection would be a problem, so the test stops here before it looks for the success
  // note.
  ASSERT_TRUE(report.Usable());
  // One exact match is enough and other notes may be present. The expected text combines the
  // section LAB, the credential's host and its user alice.
  bool said = false;
  for (const std::string& note : report.notes)
    said |= note == "connect [LAB] test:///default as alice: ok";
  EXPECT_TRUE(said);
}

}  // namespace

// The system instance's folder and socket as "config check" reports them.
TEST(SystemInstanceCheckTest, ReportsTheShapeThatKeepsMembersOut) {
  // A real group is needed, because the check looks the configured name up and the run folder is
  // given to the group's id.
  const gid_t members = vsctest::TestGroup("vsctest-members");
  // Stops before chown could get -1 as the group: that value means "leave unchanged", and the rows
  // would then test a folder the group does not own.
  ASSERT_NE(members, static_cast<gid_t>(-1));
  // Hides the Case of the table above inside this test; these rows vary the owner group and the
  // permissions of the run folder and the socket.
  struct Case {
    const char* name;
    std::string settings;
    // Applied to the run folder. Members need the group's execute bit to enter: 0750 grants it,
    // 0700 does not, and 0770 also lets them write, which has to be refused.
    unsigned int folderMode;
    bool groupFolder;  // give the run folder to the members' group
    // Signed, so that -1 can stand apart from real modes. 0660 lets the group connect, as that
    // takes write permission on the socket; 0600 does not.
    int socketMode;    // -1: no socket file
    std::string line;  // a problem line holding this; empty: none
  };
  // Names the group whose members may use the host; rows without it describe a private instance.
  const std::string group = "[Host]\nsAllowedGroup = vsctest-members\n";
  // The first two rows are correct setups and expect silence. The others each have one flaw: an
  // unknown group, a closed folder, a closed socket or a folder that is too open.
  const Case cases[] = {
      {"private, no group configured", "", 0700, false, -1, ""},
      {"shared with the group", group, 0750, true, 0660, ""},
      {"a group that does not exist", "[Host]\nsAllowedGroup = vsctest-nosuch\n", 0700, false, -1,
       "[Host] sAllowedGroup = vsctest-nosuch: there is no such group"},
      {"a folder the group cannot enter", group, 0700, false, -1,
       "members of vsctest-members cannot enter"},
      {"a socket the group cannot use", group, 0750, true, 0600,
       "members of vsctest-members cannot connect to"},
      {"a folder the group may write", group, 0770, true, -1, "is refused"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to failure messages, which would otherwise show the same line for all
    // rows.
    SCOPED_TRACE(c.name);
    // Made anew for each row, so modes and groups set for one do not carry over to the next.
    vsctest::ScopedAgentRoot root;
    // Written even when the text is empty, so here the private row has an empty settings file and
    // not a missing one.
    root.WriteFile("etc/settings.ini", c.settings, 0600);
    // Names the credentials file "lab", which this test does not create; the complaint about it is
    // filtered out below.
    root.WriteFile("etc/applications.ini", kLab, 0644);
    const std::string run = root.Path() + "/run";
    // The root makes this folder with 0700; chmod then sets the row's bits exactly, unaffected by
    // the umask.
    chmod(run.c_str(), c.folderMode);
    if (c.groupFolder) {
      // A uid of -1 keeps the owner and changes the group alone. If this fails, the ASSERT ends
      // the whole test and the remaining rows do not run.
      ASSERT_EQ(chown(run.c_str(), static_cast<uid_t>(-1), members), 0);
    }
    if (c.socketMode >= 0) {
      // A plain empty file at the socket's path; nothing listens on it, as the row is about its
      // group and mode. The cast is fine because -1 was ruled out above.
      root.WriteFile("run/ods-host.sock", "", static_cast<unsigned int>(c.socketMode));
      // The file starts with a group of the creating process's choosing, not the members' one, so
      // without this the bits of 0660 would apply to other people.
      if (c.groupFolder) chown((run + "/ods-host.sock").c_str(), static_cast<uid_t>(-1), members);
    }
    const tool::ConfigReport report = tool::CheckConfiguration(false);
    std::string problems;
    for (const std::string& line : report.problems) {
      // Drops the expected complaint about the missing credentials file, which has nothing to do
      // with the folder or the socket.
      if (line.find("sCredentialsFile") == std::string::npos) problems += line + "\n";
    }
    if (c.line.empty()) {
      // Comparing with an empty string, instead of testing for emptiness, prints the unexpected
      // problems on failure.
      EXPECT_EQ(problems, "");
    } else {
      // Looks for a part of the text, since the full line can contain the root's random path.
      // Unlike the table test, this one accepts further problems beside it.
      EXPECT_NE(problems.find(c.line), std::string::npos) << problems;
    }
  }
}
