#include "core/net/resolve.h"

#include <iterator>
#include <list>
#include <map>

#include "core/sync/event.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"

namespace vd {

namespace {

// As many lookups at once as a browser's resolver makes.
constexpr size_t kSystemWorkers = 6;
// A worker without work ends after this.
constexpr auto kWorkerIdle = std::chrono::seconds(30);

bool validHostText(const std::string& host) {
  if (host.empty() || host.size() > 253 + 2) return false;
  for (unsigned char c : host)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

Error noSuchHost(const std::string& host) { return errOther("lookup " + host + ": no such host"); }

}  // namespace

// The pool's state, shared with its workers and the callers' waits, which
// may outlive the pool.
struct LookupWait::Shared {
  using Key = std::pair<std::string, int>;
  struct Entry {
    std::map<uint64_t, LookupDone> waiters;
    bool running = false;
    std::list<Key>::iterator queued;  // its place in the queue while not running
  };

  Shared(size_t n, LookupPool::Resolver r) : maxWorkers(n), resolver(std::move(r)) {}

  const size_t maxWorkers;
  const LookupPool::Resolver resolver;
  Mutex mu;  // a leaf: answers are handed on outside it
  CondVar work;
  std::map<Key, Entry> byKey GUARDED_BY(mu);
  std::list<Key> queue GUARDED_BY(mu);  // oldest first
  size_t workers GUARDED_BY(mu) = 0;
  size_t idle GUARDED_BY(mu) = 0;
  uint64_t nextId GUARDED_BY(mu) = 1;
  bool stopping GUARDED_BY(mu) = false;

  // Hands the answer to everyone waiting for the key, outside the lock.
  void answer(const Key& key, const Error& err, const std::vector<IpAddr>& addrs) {
    std::map<uint64_t, LookupDone> waiters;
    {
      MutexLock lk(mu);
      auto it = byKey.find(key);
      if (it == byKey.end()) return;
      waiters.swap(it->second.waiters);
      byKey.erase(it);
    }
    for (auto& [id, w] : waiters) w(err, addrs);
  }

  static void worker(const std::shared_ptr<Shared>& s) {
    MutexLock lk(s->mu);
    for (;;) {
      while (s->queue.empty() && !s->stopping) {
        s->idle++;
        const bool woken = s->work.waitFor(lk, kWorkerIdle);
        s->idle--;
        if (!woken && s->queue.empty()) break;
      }
      if (s->queue.empty() || s->stopping) break;
      Key key = std::move(s->queue.front());
      s->queue.pop_front();
      auto it = s->byKey.find(key);
      if (it == s->byKey.end()) continue;
      it->second.running = true;
      lk.unlock();
      std::vector<IpAddr> addrs;
      const bool found = s->resolver(key.first, key.second, addrs) && !addrs.empty();
      s->answer(key, found ? Error() : noSuchHost(key.first),
                found ? addrs : std::vector<IpAddr>());
      lk.lock();
    }
    s->workers--;
  }
};

LookupWait& LookupWait::operator=(LookupWait&& o) noexcept {
  if (this != &o) {
    withdraw();
    pool_ = std::move(o.pool_);
    key_ = std::move(o.key_);
    id_ = o.id_;
    o.pool_ = nullptr;
  }
  return *this;
}

void LookupWait::withdraw() {
  if (!pool_) return;
  std::shared_ptr<Shared> s = std::move(pool_);
  pool_ = nullptr;
  LookupDone gone;  // let go outside the lock
  MutexLock lk(s->mu);
  auto it = s->byKey.find(key_);
  if (it == s->byKey.end()) return;
  Shared::Entry& e = it->second;
  auto w = e.waiters.find(id_);
  if (w == e.waiters.end()) return;
  gone = std::move(w->second);
  e.waiters.erase(w);
  if (e.waiters.empty() && !e.running) {
    s->queue.erase(e.queued);
    s->byKey.erase(it);
  }
}

LookupPool::LookupPool(size_t workers, Resolver resolver)
    : s_(std::make_shared<LookupWait::Shared>(workers > 0 ? workers : 1, std::move(resolver))) {}

LookupPool::~LookupPool() {
  std::map<LookupWait::Shared::Key, LookupWait::Shared::Entry> dropped;
  MutexLock lk(s_->mu);
  s_->stopping = true;
  for (auto it = s_->byKey.begin(); it != s_->byKey.end();) {
    if (it->second.running) {
      ++it;
    } else {
      dropped.insert(s_->byKey.extract(it++));
    }
  }
  s_->queue.clear();
  s_->work.notifyAll();
}

LookupWait LookupPool::lookup(const std::string& host, int family, LookupDone done) {
  if (auto lit = parseIp(host)) {
    if ((family == 4 && !lit->to4()) || (family == 6 && lit->family != 6)) {
      done(errOther("no suitable address found"), {});
      return LookupWait();
    }
    if (family == 4 && lit->family == 6) lit = IpAddr::v4(*lit->to4());
    done(Error(), {*lit});
    return LookupWait();
  }
  if (!validHostText(host)) {
    done(noSuchHost(host), {});
    return LookupWait();
  }

  using Shared = LookupWait::Shared;
  Shared::Key key(host, family);
  uint64_t id = 0;
  bool startWorker = false;
  {
    MutexLock lk(s_->mu);
    auto [it, fresh] = s_->byKey.try_emplace(key);
    id = s_->nextId++;
    it->second.waiters.emplace(id, std::move(done));
    if (fresh) {
      // A lookup of the same name under way or queued answers it too.
      it->second.queued = s_->queue.insert(s_->queue.end(), key);
      s_->work.notifyOne();
      if (s_->queue.size() > s_->idle && s_->workers < s_->maxWorkers) {
        s_->workers++;
        startWorker = true;
      }
    }
  }
  LookupWait wait(s_, key, id);
  if (startWorker && !spawn([s = s_] { Shared::worker(s); })) {
    // The workers there are take it in turn; with none, what waits for one
    // fails now rather than never.
    MutexLock lk(s_->mu);
    s_->workers--;
    if (s_->workers > 0) return wait;
    std::vector<Shared::Key> keys(s_->queue.begin(), s_->queue.end());
    lk.unlock();
    for (const Shared::Key& k : keys)
      s_->answer(k, errOther("lookup " + k.first + ": no thread for the lookup"), {});
  }
  return wait;
}

LookupWait lookupHost(const std::string& host, int family, LookupDone done) {
  // Never destroyed: a worker may still end after main has returned.
  static LookupPool* pool = new LookupPool(kSystemWorkers, systemLookup);
  return pool->lookup(host, family, std::move(done));
}

Error resolveHost(const Context::Ptr& ctx, const std::string& host, int family,
                  std::vector<IpAddr>& out) {
  out.clear();
  // Shared with the lookup, which may answer after this call has given up.
  struct Answer {
    Mutex mu;
    std::shared_ptr<Event> arrived = Event::make();
    Error err GUARDED_BY(mu);
    std::vector<IpAddr> addrs GUARDED_BY(mu);
  };
  auto a = std::make_shared<Answer>();
  LookupWait wait =
      lookupHost(host, family, [a](const Error& err, const std::vector<IpAddr>& addrs) {
        {
          MutexLock lk(a->mu);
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
  MutexLock lk(a->mu);
  if (a->err) return a->err;
  out = a->addrs;
  return Error();
}

}  // namespace vd
