#include "core/engine/rates.h"

#include <map>
#include <mutex>
#include <set>

#include "core/base/time.h"
#include "core/state/config.h"
#include "core/state/lasttest.h"

namespace vd {

namespace {

struct Sample {
  double in = 0;
  double out = 0;
  double t = 0;
};

std::mutex ratesMu;
std::map<std::string, Rate> rates;      // guarded by ratesMu
std::map<std::string, Sample> samples;  // guarded by ratesMu
std::map<std::string, double> pings;    // guarded by ratesMu
RateSource source;                      // guarded by ratesMu; test seam

// The user's switched-off flags for the links, read under cfgMu.
std::vector<bool> offFlags(const std::vector<Link>& links) {
  std::vector<bool> off(links.size());
  std::lock_guard<std::mutex> lock(cfgMu);
  for (size_t i = 0; i < links.size(); i++) off[i] = cfg.isOff(links[i].Name);
  return off;
}

double testedDown(const Link& link) {
  auto r = lastFor(link.Name);
  return r && r->Down > 0 ? r->Down : 0;
}

}  // namespace

void sampleRates(const std::vector<Link>& links) {
  std::lock_guard<std::mutex> lock(ratesMu);
  double t = source.now ? source.now() : unixSecondsFrac();
  std::set<std::string> seen;
  for (const Link& link : links) {
    seen.insert(link.Name);
    IfCounters c = source.counters ? source.counters(link) : ifCounters(link);
    if (!c.ok) continue;
    double in = static_cast<double>(c.in), out = static_cast<double>(c.out);
    auto it = samples.find(link.Name);
    if (it != samples.end() && t > it->second.t && in >= it->second.in && out >= it->second.out) {
      double dt = t - it->second.t;
      rates[link.Name] = Rate{(in - it->second.in) * 8 / dt, (out - it->second.out) * 8 / dt};
    }
    samples[link.Name] = Sample{in, out, t};
  }
  for (auto it = samples.begin(); it != samples.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    rates.erase(it->first);
    it = samples.erase(it);
  }
}

Rate rateOf(const std::string& name) {
  std::lock_guard<std::mutex> lock(ratesMu);
  auto it = rates.find(name);
  return it == rates.end() ? Rate{} : it->second;
}

std::optional<Link> primaryLink(const std::vector<Link>& links) {
  std::vector<bool> off = offFlags(links);
  std::optional<Link> best;
  double bestScore = 0;
  for (size_t i = 0; i < links.size(); i++) {
    if (off[i]) continue;
    double score = (10 - kindRank(links[i].Kind)) * 1000.0 + testedDown(links[i]);
    if (!best || score > bestScore) {
      best = links[i];
      bestScore = score;
    }
  }
  return best;
}

bool busy(const Link& link) {
  double tested = testedDown(link);
  if (tested <= 0) return false;
  return rateOf(link.Name).in / 1e6 > 0.75 * tested;
}

double weightOf(const Link& link) {
  double tested = testedDown(link);
  if (tested > 0) return tested;
  if (link.Kind == "lan") return 100;
  if (link.Kind == "wlan") return 60;
  return 30;
}

std::optional<double> pingOf(const std::string& name) {
  std::lock_guard<std::mutex> lock(ratesMu);
  auto it = pings.find(name);
  if (it == pings.end()) return std::nullopt;
  return it->second;
}

void storePing(const std::string& name, double ms) {
  std::lock_guard<std::mutex> lock(ratesMu);
  pings[name] = ms;
}

void setRateSourceForTest(RateSource src) {
  std::lock_guard<std::mutex> lock(ratesMu);
  source = std::move(src);
}

void resetRatesForTest() {
  std::lock_guard<std::mutex> lock(ratesMu);
  rates.clear();
  samples.clear();
  pings.clear();
  source = RateSource();
}

}  // namespace vd
