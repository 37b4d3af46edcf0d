#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vd {

// An IPv4 or IPv6 address.
struct IpAddr {
  int family = 0;  // 4 or 6; 0 for none
  std::array<uint8_t, 16> b{};

  static IpAddr v4(uint8_t a, uint8_t b1, uint8_t c, uint8_t d) {
    IpAddr ip;
    ip.family = 4;
    ip.b[0] = a;
    ip.b[1] = b1;
    ip.b[2] = c;
    ip.b[3] = d;
    return ip;
  }
  static IpAddr v4(const std::array<uint8_t, 4>& a) { return v4(a[0], a[1], a[2], a[3]); }

  bool valid() const { return family == 4 || family == 6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool isV4Mapped() const;
  // The IPv4 form of a v4 or v4-mapped address.
  std::optional<std::array<uint8_t, 4>> to4() const;
  bool isLoopback() const;
  bool isPrivate() const;  // RFC 1918, RFC 4193
  bool isLinkLocalUnicast() const;
  bool isUnspecified() const;
  // Dotted IPv4, or the standard compressed IPv6 text (a v4-mapped address in
  // its ::ffff:a.b.c.d form).
  std::string str() const;

  bool operator==(const IpAddr& o) const { return family == o.family && b == o.b; }
};

// Parses dotted IPv4 or IPv6 text (no brackets, no zone). None when it is not
// an address.
std::optional<IpAddr> parseIp(std::string_view s);

// Splits "host:port", "[v6]:port". False, with both parts empty, when there
// is no port or the text is malformed, as too many colons or a stray
// bracket. An empty host or port (":443", "h:") is the caller's to judge.
bool splitHostPort(std::string_view hostport, std::string& host, std::string& port);
// Joins with brackets around a host that holds a colon or a bracket: the
// result splits back to the same host, or, for a host with a bracket, fails
// to split.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace vd
