/*
 * Parses and prints addresses through the system inet_pton and inet_ntop.
 */
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "core/net/ipaddr.h"

namespace vd {

std::optional<IpAddr> parseIp(std::string_view s) {
  if (s.empty() || s.size() > 64) return std::nullopt;
  std::string z(s);
  // inet_pton reads a C string, so an embedded NUL would let it parse only the part before it.
  if (z.find('\0') != std::string::npos) return std::nullopt;
  IpAddr ip;
  // IPv4 is tried first; it fills only b[0..3], and the rest stays zero.
  if (inet_pton(AF_INET, z.c_str(), ip.b.data()) == 1) {
    ip.family = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, z.c_str(), ip.b.data()) == 1) {
    ip.family = 6;
    return ip;
  }
  return std::nullopt;
}

std::string IpAddr::str() const {
  char buf[INET6_ADDRSTRLEN];
  if (family == 4) {
    if (!inet_ntop(AF_INET, b.data(), buf, sizeof buf)) return std::string();
    return buf;
  }
  if (family == 6) {
    if (!inet_ntop(AF_INET6, b.data(), buf, sizeof buf)) return std::string();
    return buf;
  }
  return std::string();
}

}  // namespace vd
