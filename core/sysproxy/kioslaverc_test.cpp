/*
 * Tests the kioslaverc editing functions in two ways. First, setting both proxy keys and then
 * setting them back to their earlier values must return each sample file byte for byte. Second,
 * new entries must land in the right place: replaced in place, placed after the group's last
 * non-blank line, or added as a new section at the end of the file. It also checks how entries
 * match: values keep their raw spacing, flags are stripped from keys, and language variants, other
 * groups and commented lines do not count.
 */
#include "core/sysproxy/kioslaverc.h"

#include <gtest/gtest.h>

namespace vd {
namespace {

constexpr char kG[] = "Proxy Settings";
const std::string kUrl = "http://127.0.0.1:5/velquin-drasso.pac?t=1";

// Switches both keys on and off again as the KDE store does.
std::string onThenOff(const std::string& before) {
  // Records what SavedKde would hold before the change: whether the group is there, whether the
  // text ends with a line end, and both values.
  const bool group = kdeHasGroup(before, kG);
  const bool eol = before.empty() || before.back() == '\n';
  auto type = kdeEntry(before, kG, kKdeTypeKey);
  auto script = kdeEntry(before, kG, kKdeScriptKey);
  std::string on = kdeSetEntry(before, kG, kKdeTypeKey, "2");
  on = kdeSetEntry(on, kG, kKdeScriptKey, kUrl);
  EXPECT_EQ(kdeEntry(on, kG, kKdeTypeKey), "2");
  EXPECT_EQ(kdeEntry(on, kG, kKdeScriptKey), kUrl);
  std::string off = kdeSetEntry(on, kG, kKdeTypeKey, type);
  off = kdeSetEntry(off, kG, kKdeScriptKey, script);
  // Mirrors KdeSetting::putBack by dropping only a group that the set created. For
  // "[Cache]\nUseCache=true", eol is false, so the "\n" the set inserted before "[Proxy Settings]"
  // goes as well.
  return group ? off : kdeDropEmptyGroup(off, kG, eol);
}

TEST(Kioslaverc, OnAndOffGivesTheFileBackByteForByte) {
  const char* cases[] = {
      "",
      "[Proxy Settings]\nProxyType=0\n",
      "[Proxy Settings]\nProxyType=1\nhttpProxy=http://cache:3128\nProxy Config Script=\n",
      // Other groups around it, comments, odd spacing, CRLF, a language
      // entry and flags, no line end at the end.
      "# kioslaverc\n[Cache]\nMaxCacheSize=5120\n\n[Proxy Settings]\r\nProxyType = 4\r\n"
      "Proxy Config Script[$e]=file://$HOME/p.pac\r\nProxyType[de]=9\r\n\n[Zeit]\nx=1",
      "[Proxy Settings][Sub]\nProxyType=3\n[Other]\nProxyType=5",
      "[Cache]\nUseCache=true",
      "ProxyType=7\n[Proxy Settings]\n",
      // The group twice: the later section's entry is the one in effect.
      "[Proxy Settings]\nProxyType=1\n[A]\nb=c\n[Proxy Settings]\nNoProxyFor=localhost\n",
      "\xff\xfe binary \x01 junk\n=\n[\n]\n",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(onThenOff(c), c);
  }
}

TEST(Kioslaverc, EntriesAndWhereNewOnesGo) {
  struct Case {
    const char* name;
    std::string text, want;
  };
  const Case cases[] = {
      {"new file", "", "[Proxy Settings]\nProxyType=2\n"},
      {"no group yet", "[Cache]\nx=1\n", "[Cache]\nx=1\n[Proxy Settings]\nProxyType=2\n"},
      {"no line end", "[Cache]\nx=1", "[Cache]\nx=1\n[Proxy Settings]\nProxyType=2\n"},
      {"replaced in place", "[Proxy Settings]\nProxyType=0\nNoProxyFor=a\n",
       "[Proxy Settings]\nProxyType=2\nNoProxyFor=a\n"},
      {"at the end of its section", "[Proxy Settings]\nNoProxyFor=a\n\n[B]\nc=d\n",
       "[Proxy Settings]\nNoProxyFor=a\nProxyType=2\n\n[B]\nc=d\n"},
      {"in the last section", "[Proxy Settings]\na=1\n[B]\n[Proxy Settings]\nb=2",
       "[Proxy Settings]\na=1\n[B]\n[Proxy Settings]\nb=2\nProxyType=2"},
      {"the later of two", "[Proxy Settings]\nProxyType=1\nProxyType=3\n",
       "[Proxy Settings]\nProxyType=1\nProxyType=2\n"},
      {"not a key of another group", "[Other]\nProxyType=1\n",
       "[Other]\nProxyType=1\n[Proxy Settings]\nProxyType=2\n"},
      {"not a commented one", "[Proxy Settings]\n#ProxyType=1\n",
       "[Proxy Settings]\n#ProxyType=1\nProxyType=2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kdeSetEntry(c.text, kG, kKdeTypeKey, "2"), c.want);
  }
  // Only the "\r" of the CRLF is cut off, so the value keeps its spaces as " 1 ". Callers trim it
  // themselves.
  EXPECT_EQ(kdeEntry("[Proxy Settings]\nProxyType = 1 \r\n", kG, kKdeTypeKey), " 1 ");
  EXPECT_EQ(kdeEntry("[Proxy Settings]\nProxyType[$i]=4\n", kG, kKdeTypeKey), "4");
  EXPECT_EQ(kdeEntry("[Proxy Settings]\nProxyType[de]=4\n", kG, kKdeTypeKey), std::nullopt);
  EXPECT_EQ(kdeEntry("ProxyType=4\n", kG, kKdeTypeKey), std::nullopt);
  // A header matches only when its trimmed body is exactly "[" + group + "]", so the extra "[x]"
  // makes it another group.
  EXPECT_FALSE(kdeHasGroup("[Proxy Settings][x]\n", kG));
  EXPECT_TRUE(kdeHasGroup("a=b\n  [Proxy Settings]  \n", kG));
}

}  // namespace
}  // namespace vd
