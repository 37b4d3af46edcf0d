#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/ipaddr.h"

namespace vd {

// Name lookups that never hold up the thread that asks for them.

using LookupDone = std::function<void(const Error& err, const std::vector<IpAddr>& addrs)>;

// Looks a host name up for the family (0: both, 4, 6). A literal address is
// answered at once, on the caller's thread, without the resolver; a name by
// the system's resolver on a thread of its own, which then calls done.
// Lookups of one name and family under way at the same time share one call,
// so many connections to a host whose lookup hangs cost one thread. A name
// holding NUL or control bytes never resolves. Errors read like
// "lookup host: no such host".
void lookupHost(const std::string& host, int family, LookupDone done);

// The same, waiting for the answer; bounded by ctx.
Error resolveHost(const Context::Ptr& ctx, const std::string& host, int family,
                  std::vector<IpAddr>& out);

// The platform's resolver, blocking: false when the name did not resolve.
bool systemLookup(const std::string& host, int family, std::vector<IpAddr>& out);

}  // namespace vd
