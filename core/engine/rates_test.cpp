/*
 * Tests the link ranking, the busy threshold, the base weights and the counter-to-rate arithmetic
 * of Rates against an in-memory state. Test results go in through the state's last-test record,
 * while counters and the clock come from a map and a number the fixture owns, installed through
 * the rates' test seam so each step fixes exactly what sample sees.
 */
#include "core/engine/rates.h"

#include <gtest/gtest.h>

#include "core/links/links_testing.h"
#include "core/state/config.h"
#include "core/state/lasttest.h"
#include "core/state/state.h"

namespace vd {
namespace {

using testing::testLink;

// No data directory in these tests: everything stays in memory.
class RatesTest : public ::testing::Test {
 protected:
  // Stores one test result whose links carry the given download figures, which testedDown then
  // finds by link name.
  void tested(std::vector<std::pair<std::string, double>> rows) {
    TestResult r;
    r.At = 1;
    for (auto& [name, down] : rows) {
      LinkResult l;
      l.Name = name;
      l.Down = down;
      r.Links.push_back(l);
    }
    st_.lastTest().save(r);
  }
  // Counters as a test sets them, and a clock it moves by hand.
  void fakeCounters() {
    RateSource src;
    // A link with no entry in the map gets a default-constructed IfCounters.
    src.counters = [this](const Link& l) {
      auto it = counters_.find(l.Name);
      return it == counters_.end() ? IfCounters{} : it->second;
    };
    // Both lambdas capture this, so the seam reads counters_ and now_ as the test changes them
    // afterwards.
    src.now = [this] { return now_; };
    rates_.setSourceForTest(src);
  }

