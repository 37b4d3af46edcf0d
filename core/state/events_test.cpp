#include "core/state/events.h"

#include <gtest/gtest.h>

namespace vd {
namespace {

// A byte source that hands out the text in pieces of the given size.
std::function<long(char*, size_t)> source(std::string text, size_t piece) {
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(text), 0);
  return [state, piece](char* buf, size_t n) -> long {
    auto& [t, pos] = *state;
    size_t k = std::min({n, piece, t.size() - pos});
    std::copy(t.data() + pos, t.data() + pos + k, buf);
    pos += k;
    return static_cast<long>(k);
  };
}

std::vector<std::string> lines(const std::string& text, size_t piece, size_t max,
                               LineReader::Result* last = nullptr) {
  LineReader r(source(text, piece), max);
  std::vector<std::string> out;
  std::string line;
  LineReader::Result res;
  while ((res = r.next(line)) == LineReader::Result::kLine) out.push_back(line);
  if (last) *last = res;
  return out;
}

TEST(LineReaderTest, SplitsAtNewlines) {
  for (size_t piece : {1u, 3u, 65536u}) {
    LineReader::Result last;
    auto got = lines("a\r\nbb\n\n{\"cmd\":\"x\"}\nlast", piece, 1 << 20, &last);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "bb", "", "{\"cmd\":\"x\"}", "last"}));
    EXPECT_EQ(last, LineReader::Result::kEnd);
  }
}

TEST(LineReaderTest, StopsAtALineOverTheLimit) {
  for (size_t piece : {7u, 65536u}) {
    LineReader::Result last;
    std::string text = "ok\n" + std::string(11, 'x') + "\nnever\n";
    auto got = lines(text, piece, 10, &last);
    EXPECT_EQ(got, std::vector<std::string>{"ok"});
    EXPECT_EQ(last, LineReader::Result::kTooLong);
    // Exactly at the limit is fine, also as the last line without "\n".
    got = lines(std::string(10, 'y') + "\n" + std::string(10, 'z'), piece, 10, &last);
    EXPECT_EQ(got, (std::vector<std::string>{std::string(10, 'y'), std::string(10, 'z')}));
    EXPECT_EQ(last, LineReader::Result::kEnd);
    got = lines(std::string(11, 'z'), piece, 10, &last);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(last, LineReader::Result::kTooLong);
  }
}

}  // namespace
}  // namespace vd
