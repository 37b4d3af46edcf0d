#pragma once

#include "core/net/ipaddr.h"

namespace vd::server {

// Where a relayed stream may never go: the machine itself and what only the
// machine reaches (its loopback, the link-local network with the cloud's
// metadata service, multicast and "this host" addresses), in either family
// and in the IPv4-mapped IPv6 form. The core sends local targets direct, so
// it never needs them.
bool refusedKind(const IpAddr& ip);

// A relayed stream may connect to ip: no refused kind, and none of the
// machine's own addresses.
bool targetAllowed(const IpAddr& ip);

}  // namespace vd::server
