#include "core/engine/route.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/base/test_seams_testing.h"
#include "core/engine/engine.h"
#include "core/engine/rates.h"
#include "core/links/links_testing.h"
#include "core/loop/event_loop.h"
#include "core/net/socket.h"
#include "core/state/state.h"
#include "core/sync/event.h"
#include "support/sandbox.h"

namespace vd {
namespace {

TEST(RouteTest, PrivateTargets) {
  testing::ScopedTestSeams none;
  // clang-format off
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},       {"LOCALHOST", true},     {"printer.local", true},
      {"app.localhost", true},   {"::1", true},           {"[::1]", true},
      {"10.0.0.5", true},        {"192.168.1.1", true},   {"169.254.1.1", true},
      {"0.0.0.0", true},         {"nas", true},           {"", true},
      {"127.0.0.1", true},       {"172.16.0.1", true},    {"172.31.255.255", true},
      {"fd00::1", true},         {"fe80::1", true},       {"::", true},
      {"::ffff:10.1.2.3", true}, {"[::ffff:192.168.0.1]", true},
      {"shop.example", false},   {"203.0.113.7", false},  {"172.32.0.1", false},
      {"2001:db8::1", false},    {"::ffff:8.8.8.8", false}, {"local.example.com", false},
  };
  // clang-format on
  for (auto [host, want] : cases) EXPECT_EQ(privateTarget(host), want) << host;
  testing::ScopedTestSeams routed([](TestSeams& s) { s.routePrivate = true; });
  EXPECT_FALSE(privateTarget("127.0.0.1"));
  EXPECT_FALSE(privateTarget("localhost"));
}

TEST(RouteTest, StickyHosts) {
  for (const char* h : {"mybank.example", "login.shop.example", "WWW.PAYPAL.COM", "ing.de",
                        "login.microsoftonline.com", "accounts.google.com", "x.okta.com",
                        "meine.dkb.de", "n26.com", "signin.aws", "oauth.example"})
    EXPECT_TRUE(isSticky(h)) << h;
  for (const char* h : {"shop.example", "google.com", "example.org", "10.0.0.1"})
    EXPECT_FALSE(isSticky(h)) << h;
}

const char* name(Way w) {
  switch (w) {
    case Way::kDirect: return "direct";
    case Way::kPrimary: return "primary";
    case Way::kStream: return "stream";
    case Way::kPick: return "pick";
    case Way::kPickNotPrimary: return "pick-other";
  }
  return "?";
}

std::string plan(const RouteInputs& in) {
  std::string out;
  for (Way w : routePlan(in)) out += std::string(out.empty() ? "" : ",") + name(w);
  return out;
}

TEST(RouteTest, Plans) {
  testing::ScopedTestSeams none;
  struct Case {
    const char* host;
    const char* mode;
    bool drasso, server, live, primary, busy;
    size_t links;
    const char* want;
  };
  const Case cases[] = {
      // Feature off: everything direct.
      {"shop.example", "bond", false, true, true, true, false, 3, "direct"},
      // Private targets go direct in both modes.
      {"localhost", "bond", true, true, true, true, false, 3, "direct"},
      {"10.0.0.5", "main", true, true, true, true, false, 3, "direct"},
      {"nas", "main", true, true, true, true, false, 3, "direct"},
      // Sticky hosts: the primary, even when busy, else direct at once.
      {"mybank.example", "bond", true, true, true, true, true, 3, "primary,direct"},
      {"login.shop.example", "main", true, true, true, true, true, 3, "primary,direct"},
      // ... and without a primary they are routed like any other host.
      {"mybank.example", "bond", true, true, true, false, false, 0, "stream,pick,direct"},
      // Bond: a stream while a session is live, else a weighted choice.
      {"shop.example", "bond", true, true, true, true, false, 3, "stream,pick,direct"},
      {"shop.example", "bond", true, true, false, true, false, 3, "pick,direct"},
      // Main: the primary while it is not busy.
      {"shop.example", "main", true, true, true, true, false, 3,
       "primary,stream,pick-other,direct"},
      // Main, primary busy: the bond, else another link by weight.
      {"shop.example", "main", true, true, true, true, true, 3, "stream,pick-other,direct"},
      {"shop.example", "main", true, true, false, true, true, 3, "pick-other,direct"},
      {"shop.example", "main", true, false, true, true, true, 2, "pick-other,direct"},
      // Main with one link: always that link, busy or not.
      {"shop.example", "main", true, true, false, true, true, 1, "primary,pick,direct"},
      // No link at all.
      {"shop.example", "main", true, true, true, false, false, 0, "stream,pick,direct"},
      // Any other mode: only the weighted choice and direct.
      {"shop.example", "spread", true, true, true, true, false, 3, "pick,direct"},
  };
  for (const auto& c : cases) {
    RouteInputs in;
    in.host = c.host;
    in.mode = c.mode;
    in.drasso = c.drasso;
    in.hasServer = c.server;
    in.sessionLive = c.live;
    in.hasPrimary = c.primary;
    in.primaryBusy = c.busy;
    in.activeLinks = c.links;
    EXPECT_EQ(plan(in), c.want) << c.host << " " << c.mode << " live=" << c.live
                                << " busy=" << c.busy << " links=" << c.links;
  }
  testing::ScopedTestSeams routed([](TestSeams& s) { s.routePrivate = true; });
  RouteInputs in;
  in.host = "127.0.0.1";
  in.drasso = true;
  in.mode = "bond";
  in.sessionLive = true;
  EXPECT_EQ(plan(in), "stream,pick,direct");
}

