/*
 * Fixes the text form of cleanup strings from both sides: what the generator writes and what the
 * parser makes of good, joined and damaged input. The same sample groups serve as expected output
 * and as parser input, so writer and reader are held to one form. The parser leaves what it read
 * in the engine even when it returns false, which is why the table checks job, application and VMs
 * for failures too. The last test repeats the round trip under a global locale that groups digits.
 */
#include <gtest/gtest.h>

#include <locale>
#include <sstream>

#include "TestSupport.h"
#include "vscleanup/VSCleanupLib.h"
#include "vscleanup/vscleanup.h"

namespace {

// The blank at the end is part of the written form and lets another group follow directly.
const char kExample[] =
    "VSBEX -j 42 -a APP17 -vmHost \"esx-07\" -vmName \"web 01\" -vmGuid \"a1-f0\" "
    "-vmCleanup \"snap-19\" ";
// This one ends at the closing quote, so the parser is also shown a last group without a trailing
// blank.
const char kSecondGroup[] =
    "VSBEX -j 42 -a APP17 -vmHost \"esx-08\" -vmName \"db\" -vmGuid \"b2-f1\" "
    "-vmCleanup \"snap-20\"";

TEST(CleanupStringTest, WritesTheDocumentedFormWithATrailingNul) {
  const std::string written =
      vscleanup::GenerateVSCleanupString(42, "APP17", "esx-07", "web 01", "a1-f0", "snap-19");
  EXPECT_EQ(written, std::string(kExample) + '\0');
  // sizeof counts the literal's own terminator, which matches the NUL that the generator stores as
  // a real character of the string.
  EXPECT_EQ(written.size(), sizeof kExample);  // visible text plus the NUL
  EXPECT_EQ(vscleanup::GenerateVSCleanupString(-5, "A", "h", "n", "g", "c"),
            std::string("VSBEX -j -5 -a A -vmHost \"h\" -vmName \"n\" -vmGuid \"g\" "
                        "-vmCleanup \"c\" ") +
                '\0');
}

// Only the first five characters are compared, case included, so "VSBEXY" is recognised here
// although the parser refuses it in the table below.
TEST(CleanupStringTest, RecognisesOnlyTheHeaderAtTheStart) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {kExample, true}, {"VSBEXY -j 1", true}, {" VSBEX -j 1", false},
      {"VSBE", false},  {"", false},           {"vsbex -j 1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vscleanup::IsVSCleanupString(c.text), c.expected) << c.text;
    EXPECT_EQ(IsVSCleanupString(c.text), c.expected ? 1 : 0) << c.text;
  }
  // The C function takes a pointer, so null is a possible input and counts as no cleanup string.
  EXPECT_EQ(IsVSCleanupString(nullptr), 0);
  const std::string written = vscleanup::GenerateVSCleanupString(1, "A", "h", "n", "g", "c");
  EXPECT_TRUE(vscleanup::IsVSCleanupString(written));
}

// jobId, appId and vms are what the engine holds after the call, also when result is false.
struct ParseCase {
  const char* name;
  std::string text;
  bool result;
  TQJobID jobId;
  std::string appId;
  std::vector<std::string> vms;  // "host|name|guid|cleanup"
};

// Plain strings compare with one EXPECT_EQ and print readably on failure. Order and duplicates are
// kept.
std::vector<std::string> Flatten(const vscleanup& engine) {
  std::vector<std::string> out;
  for (const vscleanupVM& vm : engine.CleanupVMs()) {
    out.push_back(vm.vmHost + "|" + vm.vmName + "|" + vm.vmGuid + "|" + vm.vmCleanup);
  }
  return out;
}

