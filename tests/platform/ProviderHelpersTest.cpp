// The helpers the providers share: log-safe texts, secret masks, the host
// allowlist.
#include <gtest/gtest.h>

#include "platform/providers/CommandOutput.h"
#include "platform/providers/HostAllowlist.h"
#include "platform/providers/ProviderText.h"

namespace {

TEST(ProviderTextTest, CutsOutsideTextsToABoundWithoutSplittingACharacter) {
  // The logger escapes control characters; a cut never splits a character.
  EXPECT_EQ(CutForLog("two\nlines"), "two\nlines");
  EXPECT_EQ(CutForLog(std::string(600, 'a'), 512), std::string(512, 'a') + "...(88 bytes cut)");
  EXPECT_EQ(CutForLog("abc\xc3\xa9", 4), "abc...(2 bytes cut)");
  EXPECT_EQ(CutForLog("abc\xc3\xa9", 5), "abc\xc3\xa9");
  EXPECT_EQ(CutForLog("ab\xff\xfe", 3), "ab\xff...(1 bytes cut)");
  EXPECT_EQ(CutForLog("abcd", 4), "abcd");
}

TEST(ProviderTextTest, MasksThePasswordInEveryForm) {
  struct Case {
    std::string secret;
    std::string text;
    std::string masked;
  } cases[] = {
      {"s3cret", "login s3cret failed; s3cret again", "login ******** failed; ******** again"},
      {"p@ss word", "uri user:p%40ss%20word@h and p@ss word and p%40ss%20word",
       "uri user:********@h and ******** and ********"},
      {"p@ss/", "lower p%40ss%2f upper p%40ss%2F", "lower ******** upper ********"},
      // Encoders that leave some bytes as they are: Python's quote() keeps
      // "/", encodeURIComponent and libxml2 keep "!*'()"; hex in any case.
      {"s3cret/pw x", "quote: s3cret/pw%20x.", "quote: ********."},
      {"a b!(c)", "js a%20b!(c) libxml2 a%20b%21(c)", "js ******** libxml2 ********"},
      {"p@ss/", "mixed p%40ss%2f and %70%40ss/", "mixed ******** and ********"},
      {"%41", "as is %41, encoded %2541, not A", "as is ********, encoded ********, not A"},
      {"", "nothing to hide", "nothing to hide"},
      {"*", "a*b", "a********b"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    MaskSecret(text, c.secret);
    EXPECT_EQ(text, c.masked) << c.text;
  }
  EXPECT_EQ(MaskedPrefix("abc s3cret def", "s3cret", 6), "abc ********");
  EXPECT_EQ(MaskedPrefix("abc s3cret def", "s3cret", 4), "abc ");
  EXPECT_EQ(MaskedPrefix("abc s3cret def", "", 6), "abc s3");
  EXPECT_EQ(LongestSecretForm("p@ss"), 12u);  // "%70%40%73%73"
  EXPECT_EQ(LongestSecretForm(""), 0u);
}

TEST(CommandOutputTest, SplitsLinesWithinTheLimit) {
  CommandOutput output(24, "pw%1");  // the limit falls inside "pw%251"
  const std::string text = "one\r\n\ntwo pw%1\nthree pw%251 four";
  for (char c : text) output.Add(&c, 1);  // arrives in any pieces
  EXPECT_EQ(output.Lines(), (std::vector<std::string>{"one", "two ********", "three ********"}));
  EXPECT_EQ(output.Dropped(), text.size() - 24);

  CommandOutput empty(100, "");
  EXPECT_TRUE(empty.Lines().empty());
  EXPECT_EQ(empty.Dropped(), 0u);
}

TEST(HostAllowlistTest, MatchesNamesAndUriHosts) {
  struct Case {
    const char* option;  // null: not set
    const char* server;
    const char* host;  // the host part (for a name, the name)
    bool allowed;
  } cases[] = {
      {nullptr, "anything.example", "anything.example", true},
      {nullptr, "test:///default", "", true},
      {"", "esx-07", "esx-07", false},
      {" , ,", "esx-07", "esx-07", false},
      {"esx-07", "esx-07", "esx-07", true},
      {"esx-07", "ESX-07", "ESX-07", true},
      {"esx-07", "esx-070", "esx-070", false},
      {"*.lab.example", "h1.lab.example", "h1.lab.example", true},
      {"*.lab.example", "lab.example", "lab.example", false},
      {"*.lab.example", "h1.lab.example.evil", "h1.lab.example.evil", false},
      // A pattern only matches host names: a text that a program could read
      // as a URL with another host in it never matches.
      {"*.lab.example", "evil.example/.lab.example", "evil.example/.lab.example", false},
      {"*.lab.example", "evil.example#.lab.example", "evil.example#.lab.example", false},
      {"*.lab.example", "u@evil.example?.lab.example", "u@evil.example?.lab.example", false},
      {"*.lab.example", "evil.example .lab.example", "evil.example .lab.example", false},
      {"esx-*", "esx-1@evil.example", "esx-1@evil.example", false},
      {"esx-07 x", "esx-07 x", "esx-07 x", true},  // written out as it is
      {"*.lab.example", "h_1.lab.example", "h_1.lab.example", true},
      {"db, *.lab.example", "qemu+tls://h2.LAB.example/system", "h2.LAB.example", true},
      {"esx-0?", "esx-07", "esx-07", true},
      {"[fe80::1]", "qemu+ssh://[fe80::1]/system", "[fe80::1]", true},
      {"[fe80::1]", "qemu+ssh://[fe80::2]/system", "[fe80::2]", false},
      // A URI without a host is this machine.
      {"localhost", "qemu:///system", "", true},
      {"esx-07, localhost", "test:///default", "", true},
      {"test:///default", "test:///default", "", true},
      {"test:///default", "qemu:///system", "", false},
      {"esx-07", "qemu:///system", "", false},
  };
  for (const Case& c : cases) {
    VirtualServerInstanceType type;
    if (c.option != nullptr) type.options["allowedHosts"] = c.option;
    const HostAllowlist list(type);
    EXPECT_EQ(list.IsSet(), c.option != nullptr);
    EXPECT_EQ(list.Allows(c.server, c.host), c.allowed)
        << (c.option ? c.option : "(unset)") << " / " << c.server;
  }
}

}  // namespace
