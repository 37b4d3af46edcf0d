/*
 * Table-driven checks of splitting, cleaning and the event-line filter, run on byte strings that
 * cover each rule of core_lines.
 */
#include "shell/src/core_lines.h"

#include <gtest/gtest.h>

#include <vector>

namespace vd::shell {
namespace {

TEST(LineSplitterTest, SplitsAtLineFeedsWhereverTheReadsEnd) {
  const std::string text = "{\"a\":1}\n\n{\"b\":2}\r\nlast";
  // Read sizes from one byte up to the whole text put each line feed at every position within a
  // read.
  for (size_t chunk : {1, 2, 3, 7, 100}) {
    SCOPED_TRACE(chunk);
    std::vector<std::string> got;
    LineSplitter s([&](std::string p) { got.push_back(std::move(p)); });
    for (size_t i = 0; i < text.size(); i += chunk) s.feed(std::string_view(text).substr(i, chunk));
    s.finish();
    // "\r" stays, because only a line feed cuts. The empty piece comes from "\n\n", and "last"
    // arrives only through finish().
    EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "", "{\"b\":2}\r", "last"}));
  }
}

TEST(CleanLineTest, ReplacesInvalidUtf8AndTrimsUnicodeBlanks) {
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  {\"a\":1}\r", "{\"a\":1}"},
      {"\t\v\f {x} \n", "{x}"},
      {"\xC2\xA0\xE2\x80\x83{x}\xE3\x80\x80\xE2\x80\xA8", "{x}"},  // NBSP, em space, ideographic
      {"\xC2\x85{x}", "{x}"},                                      // NEL
      {"{a\xFF"
       "b}",
       "{a" + R + "b}"},
      {"{\xE2\x82}", "{" + R + "}"},  // a cut sequence is one replacement
      {"{\xF0\x28\x8C\x28}", "{" + R + "(" + R + "(}"},
      {"{\xED\xA0\x80}", "{" + R + R + R + "}"},  // a surrogate is never valid
      {"{\xC0\xAF}", "{" + R + R + "}"},          // overlong
      {"\xFF  {x}", R + "  {x}"},                 // a replacement is not blank
      {"{ä ✓ 𝄞}", "{ä ✓ 𝄞}"},
      {"\xE2\x80\x8B{x}", "\xE2\x80\x8B{x}"},  // zero width space is not White_Space
      {"   ", ""},
  };
  // The input is printed with a failure so the failing case can be told apart.
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_line(in), want) << in;
}

TEST(EventLineTest, OnlyJsonObjectsGoOn) {
  // Valid JSON followed by more text, a non-object and a prefix before "{" are all rejected.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{\"ev\":\"state\"}", true},
      {"{}", true},
      {"{\"ev\":\"x\"} 1", false},
      {"{\"ev\":\"x\"};alert(1)", false},
      {"{\"ev\":", false},
      {"[1]", false},
      {"x{}", false},
      {"", false},
      {"{\"a\":\"\xEF\xBF\xBD\"}", true},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(is_event_line(line), want) << line;
}

}  // namespace
}  // namespace vd::shell
