#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"

namespace vd {

// Lower-case hexadecimal.
std::string hexEncode(const uint8_t* p, size_t n);
inline std::string hexEncode(const Bytes& b) { return hexEncode(b.data(), b.size()); }
// Digits in either case; none on an odd length or a non-digit.
std::optional<Bytes> hexDecode(std::string_view s);
// Exactly 64 hexadecimal digits.
bool isHex64(std::string_view s);

// Base64. The URL-safe alphabet uses '-' and '_'. Encoding with pad false
// writes no '='; decoding with pad false refuses any '='.
std::string base64Encode(const uint8_t* p, size_t n, bool urlSafe, bool pad);
inline std::string base64Encode(const Bytes& b, bool urlSafe, bool pad) {
  return base64Encode(b.data(), b.size(), urlSafe, pad);
}
std::optional<Bytes> base64Decode(std::string_view s, bool urlSafe, bool pad);

// Removes ASCII white space at both ends (blank, tab, CR, LF, VT, FF).
std::string_view trimSpace(std::string_view s);

// ASCII case folding; every other byte stays as it is.
inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string toLower(std::string_view s);
inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

}  // namespace vd
