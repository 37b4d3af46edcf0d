/*
 * Turns the core's raw output into lines the page may receive. LineSplitter keeps the unfinished
 * tail of each read and hands on every piece that a line feed ends. clean_line replaces invalid
 * UTF-8 and trims white space at both ends. is_event_line then accepts only a line that parses as
 * one JSON object. The supervisor's output reader passes each piece through clean_line and then
 * is_event_line, in that order.
 */
#include "shell/src/core_lines.h"

#include <nlohmann/json.hpp>

namespace vd::shell {

// partial_ carries a line across reads: feed("ab") then feed("c\nd") hands on "abc" and keeps "d"
// until a later line feed or finish().
void LineSplitter::feed(std::string_view bytes) {
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    partial_.append(bytes.substr(start, i - start));
    on_piece_(std::move(partial_));
    // A moved-from string is valid but unspecified, so it is emptied before the next line builds
    // on it.
    partial_.clear();
    start = i + 1;
  }
  partial_.append(bytes.substr(start));
}

void LineSplitter::finish() {
  // Input that ends in a line feed leaves nothing here, so no extra empty piece is made; an empty
  // line between two line feeds was already handed on by feed().
  if (partial_.empty()) return;
  on_piece_(std::move(partial_));
  partial_.clear();
}

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to the
// length of the maximal invalid subpart to replace.
size_t utf8_at(std::string_view s, size_t i, size_t& bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t len;
  unsigned lo = 0x80, hi = 0xBF;
  // C0, C1, F5 to FF and a lone continuation byte fall to the last branch and are one invalid byte
  // each.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // The narrowed second-byte range rejects overlong forms (E0, F0), surrogates (ED) and values
    // past the Unicode maximum (F4).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      // A sequence cut off by the end counts as one run: a final "E2 82" gives bad = 2 and a
      // single replacement.
      bad = k;
      return 0;
    }
    unsigned x = b(i + k);
    unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) {
      // The offending byte is left out of bad so it is scanned again as a new start: for "F0 28"
      // only F0 is replaced and 28 stays "(".
      bad = k;
      return 0;
    }
  }
  return len;
}

// Only called with a len that utf8_at accepted. The masks keep the payload bits, so "C2 A0" gives
// (0x02 << 6) | 0x20 = 0xA0.
char32_t decode(std::string_view s, size_t i, size_t len) {
  auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  switch (len) {
    case 1: return b(i);
    case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  // 0x85 and 0xA0 come only from two-byte sequences; as single bytes they are invalid lead bytes
  // and are replaced instead.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string clean_line(std::string_view piece) {
  // Valid text first, remembering where the last non-blank character ends.
  std::string out;
  out.reserve(piece.size());
  size_t keep = 0;       // length of out up to the last non-blank character
  bool started = false;  // a non-blank character has been seen
  for (size_t i = 0; i < piece.size();) {
    size_t bad;
    size_t len = utf8_at(piece, i, bad);
    if (len == 0) {
      // A replacement is not blank: it starts the text and is never trimmed.
      out.append(kReplacement);
      started = true;
      keep = out.size();
      i += bad;
      continue;
    }
    bool blank = is_white_space(decode(piece, i, len));
    // Blanks before the first non-blank are skipped. Later blanks are copied and the trailing ones
    // cut by the resize below: "  a b  " builds "a b  " with keep 3 and returns "a b".
    if (!blank || started) out.append(piece.substr(i, len));
    if (!blank) {
      started = true;
      keep = out.size();
    }
    i += len;
  }
  out.resize(keep);
  return out;
}

bool is_event_line(const std::string& line) {
  if (line.empty() || line[0] != '{') return false;
  // With exceptions off, a parse failure, including text after the object, gives a discarded value
  // instead of throwing.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  return !j.is_discarded() && j.is_object();
}

}  // namespace vd::shell
