#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vd {

using Json = nlohmann::json;

// Typed reads of an object member. A member that is missing, null or of
// another type reads as absent.
inline const Json* jField(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it == o.end()) return nullptr;
  return &*it;
}

inline std::string jStr(const Json& o, const char* key) {
  const Json* v = jField(o, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

inline std::optional<std::string> jStrOpt(const Json& o, const char* key) {
  const Json* v = jField(o, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

inline bool jBool(const Json& o, const char* key) {
  const Json* v = jField(o, key);
  return v && v->is_boolean() && v->get<bool>();
}

inline std::optional<bool> jBoolOpt(const Json& o, const char* key) {
  const Json* v = jField(o, key);
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

// A whole number that fits a signed 64-bit integer.
inline std::optional<int64_t> jInt(const Json& o, const char* key) {
  const Json* v = jField(o, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

inline std::optional<double> jNum(const Json& o, const char* key) {
  const Json* v = jField(o, key);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

inline const Json* jObj(const Json& o, const char* key) {
  const Json* v = jField(o, key);
  return v && v->is_object() ? v : nullptr;
}

inline const Json* jArr(const Json& o, const char* key) {
  const Json* v = jField(o, key);
  return v && v->is_array() ? v : nullptr;
}

// Parses without exceptions; a discarded value on any error.
inline Json jParse(const std::string& text) { return Json::parse(text, nullptr, false); }

}  // namespace vd
