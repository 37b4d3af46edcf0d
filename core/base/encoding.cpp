/*
 * Hex and Base64 conversion plus small ASCII text helpers. The decoders share lookup helpers that
 * map a character to its digit value or -1, and they return nullopt on any bad character rather
 * than a partial result.
 */
#include "core/base/encoding.h"

namespace vd {

std::string hexEncode(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; i++) {
    // High nibble first: byte 0x3c gives '3' then 'c'.
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

namespace {
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int b64Val(char c, bool urlSafe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (urlSafe) {
    if (c == '-') return 62;
    if (c == '_') return 63;
  } else {
    if (c == '+') return 62;
    if (c == '/') return 63;
  }
  return -1;
}
}  // namespace

std::optional<Bytes> hexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    int hi = hexVal(s[2 * i]), lo = hexVal(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (hexVal(c) < 0) return false;
  return true;
}

std::string base64Encode(const uint8_t* p, size_t n, bool urlSafe, bool pad) {
  const char* alpha = urlSafe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                              : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes becomes four characters: 4 bytes give (4+2)/3*4 = 8.
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    out += alpha[v >> 6 & 63];
    out += alpha[v & 63];
  }
  size_t rest = n - i;
  // One leftover byte carries 8 bits, which fill one full character and two bits of a second, so
  // two characters are written; two leftover bytes (16 bits) need three.
  if (rest == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    out += alpha[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<Bytes> base64Decode(std::string_view in, bool urlSafe, bool pad) {
  // Line breaks inside the text are skipped, as mail and chat programs add them.
  std::string s;
  s.reserve(in.size());
  for (char c : in)
    if (c != '\r' && c != '\n') s += c;
  if (pad) {
    if (s.size() % 4 != 0) return std::nullopt;
    size_t eq = 0;
    while (eq < 2 && eq < s.size() && s[s.size() - 1 - eq] == '=') eq++;
    s.resize(s.size() - eq);
  }
  // One leftover character holds only 6 bits, less than a byte, so no valid input ends that way;
  // two or three leftover characters give one or two bytes.
  if (s.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = b64Val(c, urlSafe);
    if (v < 0) return std::nullopt;
    // The mask keeps the accumulator to 24 bits, and only its lowest unemitted bits matter.
    // Example: after 'T' and 'W' there are 12 bits, byte 0x4d goes out and 4 bits remain; 'E'
    // makes 10, 0x61 goes out and the last 2 bits are dropped.
    acc = (acc << 6 | uint32_t(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits & 0xff));
    }
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

}  // namespace vd
