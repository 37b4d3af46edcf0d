#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/net/ipaddr.h"
#include "core/sync/context.h"

namespace vd {

// Name lookups that never hold up the thread that asks for them.

using LookupDone = std::function<void(const Error& err, const std::vector<IpAddr>& addrs)>;

class LookupPool;

// One caller's wait for a lookup. Letting it go withdraws the caller: its
// done is not called after that (but may be running already, on the
// lookup's thread), and a lookup that nobody waits for any more leaves the
// queue before it starts.
class LookupWait {
 public:
  LookupWait() = default;
  ~LookupWait() { withdraw(); }
  LookupWait(LookupWait&& o) noexcept { *this = std::move(o); }
  LookupWait& operator=(LookupWait&& o) noexcept;
  LookupWait(const LookupWait&) = delete;
  LookupWait& operator=(const LookupWait&) = delete;

 private:
  friend class LookupPool;
  struct Shared;
  LookupWait(std::shared_ptr<Shared> pool, std::pair<std::string, int> key, uint64_t id)
      : pool_(std::move(pool)), key_(std::move(key)), id_(id) {}
  void withdraw();

  std::shared_ptr<Shared> pool_;  // none: nothing to withdraw
  std::pair<std::string, int> key_;
  uint64_t id_ = 0;
};

// A few threads that look names up, and a queue of the names waiting for
// one. Lookups of one name and family under way or queued at the same time
// share one call. A worker thread is started when a name waits and none is
// free, and ends after a while without work.
class LookupPool {
 public:
  // The platform's resolver, blocking: false when the name did not resolve.
  using Resolver = std::function<bool(const std::string& host, int family, std::vector<IpAddr>&)>;
  LookupPool(size_t workers, Resolver resolver);
  // Workers still running finish their lookup; what is queued is answered
  // by nobody.
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  // Looks a host name up for the family (0: both, 4, 6). A literal address
  // is answered at once, on the caller's thread, without the resolver; a
  // name on a worker thread, which then calls done. A name holding NUL or
  // control bytes never resolves. Errors read like "lookup host: no such
  // host".
  [[nodiscard]] LookupWait lookup(const std::string& host, int family, LookupDone done);

 private:
  std::shared_ptr<LookupWait::Shared> s_;
};

// The process's lookups, with the system's resolver: a handful of workers,
// as browsers keep, so that names whose lookups hang (a name server that
// never answers) cost no more threads than that.
[[nodiscard]] LookupWait lookupHost(const std::string& host, int family, LookupDone done);

// The same, waiting for the answer; bounded by ctx.
Error resolveHost(const Context::Ptr& ctx, const std::string& host, int family,
                  std::vector<IpAddr>& out);

// The platform's resolver, blocking: false when the name did not resolve.
bool systemLookup(const std::string& host, int family, std::vector<IpAddr>& out);

}  // namespace vd
