#include "core/base/resolve.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/base/event.h"
#include "core/base/thread.h"

namespace vd {

namespace {

bool validHostText(const std::string& host) {
  if (host.empty() || host.size() > 253 + 2) return false;
  for (unsigned char c : host)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// The lookups under way, each with everyone waiting for it. Never
// destroyed: a lookup thread may still end after main has returned.
struct Lookups {
  using Key = std::pair<std::string, int>;
  std::mutex mu;
  std::map<Key, std::vector<LookupDone>> waiting;  // guarded by mu; a leaf
};

Lookups& lookups() {
  static Lookups* l = new Lookups;
  return *l;
}

// Hands the answer to everyone waiting for the key, outside the lock.
void answer(const Lookups::Key& key, const Error& err, const std::vector<IpAddr>& addrs) {
  Lookups& l = lookups();
  std::vector<LookupDone> waiters;
  {
    std::lock_guard<std::mutex> lk(l.mu);
    auto it = l.waiting.find(key);
    if (it == l.waiting.end()) return;
    waiters.swap(it->second);
    l.waiting.erase(it);
  }
  for (LookupDone& w : waiters) w(err, addrs);
}

}  // namespace

void lookupHost(const std::string& host, int family, LookupDone done) {
  if (auto lit = parseIp(host)) {
    if ((family == 4 && !lit->to4()) || (family == 6 && lit->family != 6))
      return done(errOther("no suitable address found"), {});
    if (family == 4 && lit->family == 6) lit = IpAddr::v4(*lit->to4());
    return done(Error(), {*lit});
  }
  if (!validHostText(host)) return done(errOther("lookup " + host + ": no such host"), {});

  Lookups& l = lookups();
  Lookups::Key key(host, family);
  {
    std::lock_guard<std::mutex> lk(l.mu);
    std::vector<LookupDone>& waiters = l.waiting[key];
    waiters.push_back(std::move(done));
    if (waiters.size() > 1) return;  // the first one's lookup answers it too
  }
  bool started = spawn([key] {
    std::vector<IpAddr> addrs;
    if (systemLookup(key.first, key.second, addrs) && !addrs.empty())
      answer(key, Error(), addrs);
    else
      answer(key, errOther("lookup " + key.first + ": no such host"), {});
  });
  if (!started) answer(key, errOther("lookup " + host + ": no thread for the lookup"), {});
}

Error resolveHost(const Context::Ptr& ctx, const std::string& host, int family,
                  std::vector<IpAddr>& out) {
  out.clear();
  // Shared with the lookup, which may answer after this call has given up.
  struct Answer {
    std::mutex mu;
    std::shared_ptr<Event> arrived = Event::make();
    Error err;                   // guarded by mu
    std::vector<IpAddr> addrs;   // guarded by mu
  };
  auto a = std::make_shared<Answer>();
  lookupHost(host, family, [a](const Error& err, const std::vector<IpAddr>& addrs) {
    {
      std::lock_guard<std::mutex> lk(a->mu);
      a->err = err;
      a->addrs = addrs;
    }
    a->arrived->set();
  });
  waitAny({a->arrived, ctx->cancelEvent()}, ctx->deadline());
  if (!a->arrived->isSet()) {
    Error e = ctx->err();
    return e ? e : errCanceled();
  }
  std::lock_guard<std::mutex> lk(a->mu);
  if (a->err) return a->err;
  out = a->addrs;
  return Error();
}

}  // namespace vd
