/*
 * Feeds a table of byte sequences through a socket pair into readSocksRequest and checks the
 * outcome, the target and whether the two-byte method choice was sent. Each case writes all its
 * bytes and half-closes before parsing through a 64-byte buffered reader.
 */
#include "core/proxy/socks.h"

#include <gtest/gtest.h>

#include <string>

#include "core/net/socket.h"

namespace vd {
namespace {

struct SocksCase {
  const char* name;
  std::string in;  // everything the client sends, then it half-closes
  SocksOutcome outcome;
  std::string target;
  bool answered;  // got the 05 00 method choice
};

// Builds a byte string from small integers, so NUL and bytes above 0x7f can stand in the table as
// plain numbers.
std::string B(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

TEST(Socks, RequestTable) {
  const std::string hello = B({5, 1, 0});
  // The rows show the parser's rules: the greeting's version and methods are ignored, an
  // IPv4-mapped address comes out dotted, a name holding a colon is bracketed by joinHostPort, a
  // request cut before its address type counts as unsupported while one cut later just closes, and
  // only rows cut inside the greeting get no reply.
  const SocksCase cases[] = {
      {"ipv4", hello + B({5, 1, 0, 1, 10, 0, 0, 7, 0x01, 0xbb}), SocksOutcome::kConnect,
       "10.0.0.7:443", true},
      {"ipv6",
       hello + B({5, 1, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
       SocksOutcome::kConnect, "[2001:db8::1]:80", true},
      {"ipv4-mapped ipv6 is dotted",
       hello + B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1, 0, 22}),
       SocksOutcome::kConnect, "192.0.2.1:22", true},
      {"domain", hello + B({5, 1, 0, 3, 11}) + "example.com" + B({0x1f, 0x90}),
       SocksOutcome::kConnect, "example.com:8080", true},
      {"domain holding a colon", hello + B({5, 1, 0, 3, 3}) + "::1" + B({0, 80}),
       SocksOutcome::kConnect, "[::1]:80", true},
      {"only user/password offered, any version",
       B({4, 1, 2}) + B({9, 1, 0, 1, 127, 0, 0, 1, 0, 80}), SocksOutcome::kConnect, "127.0.0.1:80",
       true},
      {"no methods at all", B({5, 0}) + B({5, 1, 0, 1, 1, 2, 3, 4, 0, 1}), SocksOutcome::kConnect,
       "1.2.3.4:1", true},
      {"bind", hello + B({5, 2, 0, 1, 1, 2, 3, 4, 0, 1}), SocksOutcome::kUnsupported, "", true},
      {"udp associate", hello + B({5, 3, 0, 1, 1, 2, 3, 4, 0, 1}), SocksOutcome::kUnsupported, "",
       true},
      {"request cut short", hello + B({5, 1}), SocksOutcome::kUnsupported, "", true},
      {"address type 2", hello + B({5, 1, 0, 2, 1, 2, 3, 4, 0, 1}), SocksOutcome::kClose, "", true},
      {"address type 5", hello + B({5, 1, 0, 5, 1, 2, 3, 4, 0, 1}), SocksOutcome::kClose, "", true},
      {"address cut short", hello + B({5, 1, 0, 1, 1, 2}), SocksOutcome::kClose, "", true},
      {"port missing", hello + B({5, 1, 0, 3, 1, 'a'}), SocksOutcome::kClose, "", true},
      {"NUL in name", hello + B({5, 1, 0, 3, 3, 'a', 0, 'b', 0, 80}), SocksOutcome::kBadHost, "",
       true},
      {"newline in name", hello + B({5, 1, 0, 3, 2, 'a', '\n', 0, 80}), SocksOutcome::kBadHost, "",
       true},
      {"greeting cut short", B({5}), SocksOutcome::kClose, "", false},
      {"methods cut short", B({5, 3, 0}), SocksOutcome::kClose, "", false},
  };
  for (const SocksCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = socketPair();
    ASSERT_TRUE(a && b);
    b->Write(c.in);
    // The half-close lets a row that is cut short end in a failed read instead of waiting for
    // bytes that never come.
    EXPECT_FALSE(b->CloseWrite());
    BufReader r(*a, 64);
    std::string replied;
    SocksRequest req = readSocksRequest(r, [&](const uint8_t* p, size_t n) {
      replied.append(reinterpret_cast<const char*>(p), n);
    });
    EXPECT_EQ(req.outcome, c.outcome);
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(replied, c.answered ? B({5, 0}) : "");
  }
}

}  // namespace
}  // namespace vd
