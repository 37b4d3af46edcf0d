/*
 * Builds and sends the stats event once a second. statsLoop wakes each second, reads the current
 * link list and feeds it to the rate sampler. It starts a background ping of every link on the
 * first pass, then again once 15 seconds have passed, and emits the event that statsEvent builds.
 * statsEvent reads one copy of the configuration and of the runners, gives each link a state word,
 * its rates and its ping, and adds totals and each link's share of the download.
 */
#include "core/engine/stats.h"

#include <cmath>

#include "core/base/test_seams.h"
#include "core/engine/engine.h"
#include "core/engine/rates.h"
#include "core/mux/session.h"
#include "core/sync/thread.h"

namespace vd {

namespace {

// A public anycast resolver that accepts TCP on port 443; only the connect is
// timed, nothing is sent.
const char kPingTarget[] = "1.1.1.1:443";
constexpr auto kPingEvery = std::chrono::seconds(15);
constexpr auto kPingLimit = std::chrono::seconds(3);

std::string pingTarget() {
  // Tests point the pings at a target of their own; nothing may leave the
  // machine from a test.
  const std::string& t = testSeams().pingTarget;
  return t.empty() ? kPingTarget : t;
}

// The checks run in a fixed order and the first match wins, so a switched-off link is "off" even
// with bonding on. Example: with bonding on in "bond" mode, a runner that is not live and has
// fails at 2 gives "connecting"; at 3 it gives "error".
const char* stateWord(const Link& link, bool off, bool drasso, const std::string& mode,
                      const std::optional<Link>& primary, const Engine::RunnerView* run) {
  if (off) return "off";
  if (!drasso) return "ready";
  if (mode == "main" && primary && primary->Name == link.Name) return "main";
  if (run && run->live) return run->stalled ? "stalled" : "bonded";
  if (!run) return "spread";
  if (run->fails >= 3) return "error";
  return "connecting";
}

}  // namespace

double directPing(const Link& link) {
  double result = -1;
  const std::string target = pingTarget();
  // Each try gets its own 3-second limit. A failed dial is skipped, and only the fastest
  // successful connect counts.
  for (int i = 0; i < 3; i++) {
    Context::Ptr ctx = Context::withTimeout(nullptr, kPingLimit);
    Clock::time_point start = Clock::now();
    auto [conn, err] = dialOn(ctx, "tcp", target, link);
    Clock::duration took = Clock::now() - start;
    ctx->cancel();
    if (err) continue;
    conn->Close();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    // Dividing microseconds by 1000 keeps three decimals: 12345 us gives 12.345 ms.
    double ms = static_cast<double>(us) / 1000.0;
    if (result == -1 || result > ms) result = ms;
  }
  return result;
}

JValue statsEvent(Engine& engine, const std::vector<Link>& links) {
  // A copy, so every row reads the same settings even if the configuration changes meanwhile; mode
  // refers into this copy.
  const Config cfg = engine.state().config().get();
  const bool drasso = cfg.Drasso;
  const std::string& mode = cfg.PMode;
  std::vector<bool> off(links.size());
  for (size_t i = 0; i < links.size(); i++) off[i] = cfg.isOff(links[i].Name);
  Rates& rates = engine.rates();
  std::optional<Link> primary = rates.primaryLink(links);
  std::shared_ptr<mux::Session> session = engine.liveSession();

  const char* word;
  // Example: mode "bond" with no live session falls through to "spread". Any mode that is not four
  // characters long is "spread" too.
  if (!drasso) word = "off";
  else if (mode.size() != 4) word = "spread";
  else if (mode == "bond" && session) word = "bonded";
  else if (mode == "main" && primary) word = "main";
  else word = "spread";

  std::vector<JValue> rows;
  double down = 0, up = 0;
  {
    const std::map<std::string, Engine::RunnerView> runs = engine.runners();
    for (size_t i = 0; i < links.size(); i++) {
      const Link& l = links[i];
      Rate r = rates.rateOf(l.Name);
      auto it = runs.find(l.Name);
      const Engine::RunnerView* run = it == runs.end() ? nullptr : &it->second;
      const char* state = stateWord(l, off[i], drasso, mode, primary, run);
      JValue row = JValue::map();
      row.set("name", l.Name);
      row.set("label", l.Label);
      row.set("ip", l.ipText());
      row.set("on", !off[i]);
      row.set("state", state);
      row.set("down", r.in);
      row.set("up", r.out);
      row.set("ping", rates.pingOf(l.Name).value_or(0));
      if (std::string(state) == "error") row.set("msg", "Server nicht erreichbar");
      rows.push_back(std::move(row));
      down += r.in;
      up += r.out;
    }
  }
  JValue list = JValue::array();
  for (size_t i = 0; i < rows.size(); i++) {
    // Shares need the total, so they are added in this second pass. With no download at all the
    // share is left out rather than dividing by zero. Example: links at 30 and 10 give 0.75 and
    // 0.25.
    if (down > 0) {
      const JValue* d = rows[i].find("down");
      rows[i].set("share", d->number() / down);
    }
    list.push(std::move(rows[i]));
  }
  JValue m = JValue::map();
  m.set("down", down);
  m.set("up", up);
  m.set("links", std::move(list));
  m.set("mode", word);
  m.set("phone_waiting", false);
  m.set("order_wrong", false);
  return m;
}

void statsLoop(Engine& engine) {
  State& st = engine.state();
  Rates& rates = engine.rates();
  Deadline next = Clock::now() + std::chrono::seconds(1);
  bool pinged = false;
  Clock::time_point lastPing;
  for (;;) {
    if (st.quit()->waitUntil(next)) return;
    next += std::chrono::seconds(1);
    // Advancing by one second keeps the ticks from drifting. After a stall that left the deadline
    // in the past, the schedule restarts one second from now instead of firing the missed ticks
    // back to back.
    if (next < Clock::now()) next = Clock::now() + std::chrono::seconds(1);

    LinkList links = listLinks();
    rates.sample(*links);
    if (!pinged || Clock::now() - lastPing > kPingEvery) {
      bool all = true;
      for (const Link& l : *links) {
        // spawn comes before the && so every link is still tried after a failed spawn. The link is
        // captured by value because the task outlives this iteration.
        all = spawn([&rates, l] { rates.storePing(l.Name, directPing(l)); }) && all;
      }
      // A ping that found no task is tried again at the next second.
      if (all) {
        pinged = true;
        lastPing = Clock::now();
      }
    }
    st.emit("stats", statsEvent(engine, *links));
  }
}

}  // namespace vd
