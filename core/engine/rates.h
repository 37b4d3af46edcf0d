#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/links/links.h"
#include "core/state/state.h"
#include "core/sync/mutex.h"

namespace vd {

struct Rate {
  double in = 0;   // bit/s
  double out = 0;  // bit/s
};

// Test seam: a counter source and a clock in place of the interfaces'.
struct RateSource {
  std::function<IfCounters(const Link&)> counters;
  std::function<double()> now;  // Unix seconds with fraction
};

// How much every link carries right now, from the interface counters, and
// how good each link is: the primary link, the busy test, the base weights.
// The lock guards the rates, the counter samples and the link pings; it is
// taken after the tunnel manager's and the link choice's, never before them.
class Rates {
 public:
  explicit Rates(const State& st) : st_(st) {}
  Rates(const Rates&) = delete;
  Rates& operator=(const Rates&) = delete;

  // One counter sample of every link; links not in the list lose their rate.
  void sample(const std::vector<Link>& links);
  // The current rates of a link, (0, 0) when it has none yet.
  Rate rateOf(const std::string& name) const;

  // The best link that is not switched off.
  std::optional<Link> primaryLink(const std::vector<Link>& links) const;
  // The link receives more than three quarters of its tested download.
  bool busy(const Link& link) const;
  // Base weight in the weighted choice (Mbit/s scale).
  double weightOf(const Link& link) const;

  // The last timed connect of a link in ms (-1: none succeeded); none before
  // the first result.
  std::optional<double> pingOf(const std::string& name) const;
  void storePing(const std::string& name, double ms);

  void setSourceForTest(RateSource src);

 private:
  struct Sample {
    double in = 0;
    double out = 0;
    double t = 0;
  };
  double testedDown(const Link& link) const;

  const State& st_;
  mutable Mutex mu_;
  std::map<std::string, Rate> rates_ GUARDED_BY(mu_);
  std::map<std::string, Sample> samples_ GUARDED_BY(mu_);
  std::map<std::string, double> pings_ GUARDED_BY(mu_);
  RateSource source_ GUARDED_BY(mu_);
};

}  // namespace vd
