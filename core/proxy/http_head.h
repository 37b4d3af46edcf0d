#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/pipe/body.h"

namespace vd {

// HTTP/1.x request heads as the local proxy needs them: the request line and
// headers, how the body is framed, and the head to send upstream. Responses
// are never parsed.

// A longer head is treated like one that cannot be parsed.
inline constexpr size_t kMaxRequestHead = 64 * 1024;

struct HttpHeader {
  std::string name;
  std::string value;
};

struct RequestHead {
  std::string method;
  std::string target;   // the request target as sent
  std::string version;  // "HTTP/1.0", "HTTP/1.1", ...
  // The scheme of an absolute-form target as sent ("http", "HTTPS", ...);
  // empty for every other form.
  std::string scheme;
  // The authority of an absolute-form or CONNECT target, port included and
  // user info left out; empty when the target has none (origin form, "*").
  std::string urlHost;
  // Path and query of the target, "/" when empty: the origin form.
  std::string path;
  std::vector<HttpHeader> headers;  // in the order sent
  std::string hostHeader;           // the Host header; empty when missing
  BodyKind body = BodyKind::kNone;
  uint64_t contentLength = 0;  // for kLength

  // The request's host: the URL's authority, else the Host header.
  const std::string& host() const { return urlHost.empty() ? hostHeader : urlHost; }
};

// Parses a whole head: request line, headers and the blank line that ends
// them (CRLF or bare LF line ends). False when it is malformed: a bad method,
// target or version, a malformed header line, several Host headers,
// conflicting Content-Length values, or a transfer coding other than chunked.
bool parseRequestHead(std::string_view head, RequestHead& out);

// The head sent upstream for a forwarded request: the request line in origin
// form with HTTP/1.1, Host from the request, the other headers in their order
// without Proxy-* and Connection ones (and without Content-Length when the
// body is chunked), then "Connection: close".
std::string originFormHead(const RequestHead& h);

// Finds the end of a request head (its blank line, CRLF or bare LF) in bytes
// that arrive in pieces. Each byte is looked at once, however the head is
// cut up.
class HeadScanner {
 public:
  explicit HeadScanner(size_t cap = kMaxRequestHead) : cap_(cap) {}
  // Takes the next bytes. Returns how many of them belong to the head: fewer
  // than n once its blank line was reached, or cap bytes passed without it.
  size_t feed(const uint8_t* p, size_t n);
  size_t feed(std::string_view s) {
    return feed(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  // The head ends after size() bytes.
  bool done() const { return done_; }
  // cap bytes came without the head's end.
  bool tooLong() const { return tooLong_; }
  // Bytes taken so far: all of the head once done.
  size_t size() const { return size_; }

 private:
  const size_t cap_;
  size_t size_ = 0;
  // Bytes of the current line other than CR: a line without any ends the
  // head (the parser refuses a stray CR in it).
  size_t lineLen_ = 0;
  bool done_ = false;
  bool tooLong_ = false;
};

}  // namespace vd
