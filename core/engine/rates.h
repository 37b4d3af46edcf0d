#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/links/links.h"

namespace vd {

// How much every link carries right now, from the interface counters, and
// how good each link is: the primary link, the busy test, the base weights.
// ratesMu guards the rates, the counter samples and the link pings; it is
// taken after runsMu and pickMu, never before them.

struct Rate {
  double in = 0;   // bit/s
  double out = 0;  // bit/s
};

// One counter sample of every link; links not in the list lose their rate.
void sampleRates(const std::vector<Link>& links);
// The current rates of a link, (0, 0) when it has none yet.
Rate rateOf(const std::string& name);

// The best link that is not switched off.
std::optional<Link> primaryLink(const std::vector<Link>& links);
// The link receives more than three quarters of its tested download.
bool busy(const Link& link);
// Base weight in the weighted choice (Mbit/s scale).
double weightOf(const Link& link);

// The last timed connect of a link in ms (-1: none succeeded); none before the
// first result.
std::optional<double> pingOf(const std::string& name);
void storePing(const std::string& name, double ms);

// Test seams: a counter source and a clock in place of the interfaces'.
struct RateSource {
  std::function<IfCounters(const Link&)> counters;
  std::function<double()> now;  // Unix seconds with fraction
};
void setRateSourceForTest(RateSource src);
void resetRatesForTest();

}  // namespace vd
