#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/json_get.h"

namespace vd {

// A JSON value as the core writes it. Objects come in two kinds: a map, whose
// members are written sorted by name (byte order), and a record, whose
// members are written in the order they were added (a struct's field order).
class JValue {
 public:
  enum class Type { kNull, kBool, kInt, kUint, kDouble, kString, kArray, kMap, kRecord };
  using Member = std::pair<std::string, JValue>;

  JValue() = default;
  JValue(std::nullptr_t) {}
  JValue(bool b) : type_(Type::kBool), b_(b) {}
  template <class T,
            std::enable_if_t<
                std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  JValue(T v) : type_(Type::kInt), i_(static_cast<int64_t>(v)) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_unsigned_v<T>,
                                      int> = 0>
  JValue(T v) : type_(Type::kUint), u_(static_cast<uint64_t>(v)) {}
  JValue(double d) : type_(Type::kDouble), d_(d) {}
  JValue(float d) : type_(Type::kDouble), d_(d) {}
  JValue(const char* s) : type_(Type::kString), s_(s) {}
  JValue(std::string s) : type_(Type::kString), s_(std::move(s)) {}
  JValue(std::string_view s) : type_(Type::kString), s_(s) {}

  static JValue array() { return JValue(Type::kArray); }
  static JValue map() { return JValue(Type::kMap); }
  static JValue record() { return JValue(Type::kRecord); }

  Type type() const { return type_; }
  bool isNull() const { return type_ == Type::kNull; }

  // Map: sets or replaces the member. Record: appends it.
  JValue& set(std::string key, JValue v);
  // Array: appends an element.
  JValue& push(JValue v);
  // Map or record member, or null when missing.
  const JValue* find(std::string_view key) const;

  bool boolean() const { return b_; }
  int64_t integer() const { return i_; }
  uint64_t uinteger() const { return u_; }
  double number() const { return d_; }
  const std::string& str() const { return s_; }
  const std::vector<JValue>& elements() const { return items_; }
  const std::vector<Member>& members() const { return members_; }

 private:
  explicit JValue(Type t) : type_(t) {}

  Type type_ = Type::kNull;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<JValue> items_;
  std::vector<Member> members_;
};

// Compact JSON: no blanks, maps sorted, records in order, whole numbers
// without a decimal point, other numbers in the shortest form that reads back,
// "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 as U+FFFD. None when
// a number is not finite.
std::optional<std::string> jsonEncode(const JValue& v);
// The same, indented with two blanks per level, one member per line.
std::optional<std::string> jsonEncodeIndent(const JValue& v);

// Appends s as a JSON string literal with the escapes above.
void jsonQuote(std::string& out, std::string_view s);

// A parsed value in our writer's form; objects become maps.
JValue fromJson(const Json& j);

}  // namespace vd
