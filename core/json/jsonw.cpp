/*
 * Builds JValue trees and writes them as JSON text. set, push and find fill and read maps, records
 * and arrays. encode walks a tree recursively, sorting map members and keeping record order, and
 * jsonQuote writes every string and key. One non-finite number anywhere makes the whole encode
 * return nothing. fromJson turns a parsed document back into a tree of maps.
 */
#include "core/json/jsonw.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vd {

// A map replaces a member with the same key after a linear search; any other type appends, so a
// record can hold a key twice. Example: on a map, set("a",1) then set("a",2) leaves one member "a"
// with 2.
JValue& JValue::set(std::string key, JValue v) {
  if (type_ == Type::kMap) {
    for (auto& m : members_) {
      if (m.first == key) {
        m.second = std::move(v);
        return *this;
      }
    }
  }
  members_.emplace_back(std::move(key), std::move(v));
  return *this;
}

JValue& JValue::push(JValue v) {
  items_.push_back(std::move(v));
  return *this;
}

// A linear search; with duplicate keys the first one is returned.
const JValue* JValue::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.first == key) return &m.second;
  return nullptr;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i, uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    n = 2;
    cp = c & 0x1f;
    min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3;
    cp = c & 0x0f;
    min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (cc & 0x3f);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF. Example: the bytes C0 80 decode
  // to 0, which is below the minimum 0x80, so 0 is returned.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

bool appendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[64];
  double a = std::fabs(d);
  // Plain decimal form except below 1e-6 or from 1e21 up, and always for zero. to_chars without a
  // precision gives the shortest form that reads back, so 3.0 is written "3" and 0.25 is written
  // "0.25".
  bool expForm = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           expForm ? std::chars_format::scientific : std::chars_format::fixed);
  std::string t(buf, res.ptr);
  if (expForm) {
    // "1e-07" reads better as "1e-7".
    size_t n = t.size();
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') t.erase(n - 2, 1);
  }
  out += t;
  return true;
}

bool encode(std::string& out, const JValue& v, int indent, int level);

void newline(std::string& out, int indent, int level) {
  // An indent of 0 is the compact form: no newline and no blanks.
  if (indent <= 0) return;
  out += '\n';
  out.append(static_cast<size_t>(indent * level), ' ');
}

bool encodeMembers(std::string& out, const std::vector<JValue::Member>& ms, bool sorted, int indent,
                   int level) {
  // Sorting pointers leaves the members themselves in place, and the stable sort keeps duplicate
  // keys in the order they were added.
  std::vector<const JValue::Member*> order;
  order.reserve(ms.size());
  for (const auto& m : ms) order.push_back(&m);
  if (sorted) {
    std::stable_sort(
        order.begin(), order.end(),
        [](const JValue::Member* a, const JValue::Member* b) { return a->first < b->first; });
  }
  out += '{';
  // An empty object is written "{}" without a line break, even when indenting.
  if (order.empty()) {
    out += '}';
    return true;
  }
  bool first = true;
  for (const auto* m : order) {
    if (!first) out += ',';
    first = false;
    newline(out, indent, level + 1);
    jsonQuote(out, m->first);
    out += indent > 0 ? ": " : ":";
    if (!encode(out, m->second, indent, level + 1)) return false;
  }
  newline(out, indent, level);
  out += '}';
  return true;
}

bool encode(std::string& out, const JValue& v, int indent, int level) {
  switch (v.type()) {
    case JValue::Type::kNull: out += "null"; return true;
    case JValue::Type::kBool: out += v.boolean() ? "true" : "false"; return true;
    case JValue::Type::kInt: out += std::to_string(v.integer()); return true;
    case JValue::Type::kUint: out += std::to_string(v.uinteger()); return true;
    case JValue::Type::kDouble: return appendNumber(out, v.number());
    case JValue::Type::kString: jsonQuote(out, v.str()); return true;
    case JValue::Type::kArray: {
      out += '[';
      if (v.elements().empty()) {
        out += ']';
        return true;
      }
      bool first = true;
      for (const auto& e : v.elements()) {
        if (!first) out += ',';
        first = false;
        newline(out, indent, level + 1);
        if (!encode(out, e, indent, level + 1)) return false;
      }
      newline(out, indent, level);
      out += ']';
      return true;
    }
    case JValue::Type::kMap: return encodeMembers(out, v.members(), true, indent, level);
    case JValue::Type::kRecord: return encodeMembers(out, v.members(), false, indent, level);
  }
  return false;
}

}  // namespace

void jsonQuote(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    uint32_t cp = 0;
    size_t n = utf8Len(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      i++;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

std::optional<std::string> jsonEncode(const JValue& v) {
  std::string out;
  if (!encode(out, v, 0, 0)) return std::nullopt;
  return out;
}

std::optional<std::string> jsonEncodeIndent(const JValue& v) {
  std::string out;
  // An indent of 2 puts each element and member on its own line.
  if (!encode(out, v, 2, 0)) return std::nullopt;
  return out;
}

JValue fromJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean: return JValue(j.get<bool>());
    case Json::value_t::number_integer: return JValue(j.get<int64_t>());
    case Json::value_t::number_unsigned: return JValue(j.get<uint64_t>());
    case Json::value_t::number_float: return JValue(j.get<double>());
    case Json::value_t::string: return JValue(j.get<std::string>());
    case Json::value_t::array: {
      JValue a = JValue::array();
      for (const auto& e : j) a.push(fromJson(e));
      return a;
    }
    case Json::value_t::object: {
      JValue m = JValue::map();
      for (auto it = j.begin(); it != j.end(); ++it) m.set(it.key(), fromJson(it.value()));
      return m;
    }
    // Null and a discarded parse both become a null value.
    default: return JValue();
  }
}

}  // namespace vd
