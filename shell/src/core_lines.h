#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vd::shell {

// Cuts the core's output into lines at every line feed (which is removed);
// finish() hands on a last piece that had no line feed.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string)> on_piece)
      : on_piece_(std::move(on_piece)) {}
  void feed(std::string_view bytes);
  void finish();

 private:
  std::function<void(std::string)> on_piece_;
  std::string partial_;
};

// One output piece as the page may see it: invalid UTF-8 replaced by U+FFFD
// (one per maximal invalid sequence), white space (Unicode White_Space)
// trimmed at both ends.
std::string clean_line(std::string_view piece);

// Whether a cleaned line goes on to the page: a JSON object and nothing else.
// Anything else could run as code once it is handed to the page.
bool is_event_line(const std::string& line);

}  // namespace vd::shell
