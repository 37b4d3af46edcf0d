/*
 * Parses an HTTP/1.x request head into a RequestHead, rebuilds the head sent upstream, and finds
 * where a head ends in bytes that arrive in pieces. parseRequestHead first splits the lines and
 * requires the blank line to end the input exactly. It then reads the request line and the form of
 * its target, and then each header, checking Host, Content-Length and Transfer-Encoding as it
 * goes. HeadScanner keeps only counts and no buffer.
 */
#include "core/proxy/http_head.h"

#include "core/base/encoding.h"

#include <cstring>

namespace vd {

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // c | 0x20 maps 'A'..'Z' onto 'a'..'z', so one range test covers both cases.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also matches the string's terminating NUL, so c == 0 must be excluded.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Request targets never hold blanks or control bytes; others stay as sent.
bool validTargetBytes(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  // An empty target is refused.
  return !s.empty();
}

bool validValueBytes(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool validVersion(std::string_view v) {
  // Exactly "HTTP/1." plus one digit: "HTTP/1.10" and "HTTP/2.0" both fail.
  return v.size() == 8 && v.substr(0, 7) == "HTTP/1." && v[7] >= '0' && v[7] <= '9';
}

// Splits an absolute URL (scheme ":" ["//" authority] rest) into its scheme,
// the authority without user info and the origin form of the rest.
bool splitAbsolute(std::string_view t, std::string& scheme, std::string& host, std::string& path) {
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  unsigned char c0 = static_cast<unsigned char>(t[0]);
  if ((c0 | 0x20) < 'a' || (c0 | 0x20) > 'z') return false;
  for (size_t i = 1; i < colon; i++) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    bool ok = ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  scheme.assign(t.substr(0, colon));
  std::string_view rest = t.substr(colon + 1);
  if (rest.substr(0, 2) != "//") {
    // An opaque URL ("mailto:x") names no host.
    host.clear();
    path = "/";
    return true;
  }
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth.remove_prefix(at + 1);
  host.assign(auth);
  // A tail that begins with '?' or '#' gets a leading '/': "?x" becomes "/?x".
  if (tail.empty() || tail[0] != '/') {
    path = "/";
    path.append(tail);
  } else {
    path.assign(tail);
  }
  return true;
}

bool parseDecimal(std::string_view s, uint64_t& out) {
  // At most 18 digits keeps v below 10^18, so the loop cannot overflow uint64_t; longer values are
  // refused.
  if (s.empty() || s.size() > 18) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

}  // namespace

bool parseRequestHead(std::string_view head, RequestHead& out) {
  // Reset so that no field of an earlier parse survives, even when this one fails.
  out = RequestHead();
  std::vector<std::string_view> lines;
  size_t pos = 0;
  bool ended = false;
  while (!ended && pos < head.size()) {
    size_t nl = head.find('\n', pos);
    if (nl == std::string_view::npos) return false;  // no blank line at the end
    std::string_view line = head.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A CR anywhere but just before the LF is refused.
    if (line.find('\r') != std::string_view::npos) return false;
    pos = nl + 1;
    if (line.empty()) {
      ended = true;
      break;
    }
    lines.push_back(line);
  }
  // pos short of the end means that bytes follow the blank line.
  if (!ended || pos != head.size() || lines.empty()) return false;

  // Request line: method SP target SP version.
  std::string_view rl = lines[0];
  size_t sp1 = rl.find(' ');
  if (sp1 == std::string_view::npos) return false;
  size_t sp2 = rl.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  std::string_view method = rl.substr(0, sp1);
  // Exactly one space on each side: with two spaces the target is empty and validTargetBytes
  // refuses it, and any extra spaces after the target land in version and fail there.
  std::string_view target = rl.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = rl.substr(sp2 + 1);
  if (!isToken(method) || !validTargetBytes(target) || !validVersion(version)) return false;
  out.method.assign(method);
  out.target.assign(target);
  out.version.assign(version);

  // target[0] exists because validTargetBytes refused an empty target.
  if (method == "CONNECT" && target[0] != '/') {
    // Authority form: the target is the host.
    std::string scheme, host, path;
    if (!splitAbsolute(std::string("http://").append(target), scheme, host, path)) return false;
    out.urlHost = host;
    out.path = "/";
  } else if (target[0] == '/') {
    out.path.assign(target);
  } else if (target == "*") {
    out.path = "*";
  } else if (!splitAbsolute(target, out.scheme, out.urlHost, out.path)) {
    return false;
  }

  bool haveLength = false, chunked = false, haveHost = false;
  for (size_t i = 1; i < lines.size(); i++) {
    std::string_view line = lines[i];
    if (line[0] == ' ' || line[0] == '\t') return false;  // folded lines are refused
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trimOws(line.substr(colon + 1));
    if (!isToken(name) || !validValueBytes(value)) return false;
    if (equalFold(name, "Host")) {
      if (haveHost) return false;
      haveHost = true;
      out.hostHeader.assign(value);
    } else if (equalFold(name, "Content-Length")) {
      uint64_t n;
      if (!parseDecimal(value, n)) return false;
      // Repeated values must agree: 3 and 3 pass, 3 and 4 fail.
      if (haveLength && n != out.contentLength) return false;
      haveLength = true;
      out.contentLength = n;
    } else if (equalFold(name, "Transfer-Encoding")) {
      // A second Transfer-Encoding line fails, as does any value other than chunked, such as
      // "gzip, chunked".
      if (chunked || !equalFold(value, "chunked")) return false;
      chunked = true;
    }
    // Every accepted header is kept, Host, Content-Length and Transfer-Encoding included.
    out.headers.push_back({std::string(name), std::string(value)});
  }
  if (chunked) {
    out.body = BodyKind::kChunked;
    // Chunked framing overrides any Content-Length, which is zeroed.
    out.contentLength = 0;
  } else if (haveLength && out.contentLength > 0) {
    out.body = BodyKind::kLength;
  }
  return true;
}

std::string originFormHead(const RequestHead& h) {
  std::string s;
  s.reserve(256);
  s.append(h.method).append(" ").append(h.path).append(" HTTP/1.1\r\n");
  s.append("Host: ").append(h.host()).append("\r\n");
  for (const HttpHeader& hd : h.headers) {
    if (equalFold(hd.name, "Host") || equalFold(hd.name, "Connection") ||
        startsWithFold(hd.name, "Proxy-"))
      continue;
    // A chunked body's Content-Length is dropped so that upstream sees only one framing.
    if (h.body == BodyKind::kChunked && equalFold(hd.name, "Content-Length")) continue;
    s.append(hd.name).append(": ").append(hd.value).append("\r\n");
  }
  s.append("Connection: close\r\n\r\n");
  return s;
}

size_t HeadScanner::feed(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n && !done_ && !tooLong_) {
    // The cap is checked before each byte: with cap 18 an 18-byte head completes, while with cap
    // 17 its last byte is refused.
    if (size_ >= cap_) {
      tooLong_ = true;
      break;
    }
    uint8_t c = p[i++];
    size_++;
    if (c == '\n') {
      // CRs are not counted, so an LF after nothing but CRs ("\r\r\n") also ends the head.
      if (lineLen_ == 0) done_ = true;
      lineLen_ = 0;
    } else if (c != '\r') {
      lineLen_++;
    }
  }
  return i;
}

}  // namespace vd
