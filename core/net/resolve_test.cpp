#include "core/net/resolve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

namespace vd {
namespace {

// A resolver that holds every lookup until let go, and counts.
struct HeldResolver {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;                 // guarded by mu
  size_t running = 0, most = 0;      // guarded by mu
  std::multiset<std::string> asked;  // guarded by mu

  LookupPool::Resolver fn() {
    return [this](const std::string& host, int, std::vector<IpAddr>& out) {
      std::unique_lock<std::mutex> lk(mu);
      asked.insert(host);
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait(lk, [this] { return open; });
      running--;
      cv.notify_all();
      out.push_back(*parseIp("192.0.2.1"));
      return host != "nx";
    };
  }
  void waitRunning(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return running == n; });
  }
  void letGo() {
    std::lock_guard<std::mutex> lk(mu);
    open = true;
    cv.notify_all();
  }
};

// What the callers were told, by name.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::multiset<std::string> got;  // guarded by mu: "name ok" or "name error"

  LookupDone on(const std::string& name) {
    return [this, name](const Error& err, const std::vector<IpAddr>&) {
      std::lock_guard<std::mutex> lk(mu);
      got.insert(name + (err ? " error" : " ok"));
      cv.notify_all();
    };
  }
  void waitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return got.size() >= n; });
  }
};

TEST(LookupPoolTest, FewWorkersSharedCallsAndWithdrawnNames) {
  HeldResolver r;
  Answers a;
  LookupPool pool(2, r.fn());
  std::vector<LookupWait> waits;
  // Two workers take the first two names; the rest queue.
  waits.push_back(pool.lookup("a", 0, a.on("a")));
  waits.push_back(pool.lookup("b", 0, a.on("b")));
  r.waitRunning(2);
  for (int i = 0; i < 20; i++) waits.push_back(pool.lookup("q" + std::to_string(i), 0, a.on("q")));
  // Two callers of one name share its call; a name whose one caller has
  // gone is never looked up.
  waits.push_back(pool.lookup("nx", 0, a.on("nx")));
  waits.push_back(pool.lookup("nx", 0, a.on("nx")));
  LookupWait gone = pool.lookup("gone", 0, a.on("gone"));
  gone = LookupWait();
  // Withdrawn while its lookup runs: the answer reaches nobody.
  waits[1] = LookupWait();
  // A literal needs no worker, also while every worker is held.
  waits.push_back(pool.lookup("198.51.100.7", 4, a.on("literal")));
  {
    std::lock_guard<std::mutex> lk(a.mu);
    EXPECT_EQ(a.got.count("literal ok"), 1u);
  }
  r.letGo();
  a.waitFor(1 + 1 + 20 + 2);
  r.waitRunning(0);
  std::lock_guard<std::mutex> lk(r.mu);
  EXPECT_EQ(r.most, 2u);
  EXPECT_EQ(r.asked.count("nx"), 1u);
  EXPECT_EQ(r.asked.count("gone"), 0u);
  EXPECT_EQ(r.asked.size(), 2u + 20u + 1u);
  std::lock_guard<std::mutex> lk2(a.mu);
  EXPECT_EQ(a.got.count("a ok"), 1u);
  EXPECT_EQ(a.got.count("b ok"), 0u);
  EXPECT_EQ(a.got.count("q ok"), 20u);
  EXPECT_EQ(a.got.count("nx error"), 2u);
  EXPECT_EQ(a.got.count("gone ok") + a.got.count("gone error"), 0u);
}

TEST(LookupPoolTest, BadNamesAndLiterals) {
  LookupPool pool(1, [](const std::string&, int, std::vector<IpAddr>&) -> bool {
    ADD_FAILURE() << "the resolver was asked";
    return false;
  });
  struct Case {
    std::string host;
    int family;
    std::string err;  // empty: answered with want
    std::string want;
  };
  const Case cases[] = {
      {"10.1.2.3", 0, "", "10.1.2.3"},
      {"::ffff:10.1.2.3", 4, "", "10.1.2.3"},
      {"::1", 4, "no suitable address found", ""},
      {"10.1.2.3", 6, "no suitable address found", ""},
      {"", 0, "lookup : no such host", ""},
      {std::string("a\0b", 3), 0, "no such host", ""},
      {"a\nb", 0, "no such host", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    bool called = false;
    LookupWait w =
        pool.lookup(c.host, c.family, [&](const Error& err, const std::vector<IpAddr>& addrs) {
          called = true;
          if (c.err.empty()) {
            EXPECT_FALSE(err) << err.message();
            ASSERT_EQ(addrs.size(), 1u);
            EXPECT_EQ(addrs[0].str(), c.want);
          } else {
            EXPECT_NE(err.message().find(c.err), std::string::npos) << err.message();
          }
        });
    EXPECT_TRUE(called) << "answered at once, on the caller's thread";
  }
}

}  // namespace
}  // namespace vd
