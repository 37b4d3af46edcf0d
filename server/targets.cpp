/*
 * Sorts relay targets by address range, then asks the system about those that pass.
 */
#include "server/targets.h"

#include "server/host.h"

namespace vd::server {

bool refusedKind(const IpAddr& ip) {
  if (!ip.valid()) return true;
  if (ip.isLoopback() || ip.isLinkLocalUnicast()) return true;
  if (auto v4 = ip.to4()) {
    const auto& a = *v4;
    // 0.0.0.0/8 "this host", 224.0.0.0/4 multicast, the broadcast address.
    return a[0] == 0 || (a[0] & 0xf0) == 224 ||
           (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255);
  }
  return ip.isUnspecified() || ip.b[0] == 0xff;
}

// The range check runs first, so isOwnAddress opens its socket only for addresses that pass it.
bool targetAllowed(const IpAddr& ip) { return !refusedKind(ip) && !isOwnAddress(ip); }

}  // namespace vd::server
