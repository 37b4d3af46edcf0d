/*
 * Tests parseRequestHead on a table of accepted and refused heads, the upstream rewrite from
 * originFormHead, and the scheme field. It also tests HeadScanner fed the same bytes in pieces of
 * several sizes. Accepted cases check urlHost, host(), path, body kind and length; refused ones
 * check only the result.
 */
#include "core/proxy/http_head.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace vd {
namespace {

struct HeadCase {
  const char* name;
  std::string head;
  bool ok;
  // The expected urlHost, host() and path; refused cases leave them empty, and they go unchecked.
  std::string urlHost{}, host{}, path{};
  BodyKind body = BodyKind::kNone;
  uint64_t length = 0;
};

TEST(HttpHead, ParseTable) {
  // Each row is positional in HeadCase order: name, head, ok, urlHost, host, path, then body and
  // length when a body is expected.
  const HeadCase cases[] = {
      {"connect authority", "CONNECT example.com:443 HTTP/1.1\r\nHost: other:1\r\n\r\n", true,
       "example.com:443", "example.com:443", "/"},
      {"connect without port", "CONNECT example.com HTTP/1.1\r\n\r\n", true, "example.com",
       "example.com", "/"},
      {"connect ipv6", "CONNECT [::1]:8443 HTTP/1.1\r\n\r\n", true, "[::1]:8443", "[::1]:8443",
       "/"},
      {"connect path form takes Host", "CONNECT /x HTTP/1.1\r\nHost: h.example:444\r\n\r\n", true,
       "", "h.example:444", "/x"},
      {"absolute url wins over Host",
       "GET http://a.example:8080/p?q=1 HTTP/1.1\r\nHost: b.example\r\n\r\n", true,
       "a.example:8080", "a.example:8080", "/p?q=1"},
      {"absolute url, empty path", "GET http://a.example HTTP/1.0\r\n\r\n", true, "a.example",
       "a.example", "/"},
      {"absolute url, query only", "GET http://a.example?x HTTP/1.1\r\n\r\n", true, "a.example",
       "a.example", "/?x"},
      {"user info is no host", "GET http://u:p@a.example/ HTTP/1.1\r\n\r\n", true, "a.example",
       "a.example", "/"},
      {"origin form", "GET /velquin-drasso.pac?t=5 HTTP/1.1\r\nHost: x\r\n\r\n", true, "", "x",
       "/velquin-drasso.pac?t=5"},
      {"asterisk", "OPTIONS * HTTP/1.1\r\n\r\n", true, "", "", "*"},
      {"bare LF line ends", "GET http://a/ HTTP/1.1\nHost: a\n\n", true, "a", "a", "/"},
      {"content length", "POST http://a/ HTTP/1.1\r\nContent-Length: 12\r\n\r\n", true, "a", "a",
       "/", BodyKind::kLength, 12},
      {"equal content lengths",
       "POST http://a/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", true, "a", "a",
       "/", BodyKind::kLength, 3},
      {"chunked wins over length",
       "POST http://a/ HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: Chunked\r\n\r\n", true,
       "a", "a", "/", BodyKind::kChunked},
      {"zero length is no body", "POST http://a/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, "a",
       "a", "/"},
      {"value white space trimmed", "GET / HTTP/1.1\r\nHost: \t h \t\r\n\r\n", true, "", "h", "/"},

      {"no blank line", "GET / HTTP/1.1\r\nHost: a\r\n", false},
      {"blank first line", "\r\n", false},
      {"junk line", "GARBAGE\r\n\r\n", false},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", false},
      {"missing version", "GET /\r\n\r\n", false},
      {"http/2", "GET / HTTP/2.0\r\n\r\n", false},
      {"lower-case version", "GET / http/1.1\r\n\r\n", false},
      {"bad method", "G(T / HTTP/1.1\r\n\r\n", false},
      {"relative target", "GET foo/bar HTTP/1.1\r\n\r\n", false},
      {"control byte in target", std::string("GET /a\x01 HTTP/1.1\r\n\r\n"), false},
      {"header without colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", false},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", false},
      {"folded header", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", false},
      {"NUL in value", std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29), false},
      {"stray CR", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", false},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", false},
      {"conflicting lengths",
       "POST http://a/ HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", false},
      {"signed length", "POST http://a/ HTTP/1.1\r\nContent-Length: +3\r\n\r\n", false},
      {"huge length", "POST http://a/ HTTP/1.1\r\nContent-Length: 9999999999999999999\r\n\r\n",
       false},
      {"other coding", "POST http://a/ HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       false},
      {"chunked twice",
       "POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       false},
      {"bytes behind the blank line", "GET / HTTP/1.1\r\n\r\nX", false},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHead h;
    // ASSERT ends the test at the first case whose result differs, so that case's fields are never
    // compared.
    ASSERT_EQ(parseRequestHead(c.head, h), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(h.urlHost, c.urlHost);
    EXPECT_EQ(h.host(), c.host);
    EXPECT_EQ(h.path, c.path);
    // Cases that give no body kind expect kNone and a length of 0, as with "Content-Length: 0".
    EXPECT_EQ(h.body, c.body);
    EXPECT_EQ(h.contentLength, c.length);
  }
}

TEST(HttpHead, OriginFormRewrite) {
  RequestHead h;
  // Exercises every rewrite rule at once: a URL host that overrides Host, Proxy-* names in both
  // letter cases, Connection, and Content-Length beside chunked.
  ASSERT_TRUE(
      parseRequestHead("POST http://a.example:81/up?x=1 HTTP/1.0\r\n"
                       "Host: wrong.example\r\n"
                       "User-Agent: t\r\n"
                       "Proxy-Connection: keep-alive\r\n"
                       "proxy-authorization: Basic eDp5\r\n"
                       "Connection: keep-alive\r\n"
                       "Content-Length: 9\r\n"
                       "Transfer-Encoding: chunked\r\n"
                       "X-Last: z\r\n\r\n",
                       h));
  // Only User-Agent, Transfer-Encoding and X-Last stay, in their order; HTTP/1.0 becomes HTTP/1.1
  // and the URL's authority becomes Host.
  EXPECT_EQ(originFormHead(h),
            "POST /up?x=1 HTTP/1.1\r\n"
            "Host: a.example:81\r\n"
            "User-Agent: t\r\n"
            "Transfer-Encoding: chunked\r\n"
            "X-Last: z\r\n"
            "Connection: close\r\n\r\n");

  // Reusing h works because parseRequestHead resets it first; without chunked, Content-Length is
  // kept.
  ASSERT_TRUE(parseRequestHead("GET http://b/ HTTP/1.1\r\nContent-Length: 2\r\n\r\n", h));
  EXPECT_EQ(originFormHead(h),
            "GET / HTTP/1.1\r\nHost: b\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
}

TEST(HttpHead, SchemeOfTheTarget) {
  const std::pair<const char*, const char*> cases[] = {
      {"GET http://a/ HTTP/1.1\r\n\r\n", "http"},
      {"GET HTTPS://a/account HTTP/1.1\r\n\r\n", "HTTPS"},
      {"GET ftp://a/f HTTP/1.1\r\n\r\n", "ftp"},
      {"GET mailto:x HTTP/1.1\r\n\r\n", "mailto"},
      {"GET /p HTTP/1.1\r\n\r\n", ""},
      {"CONNECT a:443 HTTP/1.1\r\n\r\n", ""},
  };
  // Schemes are kept as sent, letter case included; origin and CONNECT forms leave scheme empty.
  for (const auto& [head, scheme] : cases) {
    SCOPED_TRACE(head);
    RequestHead h;
    ASSERT_TRUE(parseRequestHead(head, h));
    EXPECT_EQ(h.scheme, scheme);
  }
}

// Where a scanner fed in pieces of `step` bytes finds the head's end: its
// length, -1 when the cap was passed first, -2 when the bytes ran out.
long headEndOf(const std::string& bytes, size_t step, size_t cap) {
  // -3 means done while size() disagrees with the bytes consumed; -4 means fewer bytes were taken
  // than given while neither done nor too long.
  HeadScanner sc(cap);
  for (size_t i = 0; i < bytes.size(); i += step) {
    // substr clamps, so the last piece may be shorter than step.
    std::string_view piece = std::string_view(bytes).substr(i, step);
    size_t k = sc.feed(piece);
    if (sc.tooLong()) return -1;
    // i + k counts the bytes fed before this piece plus those taken from it; once the head is
    // done, this must equal size().
    if (sc.done()) return i + k == sc.size() ? static_cast<long>(sc.size()) : -3;
    if (k != piece.size()) return -4;
  }
  return -2;
}

// Each case must give the same end for every step, so where the pieces are cut cannot change the
// result.
TEST(HttpHead, HeadScannerFindsTheEndHoweverTheBytesCome) {
  struct Case {
    const char* name;
    std::string bytes;
    long end;
    // cap defaults to kMaxRequestHead; only the last three cases set it.
    size_t cap = kMaxRequestHead;
  };
  // 16 bytes of request line, 10900 lines of 6 bytes and the final CRLF make 65418 bytes, just
  // under the 65536 default cap.
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 10900; i++) many += "X: 1\r\n";
  many += "\r\n";
  // Ends count bytes: "GET / HTTP/1.1\r\n" is 16, so "Host: x\r\n" and the blank line give 27, and
  // "\r\r\n" gives 19.
  const Case cases[] = {
      {"CRLF head, body behind", "GET / HTTP/1.1\r\nHost: x\r\n\r\nREST", 27},
      {"bare LF", "GET / HTTP/1.1\nHost: x\n\nREST", 24},
      {"a line of CRs ends it too", "GET / HTTP/1.1\r\n\r\r\nX", 19},
      {"blank line at once", "\r\nGET", 2},
      {"not ended", "GET / HTTP/1.1\r\nHost: x\r\n", -2},
      {"ten thousand lines", many, static_cast<long>(many.size())},
      {"end exactly at the cap", "GET / HTTP/1.1\r\n\r\n", 18, 18},
      {"one byte over the cap", "GET / HTTP/1.1\r\n\r\n", -1, 17},
      {"no end within the cap", "GET / HTTP/1.1\r\nX: " + std::string(200, 'a') + "\r\n\r\n", -1,
       100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 1 << 20 exceeds every input, so the whole input goes in as one piece.
    for (size_t step : {size_t(1), size_t(2), size_t(7), size_t(1) << 20}) {
      SCOPED_TRACE(step);
      // -2 for "not ended": every byte was taken and neither flag was set.
      EXPECT_EQ(headEndOf(c.bytes, step, c.cap), c.end);
    }
  }
}

}  // namespace
}  // namespace vd
