/*
 * Checks parseFlags against a table of argument lists, and checks that the usage text names every
 * flag with its description.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

namespace vd {
namespace {

// One argument list and its expected outcome. The flag fields are checked only when the parse
// should run, and firstLine only when it should exit.
struct FlagCase {
  std::vector<std::string> args;
  int exitCode;  // -1: run
  std::string dir;
  bool restore;
  bool selftest;
  std::string firstLine;  // of the message, when it fails
};

TEST(FlagsTest, Table) {
  // The cases cover both dash forms, values after a blank or "=", empty values, repeated flags,
  // stops at non-flags, help, and each failure message.
  const FlagCase cases[] = {
      {{}, -1, "", false, false, ""},
      {{"--dir", "/x/y"}, -1, "/x/y", false, false, ""},
      {{"-dir", "/x y"}, -1, "/x y", false, false, ""},
      {{"--dir=/a=b"}, -1, "/a=b", false, false, ""},
      {{"-dir="}, -1, "", false, false, ""},
      {{"--restore"}, -1, "", true, false, ""},
      {{"-restore=true", "-selftest"}, -1, "", true, true, ""},
      {{"--restore=false"}, -1, "", false, false, ""},
      {{"--selftest=1", "--restore=0"}, -1, "", false, true, ""},
      {{"-dir", "a", "-dir", "b"}, -1, "b", false, false, ""},
      // Parsing stops at the first argument that is no flag, and after "--".
      {{"--restore", "rest", "--bogus"}, -1, "", true, false, ""},
      {{"--", "--bogus"}, -1, "", false, false, ""},
      {{"-", "--bogus"}, -1, "", false, false, ""},
      {{"-h"}, 0, "", false, false, "Usage of velquin-drasso-core:"},
      {{"--help"}, 0, "", false, false, "Usage of velquin-drasso-core:"},
      {{"-help", "--bogus"}, 0, "", false, false, "Usage of velquin-drasso-core:"},
      {{"--bogus"}, 2, "", false, false, "flag provided but not defined: -bogus"},
      {{"--dir"}, 2, "", false, false, "flag needs an argument: -dir"},
      {{"---dir", "x"}, 2, "", false, false, "bad flag syntax: ---dir"},
      {{"-=x"}, 2, "", false, false, "bad flag syntax: -=x"},
      {{"--restore=yes"},
       2,
       "",
       false,
       false,
       "invalid boolean value \"yes\" for -restore: parse error"},
  };
  for (const auto& c : cases) {
    std::string label;
    // The joined arguments name the failing case in the test output.
    for (const auto& a : c.args) label += a + " ";
    FlagParse r = parseFlags(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << label;
    if (c.exitCode == -1) {
      EXPECT_EQ(r.flags.dir, c.dir) << label;
      EXPECT_EQ(r.flags.restore, c.restore) << label;
      EXPECT_EQ(r.flags.selftest, c.selftest) << label;
      EXPECT_TRUE(r.message.empty()) << label;
    } else {
      // Compares only the text before the first newline. That is the reason for a failure, and the
      // usage's title line for help.
      EXPECT_EQ(r.message.substr(0, r.message.find('\n')), c.firstLine) << label;
      // Every failure and the help show the whole usage.
      EXPECT_NE(r.message.find(usageText()), std::string::npos) << label;
    }
  }
}

TEST(FlagsTest, UsageListsEveryFlagWithItsText) {
  // Every flag and its description must appear somewhere in the usage text.
  std::string u = usageText();
  for (const char* part :
       {"-dir string", "Datenordner", "-restore", "nur Netzwerk-Einstellungen zurücksetzen",
        "-selftest", "Systemteile prüfen"}) {
    EXPECT_NE(u.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace vd
