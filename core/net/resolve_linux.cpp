/*
 * Carries out the pool's resolver calls with getaddrinfo: family 4 asks for IPv4, 6 for IPv6,
 * anything else for either. Each IPv4 or IPv6 result is copied into out once, in the order given,
 * and other kinds are skipped.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "core/net/resolve.h"

namespace vd {

bool systemLookup(const std::string& host, int family, std::vector<IpAddr>& out) {
  addrinfo hints{};
  hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    IpAddr ip;
    if (ai->ai_family == AF_INET) {
      ip.family = 4;
      std::memcpy(ip.b.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      ip.family = 6;
      std::memcpy(ip.b.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    // A success can still leave out empty; the pool then reports no such host.
    bool dup = false;
    for (const IpAddr& a : out) dup = dup || a == ip;
    if (!dup) out.push_back(ip);
  }
  freeaddrinfo(res);
  return true;
}

}  // namespace vd
