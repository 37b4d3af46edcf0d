#pragma once

#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/net/ipaddr.h"

namespace vd::server {

// What the server asks of the machine it runs on.

// The permission bits of a file (links followed), or none when it cannot
// be looked at.
std::optional<unsigned> filePermissions(const std::string& path);

// Whether ip is one of the machine's own addresses: a connection there would
// reach a service of this machine. Asks the system's routing, which sends
// nothing.
bool isOwnAddress(const IpAddr& ip);

// Gives up root for good: to the user "velquin-drasso" where the system has
// one, else "nobody", with that user's group and no others. New privileges
// are given up in any case (set-user-id programs, file capabilities). Not
// root: nothing else changes.
Error dropRoot();

}  // namespace vd::server
