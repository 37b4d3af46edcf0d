/*
 * Turns interface byte counters into per-link bit rates and ranks links for routing. sample is the
 * only code that writes rates and samples: for each link it compares the new counters with the
 * previous sample and stores the difference per second, which rateOf and busy read. The primary
 * choice, the busy test and the base weights also use the last speed test's download figure for
 * the link, read from state.
 */
#include "core/engine/rates.h"

#include <set>

#include "core/base/time.h"

namespace vd {

double Rates::testedDown(const Link& link) const {
  auto r = st_.lastTest().lastFor(link.Name);
  // A missing or non-positive result counts as 0, which the callers treat as untested.
  return r && r->Down > 0 ? r->Down : 0;
}

void Rates::sample(const std::vector<Link>& links) {
  MutexLock lock(mu_);
  double t = source_.now ? source_.now() : unixSecondsFrac();
  std::set<std::string> seen;
  for (const Link& link : links) {
    seen.insert(link.Name);
    IfCounters c = source_.counters ? source_.counters(link) : ifCounters(link);
    // An unreadable counter still marks the link as seen, so its old sample and rate survive this
    // call.
    if (!c.ok) continue;
    double in = static_cast<double>(c.in), out = static_cast<double>(c.out);
    auto it = samples_.find(link.Name);
    // A rate needs an earlier sample, a clock that moved forward and counters that did not shrink;
    // otherwise only the sample is replaced, so a counter reset is measured from the new baseline.
    // E.g. in 1000 to 2000 bytes over 0.5 s gives 1000*8/0.5 = 16000 bit/s.
    if (it != samples_.end() && t > it->second.t && in >= it->second.in && out >= it->second.out) {
      double dt = t - it->second.t;
      rates_[link.Name] = Rate{(in - it->second.in) * 8 / dt, (out - it->second.out) * 8 / dt};
    }
    samples_[link.Name] = Sample{in, out, t};
  }
  // Links absent from this call lose sample and rate, so a returning link has no rate until its
  // second sample.
  for (auto it = samples_.begin(); it != samples_.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    rates_.erase(it->first);
    it = samples_.erase(it);
  }
}

Rate Rates::rateOf(const std::string& name) const {
  MutexLock lock(mu_);
  auto it = rates_.find(name);
  return it == rates_.end() ? Rate{} : it->second;
}

std::optional<Link> Rates::primaryLink(const std::vector<Link>& links) const {
  // The user's switched-off flags, read under the configuration's lock.
  std::vector<bool> off = st_.config().read([&](const Config& c) {
    std::vector<bool> o(links.size());
    for (size_t i = 0; i < links.size(); i++) o[i] = c.isOff(links[i].Name);
    return o;
  });
  std::optional<Link> best;
  double bestScore = 0;
  for (size_t i = 0; i < links.size(); i++) {
    if (off[i]) continue;
    // Each kind rank step is worth 1000, so a tested download must beat another kind's by more
    // than 1000 per step to win; equal scores keep the earlier link, as only a strictly higher
    // score replaces it.
    double score = (10 - kindRank(links[i].Kind)) * 1000.0 + testedDown(links[i]);
    if (!best || score > bestScore) {
      best = links[i];
      bestScore = score;
    }
  }
  return best;
}

bool Rates::busy(const Link& link) const {
  double tested = testedDown(link);
  if (tested <= 0) return false;
  // Rates are in bit/s and test results in Mbit/s; with a tested 100, anything above 75,000,000
  // bit/s is busy.
  return rateOf(link.Name).in / 1e6 > 0.75 * tested;
}

double Rates::weightOf(const Link& link) const {
  double tested = testedDown(link);
  if (tested > 0) return tested;
  if (link.Kind == "lan") return 100;
  if (link.Kind == "wlan") return 60;
  return 30;
}

std::optional<double> Rates::pingOf(const std::string& name) const {
  MutexLock lock(mu_);
  auto it = pings_.find(name);
  if (it == pings_.end()) return std::nullopt;
  return it->second;
}

void Rates::storePing(const std::string& name, double ms) {
  MutexLock lock(mu_);
  pings_[name] = ms;
}

void Rates::setSourceForTest(RateSource src) {
  MutexLock lock(mu_);
  source_ = std::move(src);
}

}  // namespace vd