TEST(CleanupStringTest, ReadsATableOfStrings) {
  const std::string group1 = "-vmHost \"h1\" -vmName \"n1\" -vmGuid \"g1\" -vmCleanup \"c1\"";
  const std::string group2 = "-vmHost \"h2\" -vmName \"n2\" -vmGuid \"g2\" -vmCleanup \"c2\"";
  const std::string written =
      vscleanup::GenerateVSCleanupString(42, "APP17", "esx-07", "web 01", "a1-f0", "snap-19");
  // rfind finds the last "-vmName", the one in the second group, and both spellings have 7
  // characters. Keys are case-sensitive, so that group lacks its name and the parse fails, while
  // the VM of the first group stays in the list.
  std::string capitalised = std::string(kExample) + kSecondGroup;
  capitalised.replace(capitalised.rfind("-vmName"), 7, "-VMNAME");
  // The first job id other than 0 stays: 0 then 77 gives 77, 5 then 77 gives 5. A bad id ends the
  // reading at once, so "12x" before -a leaves no application, while 9223372036854775808, one
  // above the largest 64-bit value, comes after -a and leaves "A". A key without a value at the
  // end does no harm if its group already has one. Reading stops at a NUL, so the joined case
  // first drops the one that the generator added.
  const ParseCase cases[] = {
      {"example", kExample, true, 42, "APP17", {"esx-07|web 01|a1-f0|snap-19"}},
      {"written with NUL", written, true, 42, "APP17", {"esx-07|web 01|a1-f0|snap-19"}},
      {"two groups",
       std::string(kExample) + kSecondGroup,
       true,
       42,
       "APP17",
       {"esx-07|web 01|a1-f0|snap-19", "esx-08|db|b2-f1|snap-20"}},
      {"joined written strings",
       written.substr(0, written.size() - 1) +
           vscleanup::GenerateVSCleanupString(42, "APP17", "esx-08", "db", "b2-f1", "snap-20"),
       true,
       42,
       "APP17",
       {"esx-07|web 01|a1-f0|snap-19", "esx-08|db|b2-f1|snap-20"}},
      {"no VM", "VSBEX -j 5 -a APP17", false, 5, "APP17", {}},
      {"missing cleanup",
       "VSBEX -j 5 -a A -vmHost \"h\" -vmName \"n\" -vmGuid \"g\"",
       false,
       5,
       "A",
       {}},
      {"empty quoted cleanup",
       "VSBEX -j 5 -a A -vmHost \"h\" -vmName \"n\" -vmGuid \"g\" -vmCleanup \"\"",
       false,
       5,
       "A",
       {}},
      {"capitalised key in second group",
       capitalised,
       false,
       42,
       "APP17",
       {"esx-07|web 01|a1-f0|snap-19"}},
      {"job 0 then 77",
       "VSBEX -j 0 -a A " + group1 + " VSBEX -j 77 -a A " + group2,
       true,
       77,
       "A",
       {"h1|n1|g1|c1", "h2|n2|g2|c2"}},
      {"job 5 then 77",
       "VSBEX -j 5 -a A " + group1 + " VSBEX -j 77 -a A " + group2,
       true,
       5,
       "A",
       {"h1|n1|g1|c1", "h2|n2|g2|c2"}},
      {"header with letter joined", "VSBEXY -j 1 -a A " + group1, false, 0, "", {}},
      {"not a cleanup string", "hello", false, 0, "", {}},
      {"empty", "", false, 0, "", {}},
      {"same VM twice",
       "VSBEX -j 1 -a A " + group1 + " VSBEX " + group1,
       true,
       1,
       "A",
       {"h1|n1|g1|c1", "h1|n1|g1|c1"}},
      {"later key overrides",
       "VSBEX -j 1 -a A " + group1 + " -vmName \"other\"",
       true,
       1,
       "A",
       {"h1|other|g1|c1"}},
      {"no job id", "VSBEX -a A " + group1, true, 0, "A", {"h1|n1|g1|c1"}},
      {"job id not a number", "VSBEX -j 12x -a A " + group1, false, 0, "", {}},
      {"job id out of range", "VSBEX -a A -j 9223372036854775808 " + group1, false, 0, "A", {}},
      {"lowest job id",
       "VSBEX -j -9223372036854775808 -a A " + group1,
       true,
       INT64_MIN,
       "A",
       {"h1|n1|g1|c1"}},
      {"key as last token",
       "VSBEX -j 1 -a A " + group1 + " -vmCleanup",
       true,
       1,
       "A",
       {"h1|n1|g1|c1"}},
      {"group key as last token", "VSBEX -j 1 -a A -vmHost \"h\" -vmName", false, 1, "A", {}},
      {"unknown tokens skipped",
       "VSBEX extra -j 1 junk -a A " + group1 + " tail",
       true,
       1,
       "A",
       {"h1|n1|g1|c1"}},
      {"text after NUL ignored",
       std::string(kExample) + '\0' + "VSBEX -vmHost \"x\"",
       true,
       42,
       "APP17",
       {"esx-07|web 01|a1-f0|snap-19"}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case, because job, application and VMs from an earlier parse would
    // otherwise still be there.
    vscleanup engine;
    EXPECT_EQ(engine.ParseVSCleanupString(c.text), c.result);
    EXPECT_EQ(engine.JobId(), c.jobId);
    EXPECT_EQ(engine.AppIdStr(), c.appId);
    EXPECT_EQ(Flatten(engine), c.vms);
  }
}

TEST(CleanupStringTest, ReportsMismatchedAppIdsAndKeepsTheFirst) {
  vsctest::CapturingLog log;
  std::string text = std::string(kExample) + kSecondGroup;
  // Changes only the second group's application, as rfind starts from the end.
  text.replace(text.rfind("APP17"), 5, "APP18");
  vscleanup engine;
  // Differing applications do not fail the parse: the first one is used for both VMs, and the one
  // log line is the only sign.
  EXPECT_TRUE(engine.ParseVSCleanupString(text));
  EXPECT_EQ(engine.AppIdStr(), "APP17");
  EXPECT_EQ(log.Count("mismatched app id strings in cleanup string APP17 APP18"), 1u);
  EXPECT_EQ(log.Lines().size(), 1u);
}

// A refused VM leaves the list as it was, and the same engine still accepts a complete one
// afterwards.
TEST(CleanupStringTest, RefusesIncompleteVMs) {
  vscleanup engine;
  EXPECT_FALSE(engine.AddVMToCleanupList("", "n", "g", "c"));
  EXPECT_FALSE(engine.AddVMToCleanupList("h", "n", "g", ""));
  EXPECT_TRUE(engine.CleanupVMs().empty());
  EXPECT_TRUE(engine.AddVMToCleanupList("h", "n", "g", "c"));
  EXPECT_EQ(engine.CleanupVMs().size(), 1u);
}

}  // namespace

