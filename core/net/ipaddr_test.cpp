#include "core/net/ipaddr.h"

#include <gtest/gtest.h>

namespace vd {
namespace {

TEST(SplitHostPortTest, Table) {
  struct Case {
    std::string_view in;
    bool ok;
    const char* host;
    const char* port;
  };
  // An empty host or port is the caller's to judge (":443" listens on every
  // address); what is malformed fails with both parts empty.
  const Case cases[] = {
      {"example.com:443", true, "example.com", "443"},
      {"10.0.0.1:80", true, "10.0.0.1", "80"},
      {"[::1]:80", true, "::1", "80"},
      {"[::ffff:10.0.0.1]:8080", true, "::ffff:10.0.0.1", "8080"},
      {"[fe80::1%eth0]:22", true, "fe80::1%eth0", "22"},
      {"[10.0.0.1]:80", true, "10.0.0.1", "80"},
      {"h:", true, "h", ""},
      {":80", true, "", "80"},
      {":", true, "", ""},
      {"[]:80", true, "", "80"},
      {"[::1]:", true, "::1", ""},
      {"", false, "", ""},
      {"h", false, "", ""},
      {"::1", false, "", ""},
      {"1::1:80", false, "", ""},
      {"h:80:1", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1", false, "", ""},
      {"[::1:80", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"[::1]:80]", false, "", ""},
      {"[::1]::80", false, "", ""},
      {"[[::1]]:80", false, "", ""},
      {"[a]b]:80", false, "", ""},
      {"h]:80", false, "", ""},
      {"h[:80", false, "", ""},
      {"]:80", false, "", ""},
      {"h:8[0", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string host = "stale", port = "stale";
    EXPECT_EQ(splitHostPort(c.in, host, port), c.ok) << c.in;
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

TEST(JoinHostPortTest, SplitsBackToTheSameHostOrNotAtAll) {
  struct Case {
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      {"example.com", "example.com:80"},
      {"10.0.0.1", "10.0.0.1:80"},
      {"::1", "[::1]:80"},
      {"", ":80"},
      // A bracket in a host (a SOCKS name, say) must not make another host
      // of it: "[10.0.0.1]" is not 10.0.0.1.
      {"[10.0.0.1]", "[[10.0.0.1]]:80"},
      {"a]", "[a]]:80"},
  };
  for (const Case& c : cases) {
    std::string joined = joinHostPort(c.host, "80");
    EXPECT_EQ(joined, c.want) << c.host;
    std::string host, port;
    if (splitHostPort(joined, host, port)) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, "80");
    }
  }
}

}  // namespace
}  // namespace vd