  State st_{"", SessionId{}};
  Rates rates_{st_};
  std::map<std::string, IfCounters> counters_;
  double now_ = 1000;
};

TEST_F(RatesTest, PrimaryByKindThenTestedDownload) {
  struct Case {
    const char* what;
    std::vector<Link> links;
    std::vector<std::pair<std::string, double>> tests;
    std::vector<std::string> off;
    std::string want;  // "" for none
  };
  // Untested links score only by kind and then list order; a tested download adds to that score,
  // which is why 900 more on the WLAN link loses to an untested LAN link while 1500 against 400
  // wins.
  const std::vector<Case> cases = {
      {"two untested LAN links: the first",
       {testLink("b", "lan"), testLink("a", "lan")},
       {},
       {},
       "b"},
      {"LAN beats WLAN untested", {testLink("w", "wlan"), testLink("e", "lan")}, {}, {}, "e"},
      {"1500 Mbit/s WLAN beats a 400 Mbit/s LAN",
       {testLink("e", "lan"), testLink("w", "wlan")},
       {{"e", 400}, {"w", 1500}},
       {},
       "w"},
      {"900 Mbit/s more is not enough across a kind",
       {testLink("e", "lan"), testLink("w", "wlan")},
       {{"w", 900}},
       {},
       "e"},
      {"the tested one of two phones",
       {testLink("p1", "phone"), testLink("p2", "phone")},
       {{"p2", 5}},
       {},
       "p2"},
      {"a phone beats any other link",
       {testLink("x", "other"), testLink("p", "phone")},
       {},
       {},
       "p"},
      {"switched off is skipped", {testLink("e", "lan"), testLink("w", "wlan")}, {}, {"e"}, "w"},
      {"every link off: none", {testLink("e", "lan")}, {}, {"e"}, ""},
      {"no links: none", {}, {}, {}, ""},
      {"a negative test result counts as none",
       {testLink("a", "lan"), testLink("b", "lan")},
       {{"b", -3}},
       {},
       "a"},
  };
  for (const auto& c : cases) {
    tested(c.tests);
    st_.config().change([&](Config& cfg) {
      // The configuration is shared by all cases, so the Off flags are cleared each time.
      cfg.Off.clear();
      for (const auto& o : c.off) cfg.Off[o] = true;
      return false;
    });
    auto p = rates_.primaryLink(c.links);
    EXPECT_EQ(p ? p->Name : "", c.want) << c.what;
  }
}

TEST_F(RatesTest, BusyAndWeights) {
  fakeCounters();
  Link e = testLink("e", "lan"), w = testLink("w", "wlan"), p = testLink("p", "phone"),
       t = testLink("t", "lan");
  // Of the links checked for busy, only t has a test result; big shows a tested figure replacing
  // the kind's fixed weight.
  tested({{"t", 100}, {"big", 250}});
  EXPECT_DOUBLE_EQ(rates_.weightOf(testLink("big", "phone")), 250);
  EXPECT_DOUBLE_EQ(rates_.weightOf(e), 100);
  EXPECT_DOUBLE_EQ(rates_.weightOf(w), 60);
  EXPECT_DOUBLE_EQ(rates_.weightOf(p), 30);
  EXPECT_DOUBLE_EQ(rates_.weightOf(testLink("o", "other")), 30);

  // Receiving 75,000,000 bit/s is not busy yet; a bit more is.
  counters_["t"] = {0, 0, true};
  counters_["e"] = {0, 0, true};
  rates_.sample({t, e});
  now_ += 1;
  // 75,000,000/8 bytes in one second is exactly 75,000,000 bit/s, equal to 0.75 of 100 Mbit/s, and
  // busy needs strictly more.
  counters_["t"] = {75000000 / 8, 0, true};
  // e receives 8,000,000,000 bit/s but has no test result, so it cannot turn busy.
  counters_["e"] = {uint64_t(1e9), 0, true};
  rates_.sample({t, e});
  EXPECT_FALSE(rates_.busy(t));
  now_ += 1;
  // 75,000,008/8 = 9,375,001 bytes more in the next second, just over the threshold.
  counters_["t"].in += 75000008 / 8;
  rates_.sample({t, e});
  EXPECT_TRUE(rates_.busy(t));
  EXPECT_FALSE(rates_.busy(e));  // never busy without a test result
}

TEST_F(RatesTest, SamplesToRates) {
  fakeCounters();
  Link a = testLink("a", "lan");
  counters_["a"] = {1000, 500, true};
  rates_.sample({a});
  EXPECT_DOUBLE_EQ(rates_.rateOf("a").in, 0);  // the first sample gives no rate

  now_ += 0.5;
  counters_["a"] = {2000, 1500, true};
  rates_.sample({a});
  // (2000 - 1000) * 8 / 0.5 = 16000 bit/s; out rises 1000 bytes too, giving the same.
  EXPECT_DOUBLE_EQ(rates_.rateOf("a").in, 16000);
  EXPECT_DOUBLE_EQ(rates_.rateOf("a").out, 16000);

  now_ += 1;
  counters_["a"] = {1000, 1600, true};  // went backwards: the old rate stays
  rates_.sample({a});
  EXPECT_DOUBLE_EQ(rates_.rateOf("a").in, 16000);
  now_ += 1;
  counters_["a"] = {1100, 1600, true};  // measured from the new sample on
  rates_.sample({a});
  // (1100 - 1000) * 8 / 1 = 800 bit/s; out did not move, so its rate is 0.
  EXPECT_DOUBLE_EQ(rates_.rateOf("a").in, 800);
  EXPECT_DOUBLE_EQ(rates_.rateOf("a").out, 0);

  counters_["a"].ok = false;  // unreadable: sample and rate stay
  now_ += 1;
  rates_.sample({a});
  EXPECT_DOUBLE_EQ(rates_.rateOf("a").in, 800);

  now_ += 1;
  rates_.sample({});  // vanished: rate and sample go
  EXPECT_DOUBLE_EQ(rates_.rateOf("a").in, 0);
  counters_["a"] = {5000, 5000, true};
  rates_.sample({a});
  EXPECT_DOUBLE_EQ(rates_.rateOf("a").in, 0);  // a fresh first sample again
}

}  // namespace
}  // namespace vd