using testing::testLink;

// No data directory: everything stays in memory.
class PickTest : public ::testing::Test {
 protected:
  // Gives the link a current incoming rate in Mbit/s.
  void receiving(const std::string& name, double mbps) {
    static double t = 0;
    counters_[name] = {0, 0, true};
    RateSource src;
    src.counters = [this](const Link& l) { return counters_[l.Name]; };
    src.now = [] { return t; };
    rates_.setSourceForTest(src);
    rates_.sample({testLink(name, "lan")});
    t += 1;
    counters_[name] = {uint64_t(mbps * 1e6 / 8), 0, true};
    rates_.sample({testLink(name, "lan")});
  }

  State st_{"", SessionId{}};
  Rates rates_{st_};
  std::map<std::string, IfCounters> counters_;
};

TEST_F(PickTest, WeightsByDraw) {
  // A 100 Mbit/s link receiving 150 weighs 25; at 190 the floor of 15 holds.
  TestResult r;
  r.At = 1;
  r.Links = {LinkResult{"e", "", 100, 0, 0}};
  st_.lastTest().save(r);
  std::vector<Link> links = {testLink("e", "lan"), testLink("w", "wlan"), testLink("p", "phone")};
  struct Case {
    double mbps;
    double draw;
    const char* want;
  };
  // Sums: 25 + 60 + 30 = 115; 15 + 60 + 30 = 105.
  const Case cases[] = {
      {150, 24.9 / 115, "e"}, {150, 25.1 / 115, "w"}, {150, 84.9 / 115, "w"},
      {150, 85.1 / 115, "p"}, {190, 14.9 / 105, "e"}, {190, 15.1 / 105, "w"},
      {0, 99.9 / 190, "e"},   {0, 100.1 / 190, "w"},  {0, 0.9999999, "p"},
  };
  for (const auto& c : cases) {
    LinkPicker picker(rates_);
    receiving("e", c.mbps);
    picker.setDrawForTest([d = c.draw] { return d; });
    auto got = picker.pick("h", links, "");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Name, c.want) << c.mbps << " " << c.draw;
  }
}

TEST_F(PickTest, MemoryAndExclusion) {
  LinkPicker picker(rates_);
  std::vector<Link> links = {testLink("e", "lan"), testLink("w", "wlan")};
  picker.setDrawForTest([] { return 0.0; });
  EXPECT_EQ(picker.pick("h", links, "")->Name, "e");
  picker.setDrawForTest([] { return 0.99; });
  EXPECT_EQ(picker.pick("h", links, "")->Name, "e");   // remembered
  EXPECT_EQ(picker.pick("h", links, "e")->Name, "w");  // the remembered one is excluded now
  EXPECT_EQ(picker.pick("other", links, "")->Name, "w");
  EXPECT_EQ(picker.pick("h", {testLink("x", "lan")}, "")->Name, "x");  // remembered link gone
  EXPECT_FALSE(picker.pick("h", {testLink("e", "lan")}, "e").has_value());
  EXPECT_FALSE(picker.pick("h", {}, "").has_value());
}

// Routes on a loop of its own, as the proxy does, and waits for the result.
Result<ConnPtr> routeAndWait(Engine& engine, const std::string& target) {
  LoopThreads loops(1);
  EventLoop& loop = loops.loop(0);
  struct Outcome {
    std::shared_ptr<Event> arrived = Event::make();
    Result<ConnPtr> r{nullptr, Error()};  // set before arrived
  };
  auto out = std::make_shared<Outcome>();
  auto job = std::make_shared<std::shared_ptr<RouteJob>>();  // the loop's
  loop.post([&engine, &loop, &target, out, job] {
    *job = route(engine, loop, target, [out](Result<ConnPtr> r) {
      out->r = std::move(r);
      out->arrived->set();
    });
  });
  EXPECT_TRUE(out->arrived->waitFor(std::chrono::seconds(30)));
  auto dropped = Event::make();
  loop.post([job, dropped] {
    job->reset();
    dropped->set();
  });
  dropped->wait();
  return out->r;
}

// A way that fails passes on to the next, and only the last way's error is
// reported: here a link that cannot be dialed (its interface is not there),
// then the direct dial.
TEST(RouteOnLoop, FailedWayPassesOnToTheNext) {
  if (!testing::enterPrivateNetns()) GTEST_SKIP() << "needs a network namespace of its own";
  testing::ScopedTestSeams seams([](TestSeams& s) {
    s.routePrivate = true;
    s.links = "eth9=10.66.6.6";
  });
  State st{"", SessionId{}};
  Engine engine{st};
  st.config().change([](Config& c) {
    c.Drasso = true;
    c.PMode = "bond";
    return false;
  });
  auto [ln, lerr] = Listener::listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  const std::string target = "127.0.0.1:" + std::to_string(ln->port());

  auto [up, err] = routeAndWait(engine, target);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(up);
  auto [peer, aerr] = ln->Accept();
  EXPECT_TRUE(peer) << aerr.message();

  ln.reset();
  std::tie(up, err) = routeAndWait(engine, target);
  EXPECT_FALSE(up);
  EXPECT_EQ(err.message(), "dial tcp " + target + ": connect: Connection refused");
}

}  // namespace
}  // namespace vd
