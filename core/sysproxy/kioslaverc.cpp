#include "core/sysproxy/kioslaverc.h"

#include <vector>

namespace vd {

namespace {

struct Line {
  size_t begin = 0;  // offset of the line in the text
  size_t end = 0;    // offset of its line end ("\n" or "\r\n"); the text's size when none
  size_t next = 0;   // offset of the next line
  bool header = false;
  bool inGroup = false;   // a line of one of the group's sections (its header included)
  bool entry = false;     // an entry of the key asked for
  size_t valueBegin = 0;  // offset after "="
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The key of an entry line without its flags ("[$e]", "[$i]"); a language
// ("[de]") stays part of it.
std::string_view entryKey(std::string_view k) {
  size_t flags = k.find("[$");
  if (flags != std::string_view::npos && !k.empty() && k.back() == ']') k = k.substr(0, flags);
  return trim(k);
}

std::vector<Line> scan(std::string_view text, std::string_view group, std::string_view key) {
  std::vector<Line> lines;
  bool inGroup = false;
  for (size_t pos = 0; pos < text.size();) {
    Line l;
    l.begin = pos;
    size_t nl = text.find('\n', pos);
    l.next = nl == std::string_view::npos ? text.size() : nl + 1;
    l.end = nl == std::string_view::npos ? text.size() : nl;
    if (l.end > l.begin && text[l.end - 1] == '\r') l.end--;
    std::string_view body = trim(text.substr(l.begin, l.end - l.begin));
    if (!body.empty() && body.front() == '[') {
      l.header = true;
      inGroup = body.size() == group.size() + 2 && body.back() == ']' &&
                body.substr(1, group.size()) == group;
    } else if (inGroup && !body.empty() && body.front() != '#') {
      size_t eq = text.substr(l.begin, l.end - l.begin).find('=');
      if (eq != std::string_view::npos && entryKey(text.substr(l.begin, eq)) == key) {
        l.entry = true;
        l.valueBegin = l.begin + eq + 1;
      }
    }
    l.inGroup = inGroup;
    lines.push_back(l);
    pos = l.next;
  }
  return lines;
}

const Line* lastEntry(const std::vector<Line>& lines) {
  const Line* found = nullptr;
  for (const Line& l : lines)
    if (l.entry) found = &l;
  return found;
}

// The text without one line. A last line without a line end takes the line
// end before it along, so that the text still ends as it did.
std::string removeLine(std::string_view text, const Line& l) {
  size_t from = l.begin, to = l.next;
  if (l.next == l.end && from > 0) {
    from--;
    if (from > 0 && text[from - 1] == '\r') from--;
  }
  return std::string(text.substr(0, from)) + std::string(text.substr(to));
}

}  // namespace

std::optional<std::string> kdeEntry(std::string_view text, std::string_view group,
                                    std::string_view key) {
  std::vector<Line> lines = scan(text, group, key);
  const Line* l = lastEntry(lines);
  if (!l) return std::nullopt;
  return std::string(text.substr(l->valueBegin, l->end - l->valueBegin));
}

bool kdeHasGroup(std::string_view text, std::string_view group) {
  for (const Line& l : scan(text, group, std::string_view()))
    if (l.header && l.inGroup) return true;
  return false;
}

std::string kdeSetEntry(std::string_view text, std::string_view group, std::string_view key,
                        const std::optional<std::string>& value) {
  std::vector<Line> lines = scan(text, group, key);
  if (const Line* l = lastEntry(lines)) {
    if (!value) return removeLine(text, *l);
    return std::string(text.substr(0, l->valueBegin)) + *value + std::string(text.substr(l->end));
  }
  if (!value) return std::string(text);
  const std::string entry = std::string(key) + "=" + *value;
  // After the last line of the group's last section that is not blank.
  const Line* after = nullptr;
  for (const Line& l : lines) {
    if (l.header) {
      if (l.inGroup) after = &l;
      continue;
    }
    if (l.inGroup && !trim(text.substr(l.begin, l.end - l.begin)).empty()) after = &l;
  }
  if (after) {
    std::string_view eol = text.substr(after->end, after->next - after->end);
    std::string out(text.substr(0, after->next));
    if (eol.empty()) return out + "\n" + entry;  // the text keeps ending without one
    return out + entry + std::string(eol) + std::string(text.substr(after->next));
  }
  std::string out(text);
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out + "[" + std::string(group) + "]\n" + entry + "\n";
}

std::string kdeDropEmptyGroup(std::string_view text, std::string_view group, bool eol) {
  std::vector<Line> lines = scan(text, group, std::string_view());
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    const Line& l = lines[i];
    const bool empty = l.header && l.inGroup && (i + 1 == lines.size() || lines[i + 1].header);
    if (!empty) continue;
    size_t from = l.begin;
    // The line end a set put before a section it added at the very end.
    if (i + 1 == lines.size() && !eol && from > copied && text[from - 1] == '\n') from--;
    out += text.substr(copied, from - copied);
    copied = l.next;
  }
  out += text.substr(copied);
  return out;
}

}  // namespace vd
