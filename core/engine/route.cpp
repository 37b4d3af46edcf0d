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
#include "core/state/config.h"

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

struct Pick {
  std::string link;
  Clock::time_point at;
};

std::mutex pickMu;
std::map<std::string, Pick> picked;  // guarded by pickMu
std::mt19937_64 rng{std::random_device{}()};  // guarded by pickMu
std::function<double()> drawForTest;          // guarded by pickMu

double draw() {
  if (drawForTest) return drawForTest();
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

std::string hostOf(const std::string& target) {
  std::string host, port;
  if (!splitHostPort(target, host, port)) return std::string();
  return host;
}

std::pair<ConnPtr, Error> viaLink(const Context::Ptr& ctx, const std::string& target,
                                  const Link& link) {
  auto [c, err] = dialOn(ctx, "tcp", target, link);
  return {ConnPtr(std::move(c)), err};
}

std::pair<ConnPtr, Error> viaStream(const std::shared_ptr<mux::Session>& s,
                                    const std::string& target) {
  auto [stream, err] = s->Open(target);
  if (err) return {nullptr, err};
  return {std::make_shared<streamConn>(std::move(stream)), Error()};
}

}  // namespace

std::vector<Link> activeLinks() {
  LinkList all = listLinks();
  std::vector<Link> out;
  std::lock_guard<std::mutex> lock(cfgMu);
  for (const Link& l : *all)
    if (!cfg.isOff(l.Name)) out.push_back(l);
  return out;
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

std::optional<Link> pickLink(const std::string& host, const std::vector<Link>& links,
                             const std::string& exclude) {
  std::lock_guard<std::mutex> lock(pickMu);
  Clock::time_point now = Clock::now();
  // Old choices are of no use any more; drop them so the memory stays small.
  for (auto it = picked.begin(); it != picked.end();) {
    if (now - it->second.at >= kReuse)
      it = picked.erase(it);
    else
      ++it;
  }
  if (auto it = picked.find(host); it != picked.end()) {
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
    double base = weightOf(*cands[i]);
    double v = base;
    double r = rateOf(cands[i]->Name).in / 1e6;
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
  picked[host] = Pick{win->Name, now};
  return *win;
}

std::pair<ConnPtr, Error> direct(const Context::Ptr& ctx, const std::string& target) {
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

std::pair<ConnPtr, Error> route(const Context::Ptr& ctx, const std::string& target) {
  RouteInputs in;
  in.host = hostOf(target);
  {
    std::lock_guard<std::mutex> lock(cfgMu);
    in.drasso = cfg.Drasso;
    in.mode = cfg.PMode;
    in.hasServer = cfg.Server != nullptr;
  }
  if (!in.drasso || privateTarget(in.host)) return direct(ctx, target);

  std::vector<Link> links = activeLinks();
  std::optional<Link> primary = primaryLink(links);
  std::shared_ptr<mux::Session> session;
  if (!(isSticky(in.host) && primary)) session = liveSession();
  in.activeLinks = links.size();
  in.hasPrimary = primary.has_value();
  in.primaryBusy = primary && busy(*primary);
  in.sessionLive = session != nullptr;

  std::pair<ConnPtr, Error> last{nullptr, errOther("no way")};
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
        auto link = pickLink(in.host, links, w == Way::kPickNotPrimary ? primary->Name : "");
        if (!link) continue;
        last = viaLink(ctx, target, *link);
        break;
      }
    }
    if (!last.second) return last;
  }
  return last;
}

IoResult streamConn::Read(uint8_t* p, size_t n) { return s_->Read(p, n); }
IoResult streamConn::Write(const uint8_t* p, size_t n) { return s_->Write(p, n); }
void streamConn::Close() { s_->Close(); }
Error streamConn::CloseWrite() { return s_->CloseWrite(); }
void streamConn::SetReadDeadline(Deadline d) { s_->SetReadDeadline(d); }

void setPickDrawForTest(std::function<double()> d) {
  std::lock_guard<std::mutex> lock(pickMu);
  drawForTest = std::move(d);
}

void resetPickMemoryForTest() {
  std::lock_guard<std::mutex> lock(pickMu);
  picked.clear();
}

}  // namespace vd
