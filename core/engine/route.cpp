#include "core/engine/route.h"

#include <map>
#include <mutex>
#include <random>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/ipaddr.h"
#include "core/base/socket.h"
#include "core/engine/engine.h"
#include "core/engine/rates.h"
#include "core/mux/session.h"

namespace vd {

namespace {

// Hosts whose connections must keep one source address: banks and sign-in
// services often tie a login to it.
const char* const kSticky[] = {
    "netbank", "banking", "bank",      "auth",      "login",     "signin", "sumup",
    "paypal",  "elster",  "steuer",    "revolut",   "account",   "sparkasse",
    "volksbank", "comdirect", "ing.de", "dkb",      "n26",       "microsoftonline",
    "okta",    "accounts.google",
};

constexpr auto kReuse = std::chrono::seconds(10);

std::string hostOf(const std::string& target) {
  std::string host, port;
  if (!splitHostPort(target, host, port)) return std::string();
  return host;
}

Result<ConnPtr> viaLink(const Context::Ptr& ctx, const std::string& target,
                                  const Link& link) {
  auto [c, err] = dialOn(ctx, "tcp", target, link);
  return {ConnPtr(std::move(c)), err};
}

Result<ConnPtr> viaStream(const std::shared_ptr<mux::Session>& s,
                                    const std::string& target) {
  auto [stream, err] = s->Open(target);
  if (err) return {nullptr, err};
  return {std::move(stream), Error()};
}

}  // namespace

std::vector<Link> activeLinks(const ConfigStore& config) {
  LinkList all = listLinks();
  return config.read([&](const Config& c) {
    std::vector<Link> out;
    for (const Link& l : *all)
      if (!c.isOff(l.Name)) out.push_back(l);
    return out;
  });
}

bool isSticky(const std::string& host) {
  std::string h = toLower(host);
  for (const char* k : kSticky)
    if (h.find(k) != std::string::npos) return true;
  return false;
}

bool privateTarget(const std::string& host) {
  if (!getEnv("VD_TEST_NOPRIVATE").empty()) return false;
  size_t b = 0, e = host.size();
  while (b < e && (host[b] == '[' || host[b] == ']')) b++;
  while (e > b && (host[e - 1] == '[' || host[e - 1] == ']')) e--;
  std::string h = toLower(std::string_view(host).substr(b, e - b));
  auto endsWith = [&](const char* suffix) {
    std::string_view s(suffix);
    return h.size() >= s.size() && h.compare(h.size() - s.size(), s.size(), s) == 0;
  };
  if (h == "localhost" || endsWith(".local") || endsWith(".localhost")) return true;
  auto ip = parseIp(h);
  if (!ip) return h.find('.') == std::string::npos;
  return ip->isLoopback() || ip->isPrivate() || ip->isLinkLocalUnicast() || ip->isUnspecified();
}

LinkPicker::LinkPicker(const Rates& rates) : rates_(rates), rng_(std::random_device{}()) {}

double LinkPicker::draw() {
  if (drawForTest_) return drawForTest_();
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
}

std::optional<Link> LinkPicker::pick(const std::string& host, const std::vector<Link>& links,
                                     const std::string& exclude) {
  std::lock_guard<std::mutex> lock(mu_);
  Clock::time_point now = Clock::now();
  // Old choices are of no use any more; drop them so the memory stays small.
  for (auto it = picked_.begin(); it != picked_.end();) {
    if (now - it->second.at >= kReuse)
      it = picked_.erase(it);
    else
      ++it;
  }
  if (auto it = picked_.find(host); it != picked_.end()) {
    for (const Link& l : links)
      if (l.Name == it->second.link && l.Name != exclude) return l;
  }
  std::vector<const Link*> cands;
  for (const Link& l : links)
    if (l.Name != exclude) cands.push_back(&l);
  if (cands.empty()) return std::nullopt;

  std::vector<double> w(cands.size());
  double sum = 0;
  for (size_t i = 0; i < cands.size(); i++) {
    double base = rates_.weightOf(*cands[i]);
    double v = base;
    double r = rates_.rateOf(cands[i]->Name).in / 1e6;
    if (r > 0) {
      v = base - 0.5 * r;
      if (v < 0.15 * base) v = 0.15 * base;
    }
    w[i] = v;
    sum += v;
  }
  double x = draw() * sum;
  const Link* win = cands.back();
  for (size_t i = 0; i < cands.size(); i++) {
    if (x < w[i]) {
      win = cands[i];
      break;
    }
    x -= w[i];
  }
  picked_[host] = Choice{win->Name, now};
  return *win;
}

Result<ConnPtr> direct(const Context::Ptr& ctx, const std::string& target) {
  DialOptions o;
  o.network = "tcp";
  o.timeout = std::chrono::seconds(10);
  o.keepAliveSec = 30;
  auto [c, err] = dialTcp(ctx, target, o);
  return {ConnPtr(std::move(c)), err};
}

std::vector<Way> routePlan(const RouteInputs& in) {
  if (!in.drasso || privateTarget(in.host)) return {Way::kDirect};
  if (isSticky(in.host) && in.hasPrimary) return {Way::kPrimary, Way::kDirect};
  std::vector<Way> plan;
  if (in.mode == "bond" && in.sessionLive) plan.push_back(Way::kStream);
  if (in.mode == "main" && in.hasPrimary && (!in.primaryBusy || in.activeLinks < 2))
    plan.push_back(Way::kPrimary);
  if (in.mode == "main" && in.hasServer && in.sessionLive) plan.push_back(Way::kStream);
  bool exclude = in.mode == "main" && in.hasPrimary && in.activeLinks >= 2;
  plan.push_back(exclude ? Way::kPickNotPrimary : Way::kPick);
  plan.push_back(Way::kDirect);
  return plan;
}

Result<ConnPtr> route(Engine& engine, const Context::Ptr& ctx,
                                const std::string& target) {
  RouteInputs in;
  in.host = hostOf(target);
  engine.state().config().read([&](const Config& c) {
    in.drasso = c.Drasso;
    in.mode = c.PMode;
    in.hasServer = c.Server != nullptr;
  });
  if (!in.drasso || privateTarget(in.host)) return direct(ctx, target);

  std::vector<Link> links = activeLinks(engine.state().config());
  std::optional<Link> primary = engine.rates().primaryLink(links);
  std::shared_ptr<mux::Session> session;
  if (!(isSticky(in.host) && primary)) session = engine.liveSession();
  in.activeLinks = links.size();
  in.hasPrimary = primary.has_value();
  in.primaryBusy = primary && engine.rates().busy(*primary);
  in.sessionLive = session != nullptr;

  Result<ConnPtr> last{nullptr, errOther("no way")};
  for (Way w : routePlan(in)) {
    switch (w) {
      case Way::kDirect:
        return direct(ctx, target);
      case Way::kPrimary:
        last = viaLink(ctx, target, *primary);
        break;
      case Way::kStream:
        last = viaStream(session, target);
        break;
      case Way::kPick:
      case Way::kPickNotPrimary: {
        auto link = engine.picker().pick(in.host, links, w == Way::kPickNotPrimary ? primary->Name : "");
        if (!link) continue;
        last = viaLink(ctx, target, *link);
        break;
      }
    }
    if (!last.second) return last;
  }
  return last;
}

void LinkPicker::setDrawForTest(std::function<double()> d) {
  std::lock_guard<std::mutex> lock(mu_);
  drawForTest_ = std::move(d);
}

}  // namespace vd