// A numpunct that groups thousands with ',' (as many a user's locale does).
class GroupingPunct : public std::numpunct<char> {
 protected:
  char do_thousands_sep() const override { return ','; }
  // The character with value 3 asks for groups of three digits, and the last group size repeats,
  // so 1234567 gets two commas.
  std::string do_grouping() const override { return "\3"; }
};

TEST(CleanupStringTest, JobIdsAreWrittenPlainWhateverTheGlobalLocale) {
  // The new locale takes ownership of the facet, so it is not deleted here. The global locale
  // belongs to the whole process, not just to this test.
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
  // Puts the old locale back on every way out, including the early return of a failed ASSERT.
  // Without it, later tests would run with grouped digits.
  struct Restore {
    std::locale locale;
    ~Restore() { std::locale::global(locale); }
  } restore{previous};
  // A stream takes the global locale when it is constructed, so this one has to come after the
  // change.
  std::ostringstream grouped;
  grouped << 1234567;
  ASSERT_EQ(grouped.str(), "1,234,567");  // the locale groups indeed

  const std::string written =
      vscleanup::GenerateVSCleanupString(1234567, "APP17", "esx-07", "vm", "g", "c");
  // The 18 characters run from the header to the dash of the next key, so the id must be followed
  // by a blank and hold no comma.
  EXPECT_EQ(written.compare(0, 18, "VSBEX -j 1234567 -"), 0) << written;
  // The key for recent cleanups must not depend on the locale either, or the same cleanup would
  // get another key once the locale changed.
  EXPECT_EQ(vscleanup::GenerateRecentCleanupKey(1234567, "g", "c"), "1234567_g_c");
  EXPECT_EQ(vscleanup::GenerateRecentCleanupKey(-1234567, "g", "c"), "-1234567_g_c");
  vscleanup engine;
  ASSERT_TRUE(engine.ParseVSCleanupString(written));
  EXPECT_EQ(engine.JobId(), 1234567);
}
