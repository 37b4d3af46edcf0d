/*
 * Decides how one proxied connection leaves the machine and carries that out on an event loop.
 * routePlan turns the configuration, link state and target host into an ordered list of ways;
 * RouteJob reads those inputs once in begin, then walks the plan in next, where a session stream
 * succeeds or fails at once and each dial goes through a ConnectJob whose callback finishes or
 * resumes next with the following way. LinkPicker supplies the link for the pick ways, weighting
 * each link by its base weight less part of its current load and remembering a host's link for ten
 * seconds.
 */
#include "core/engine/route.h"

#include <map>
#include <random>

#include "core/base/encoding.h"
#include "core/base/test_seams.h"
#include "core/engine/engine.h"
#include "core/engine/rates.h"
#include "core/loop/connect_job.h"
#include "core/mux/session.h"
#include "core/net/ipaddr.h"
#include "core/net/socket.h"
#include "core/sync/mutex.h"

namespace vd {

namespace {

// Hosts whose connections must keep one source address: banks and sign-in
// services often tie a login to it.
const char* const kSticky[] = {
    "netbank",   "banking", "bank",   "auth",    "login",           "signin",    "sumup",
    "paypal",    "elster",  "steuer", "revolut", "account",         "sparkasse", "volksbank",
    "comdirect", "ing.de",  "dkb",    "n26",     "microsoftonline", "okta",      "accounts.google",
};

constexpr auto kReuse = std::chrono::seconds(10);

std::string hostOf(const std::string& target) {
  std::string host, port;
  // An unsplittable target gives an empty host, which privateTarget treats as private because it
  // has no dot.
  if (!splitHostPort(target, host, port)) return std::string();
  return host;
}

// A plain TCP connection through the system's routing.
DialOptions directOptions() {
  DialOptions o;
  o.network = "tcp";
  o.timeout = std::chrono::seconds(10);
  o.keepAliveSec = 30;
  return o;
}

}  // namespace

std::vector<Link> activeLinks(const ConfigStore& config) {
  // The links are listed before the configuration lock is taken, so only the filtering runs under
  // it.
  LinkList all = listLinks();
  return config.read([&](const Config& c) {
    std::vector<Link> out;
    for (const Link& l : *all)
      if (!c.isOff(l.Name)) out.push_back(l);
    return out;
  });
}

bool isSticky(const std::string& host) {
  // Matching is by substring of the lowercased host, so e.g. "oauth.example" is sticky through
  // "auth".
  std::string h = toLower(host);
  for (const char* k : kSticky)
    if (h.find(k) != std::string::npos) return true;
  return false;
}

bool privateTarget(const std::string& host) {
  // The routePrivate seam turns the check off so tests can send loopback targets through links.
  if (testSeams().routePrivate) return false;
  // Brackets are stripped from both ends so literals such as [::1] parse as addresses.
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
  // A name that is not an address is private only without a dot, e.g. "nas"; "local.example.com"
  // is not, as only the suffixes above count.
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
  MutexLock lock(mu_);
  Clock::time_point now = Clock::now();
  // Old choices are of no use any more; drop them so the memory stays small.
  for (auto it = picked_.begin(); it != picked_.end();) {
    if (now - it->second.at >= kReuse) it = picked_.erase(it);
    else ++it;
  }
  // A remembered link is reused only while it is still listed and not excluded; otherwise a fresh
  // choice overwrites the memory.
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
  // A link with incoming traffic loses half its Mbit/s from the base, floored at 15% of the base:
  // base 100 receiving 150 gives 100 - 75 = 25, receiving 190 gives 5, raised to 15.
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
  // The draw in [0, 1) is scaled to the sum and walked through the weights: with 25, 60, 30 a
  // scaled 30 passes e (leaving 5) and lands on w.
  double x = draw() * sum;
  // If the walk never lands, the last candidate wins.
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

std::vector<Way> routePlan(const RouteInputs& in) {
  if (!in.drasso || privateTarget(in.host)) return {Way::kDirect};
  // Sticky hosts never use the session or a random link while a primary exists.
  if (isSticky(in.host) && in.hasPrimary) return {Way::kPrimary, Way::kDirect};
  std::vector<Way> plan;
  if (in.mode == "bond" && in.sessionLive) plan.push_back(Way::kStream);
  // With fewer than two active links the primary is used even when busy, as no other link could
  // take its load.
  if (in.mode == "main" && in.hasPrimary && (!in.primaryBusy || in.activeLinks < 2))
    plan.push_back(Way::kPrimary);
  if (in.mode == "main" && in.hasServer && in.sessionLive) plan.push_back(Way::kStream);
  // Excluding the primary needs a second link; with one link the exclusion would leave nothing to
  // pick.
  bool exclude = in.mode == "main" && in.hasPrimary && in.activeLinks >= 2;
  plan.push_back(exclude ? Way::kPickNotPrimary : Way::kPick);
  plan.push_back(Way::kDirect);
  return plan;
}

// The ways of one plan tried in turn on the loop; the first connection, or
// the last way's error, goes to done.
class RouteJob : public std::enable_shared_from_this<RouteJob> {
 public:
  RouteJob(Engine& engine, EventLoop& loop, std::string target, RouteDone done)
      : engine_(engine), loop_(loop), target_(std::move(target)), done_(std::move(done)) {}

  // On the loop's thread. What the plan needs is read here, each under its
  // own lock and none across a call: nothing of it waits on the network.
  void begin() {
    // Keeps the job alive through begin, since a done called inside it may drop the caller's last
    // reference.
    std::shared_ptr<RouteJob> keep = shared_from_this();
    in_.host = hostOf(target_);
    engine_.state().config().read([&](const Config& c) {
      in_.drasso = c.Drasso;
      in_.mode = c.PMode;
      in_.hasServer = c.Server != nullptr;
    });
    // Links, primary and session are read only when the plan can use them; otherwise the plan is
    // all direct.
    if (in_.drasso && !privateTarget(in_.host)) {
      links_ = activeLinks(engine_.state().config());
      primary_ = engine_.rates().primaryLink(links_);
      // Sticky hosts with a primary never stream, so no session is fetched and sessionLive stays
      // false.
      if (!(isSticky(in_.host) && primary_)) session_ = engine_.liveSession();
      in_.activeLinks = links_.size();
      in_.hasPrimary = primary_.has_value();
      in_.primaryBusy = primary_ && engine_.rates().busy(*primary_);
      in_.sessionLive = session_ != nullptr;
    }
    plan_ = routePlan(in_);
    next();
  }

 private:
  // Tries the ways from the next one on, until one gives a connection or a
  // dial is under way.
  void next() {
    while (step_ < plan_.size()) {
      Way w = plan_[step_++];
      switch (w) {
        case Way::kDirect:
          // Every dial returns from next; the rest of the plan resumes in dialDone only if the
          // dial fails.
          return startDial(ConnectJob::start(loop_, target_, directOptions(), onDialed()));
        case Way::kPrimary:
          return startDial(dialOnLoop(loop_, "tcp", target_, *primary_, onDialed()));
        case Way::kStream: {
          auto [stream, err] = session_->Open(target_);
          if (!err) return finish({std::move(stream), Error()});
          last_ = err;
          break;
        }
        case Way::kPick:
        case Way::kPickNotPrimary: {
          // primary_ is set here: routePlan adds kPickNotPrimary only with hasPrimary.
          auto link = engine_.picker().pick(in_.host, links_,
                                            w == Way::kPickNotPrimary ? primary_->Name : "");
          // No candidate: move on without touching last_, so an earlier way's error is kept.
          if (!link) break;
          return startDial(dialOnLoop(loop_, "tcp", target_, *link, onDialed()));
        }
      }
    }
    // Reached only when no way started a dial or gave a connection.
    finish({nullptr, last_ ? last_ : errOther("dial " + target_ + ": no way")});
  }

  void startDial(std::shared_ptr<ConnectJob> job) { dial_ = std::move(job); }

  ConnectJob::Done onDialed() {
    // Holding only a weak reference lets the job be dropped mid-dial; a result arriving afterwards
    // is discarded.
    return [weak = weak_from_this()](Result<std::unique_ptr<SocketConn>> r) {
      if (auto j = weak.lock()) j->dialDone(std::move(r));
    };
  }

  void dialDone(Result<std::unique_ptr<SocketConn>> r) {
    std::shared_ptr<RouteJob> keep = shared_from_this();
    // The finished dial is released before next may store another.
    dial_.reset();
    if (!r.second) return finish({ConnPtr(std::move(r.first)), Error()});
    last_ = r.second;
    next();
  }

  void finish(Result<ConnPtr> r) {
    // done_ is emptied before the call, so no later path can run it a second time.
    RouteDone done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(r));
  }

  Engine& engine_;
  EventLoop& loop_;
  const std::string target_;
  RouteDone done_;  // empty once called
  RouteInputs in_;
  std::vector<Link> links_;
  std::optional<Link> primary_;
  std::shared_ptr<mux::Session> session_;
  std::vector<Way> plan_;
  size_t step_ = 0;
  Error last_;                        // of the last way tried
  std::shared_ptr<ConnectJob> dial_;  // the dial under way
};

std::shared_ptr<RouteJob> route(Engine& engine, EventLoop& loop, const std::string& target,
                                RouteDone done) {
  auto job = std::make_shared<RouteJob>(engine, loop, target, std::move(done));
  // begin runs on a later turn of the loop, never inside route, and only if the caller still holds
  // the job.
  loop.post([weak = std::weak_ptr<RouteJob>(job)] {
    if (auto j = weak.lock()) j->begin();
  });
  return job;
}

void LinkPicker::setDrawForTest(std::function<double()> d) {
  MutexLock lock(mu_);
  drawForTest_ = std::move(d);
}

}  // namespace vd
