#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/base/time.h"
#include "core/links/links.h"
#include "core/loop/event_loop.h"
#include "core/net/conn.h"
#include "core/state/config.h"
#include "core/sync/mutex.h"

namespace vd {

// Which way one proxied connection leaves the PC: direct, over one chosen
// link, or as a stream of the multiplexer session.

class Engine;
class Rates;

// listLinks without the links the user switched off, in list order.
std::vector<Link> activeLinks(const ConfigStore& config);
// Banking and sign-in services stay on the primary link.
bool isSticky(const std::string& host);
// Local and private targets always go direct.
bool privateTarget(const std::string& host);
// The weighted random choice of a link for a host, and its memory of the
// choices. Its lock is taken after the runners' and before the rates'.
class LinkPicker {
 public:
  explicit LinkPicker(const Rates& rates);
  LinkPicker(const LinkPicker&) = delete;
  LinkPicker& operator=(const LinkPicker&) = delete;

  // A link for the host, remembered for 10 s. exclude names a link that must
  // not be chosen (empty: none).
  std::optional<Link> pick(const std::string& host, const std::vector<Link>& links,
                           const std::string& exclude);
  // Test seam: the choice draws from this in place of the random source.
  void setDrawForTest(std::function<double()> draw);

 private:
  struct Choice {
    std::string link;
    Clock::time_point at;
  };
  double draw() REQUIRES(mu_);

  const Rates& rates_;
  Mutex mu_;
  std::map<std::string, Choice> picked_ GUARDED_BY(mu_);
  std::mt19937_64 rng_ GUARDED_BY(mu_);
  std::function<double()> drawForTest_ GUARDED_BY(mu_);
};
// The ways route tries for one target, in order; the first that yields a
// connection wins.
enum class Way { kDirect, kPrimary, kStream, kPick, kPickNotPrimary };

struct RouteInputs {
  std::string host;
  bool drasso = false;
  std::string mode;
  bool hasServer = false;
  bool sessionLive = false;
  size_t activeLinks = 0;
  bool hasPrimary = false;
  bool primaryBusy = false;
};
// A sticky host whose primary dial fails goes direct at once: its plan then
// holds only those two ways.
std::vector<Way> routePlan(const RouteInputs& in);

// One routing under way (route below).
class RouteJob;
using RouteDone = std::function<void(Result<ConnPtr>)>;

// Routing of one proxied connection to "host:port": direct, over one link, or
// as a stream of the live session, the first way of its plan that gives a
// connection. Runs on the loop without ever waiting there (every dial is a
// ConnectJob; each allows 10 s, so a connection for which every way fails
// has its error after at most three). done runs on the loop once, never
// inside route(), with the connection or the last way's error. The caller
// keeps the job while it wants the result; dropping it ends the dials.
[[nodiscard]] std::shared_ptr<RouteJob> route(Engine& engine, EventLoop& loop,
                                              const std::string& target, RouteDone done);

}  // namespace vd
