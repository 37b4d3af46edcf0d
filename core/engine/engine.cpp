#include "core/engine/engine.h"

#include <thread>

#include "core/base/crypto.h"
#include "core/base/encoding.h"
#include "core/base/release.h"
#include "core/base/scope.h"
#include "core/engine/rates.h"
#include "core/mux/hello.h"
#include "core/mux/session.h"
#include "core/net/ipaddr.h"
#include "core/sync/thread.h"
#include "core/tlsutil/tlsutil.h"

namespace vd {

namespace {

constexpr auto kTick = std::chrono::seconds(2);
constexpr auto kAttemptLimit = std::chrono::seconds(12);
constexpr auto kProbeDial = std::chrono::seconds(8);
// How long the streams of a session without tunnels wait for one: about as
// long as a server keeps them. Then their connections end, as over a lost
// link, instead of waiting for a tunnel that may never come (the feature
// switched off, the server gone).
constexpr auto kStreamsWithoutTunnel = std::chrono::minutes(2);

std::string serverAddress(const Server& s) { return joinHostPort(s.Host, std::to_string(s.Port)); }

std::string keyText(const Server& s) {
  return s.Host + "|" + std::to_string(s.Port) + "|" + s.Key + "|" + s.Pin;
}

}  // namespace

Engine::Engine(State& st) : st_(st), rates_(st), picker_(rates_), runs_(std::make_shared<Runs>()) {}

Engine::~Engine() { resetSession(); }

std::map<std::string, Link> Engine::wantTunnels(const std::vector<Link>& links) const {
  const Config cfg = st_.config().get();
  std::vector<bool> off(links.size());
  for (size_t i = 0; i < links.size(); i++) off[i] = cfg.isOff(links[i].Name);
  const std::string& mode = cfg.PMode;
  std::map<std::string, Link> want;
  if (!cfg.Drasso || !cfg.Server) return want;
  std::optional<Link> primary = rates_.primaryLink(links);
  size_t usable = 0;
  for (size_t i = 0; i < links.size(); i++) usable += off[i] ? 0 : 1;
  for (size_t i = 0; i < links.size(); i++) {
    if (off[i]) continue;
    // In mode "main" the primary carries connections directly; it takes a
    // tunnel only when it is the only usable link.
    if (mode == "main" && usable > 1 && primary && primary->Name == links[i].Name) continue;
    want.emplace(links[i].Name, links[i]);
  }
  return want;
}

namespace {

Result<std::unique_ptr<Conn>> tlsOver(const Context::Ptr& ctx, std::unique_ptr<SocketConn> tcp,
                                      const std::string& pin) {
  return tlsutil::clientHandshake(ctx, std::move(tcp), tlsutil::Client(pin));
}

// One attempt to build a tunnel over the link and attach it to the session.
Result<std::shared_ptr<mux::Tunnel>> connectTunnel(const Context::Ptr& ctx,
                                                   const std::shared_ptr<mux::Session>& session,
                                                   const Server& server, const Link& link,
                                                   const SessionId& sid) {
  auto [token, kerr] = serverKey(server.Key);
  if (kerr) return {nullptr, kerr};
  Context::Ptr attempt = Context::withTimeout(ctx, kAttemptLimit);
  ScopeExit release([&] { attempt->cancel(); });

  auto [tcp, derr] = dialOn(attempt, "tcp", serverAddress(server), link);
  if (derr) return {nullptr, derr};
  // A tunnel without these would still carry data, but its pings would
  // wait behind seconds of queue: the attempt fails instead.
  if (Error e = tcp->setNoDelay(true)) return {nullptr, e};
  if (Error e = tcp->setUnsentLimit(mux::kTunnelUnsent)) return {nullptr, e};
  auto [tls, terr] = tlsOver(attempt, std::move(tcp), server.Pin);
  if (terr) return {nullptr, terr};
  auto [code, herr] =
      mux::ClientHello(*tls, std::string(kPlatform) + " · " + link.Label, token, sid);
  if (herr) {
    tls->Close();
    return {nullptr, herr};
  }
  // The server holds nothing of this session: its open streams cannot go on.
  if (code == mux::kHelloNewSession && session->StreamCount() > 0) session->ResetStreams();
  return {session->AddTunnel(ConnPtr(std::move(tls))), Error()};
}

}  // namespace

void Engine::dialLoop(std::shared_ptr<Runs> runs, std::shared_ptr<LinkRun> run,
                      std::shared_ptr<mux::Session> session, Server server, SessionId sid) {
  auto pause = std::chrono::seconds(1);
  while (!run->ctx->canceled()) {
    auto [tun, err] = connectTunnel(run->ctx, session, server, run->link, sid);
    {
      MutexLock lock(runs->mu);
      if (err) {
        run->fails++;
      } else {
        run->tun = tun;
        run->fails = 0;
      }
    }
    if (!err) {
      waitAny({run->ctx->cancelEvent(), tun->Done()}, kNoDeadline);
      if (run->ctx->canceled()) {
        tun->Kill();
        return;
      }
      MutexLock lock(runs->mu);
      run->tun = nullptr;
      pause = std::chrono::seconds(1);
    }
    if (run->ctx->sleepFor(pause)) return;
    if (pause < std::chrono::seconds(10)) pause *= 2;
  }
}

void Engine::Runs::cancelAllLocked() {
  for (auto& [name, run] : byName) run->ctx->cancel();
  byName.clear();
}

void Engine::syncTunnels() {
  LinkList links = listLinks();
  std::map<std::string, Link> want = wantTunnels(*links);
  ServerPtr server = st_.config().read([](const Config& c) { return c.Server; });
  Runs& r = *runs_;
  // A replaced session that no task could be started for is closed here,
  // once the lock is let go.
  std::shared_ptr<mux::Session> closeHere;
  ScopeExit closeLate([&] {
    if (closeHere) closeHere->Close();
  });
  MutexLock lock(r.mu);
  if (r.session) r.session->ResetStreamsWhenAlone(kStreamsWithoutTunnel);
  if (want.empty() || !server) {
    // The session stays: a later pass for the same server reuses it and its
    // open streams go on once tunnels are back (within the limit above).
    r.cancelAllLocked();
    return;
  }
  std::string key = keyText(*server);
  if (!r.session || key != r.sessionKey) {
    if (serverKey(server->Key).second) {
      // No usable key: nothing may keep running for the old server either.
      r.cancelAllLocked();
      return;
    }
    if (auto old = r.session) {
      if (!spawn([old] { old->Close(); })) closeHere = std::move(old);
    }
    r.session = mux::NewSession(st_.sessionID());
    r.sessionKey = key;
    r.cancelAllLocked();
  }
  for (auto it = r.byName.begin(); it != r.byName.end();) {
    auto w = want.find(it->first);
    if (w == want.end() || w->second.IP != it->second->link.IP) {
      it->second->ctx->cancel();
      it = r.byName.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [name, link] : want) {
    if (r.byName.count(name)) continue;
    auto run = std::make_shared<LinkRun>();
    run->link = link;
    run->ctx = Context::withCancel(nullptr);
    // Without its task a runner would show as trying for ever: the next
    // pass tries again.
    if (!spawn([runs = runs_, run, session = r.session, copy = *server, sid = st_.sessionID()] {
          dialLoop(runs, run, session, copy, sid);
        }))
      continue;
    r.byName[name] = run;
  }
}

Result<Bytes> serverKey(const std::string& text) {
  auto b = hexDecode(trimSpace(text));
  if (!b || b->size() != 32) return {Bytes(), errOther("ungültiger Server-Schlüssel")};
  return {std::move(*b), Error()};
}

void Engine::linkManager() {
  Deadline nextTick = Clock::now() + kTick;
  syncTunnels();
  for (;;) {
    st_.kicks().wait(nextTick);
    if (st_.quitting()) break;
    if (Clock::now() >= nextTick) nextTick = Clock::now() + kTick;
    syncTunnels();
  }
  resetSession();
}

void Engine::resetSession() {
  std::shared_ptr<mux::Session> old;
  {
    MutexLock lock(runs_->mu);
    old = std::move(runs_->session);
    runs_->session = nullptr;
    runs_->sessionKey.clear();
    runs_->cancelAllLocked();
  }
  if (old) old->Close();
}

std::shared_ptr<mux::Session> Engine::liveSession() const {
  MutexLock lock(runs_->mu);
  if (!runs_->session) return nullptr;
  for (const auto& [name, run] : runs_->byName)
    if (run->tun && !run->tun->Dead()) return runs_->session;
  return nullptr;
}

void Engine::adoptSessionForTest(std::shared_ptr<mux::Session> session,
                                 std::shared_ptr<mux::Tunnel> tunnel, const Link& link) {
  auto run = std::make_shared<LinkRun>();
  run->link = link;
  run->ctx = Context::withCancel(nullptr);
  run->tun = std::move(tunnel);
  MutexLock lock(runs_->mu);
  runs_->session = std::move(session);
  runs_->byName[link.Name] = run;
}

std::map<std::string, Engine::RunnerView> Engine::runners() const {
  std::map<std::string, RunnerView> out;
  MutexLock lock(runs_->mu);
  for (const auto& [name, run] : runs_->byName) {
    RunnerView& v = out[name];
    v.live = run->tun && !run->tun->Dead();
    v.stalled = v.live && run->tun->IsStalled();
    v.fails = run->fails;
  }
  return out;
}

Error probeServer(const Server& s, Clock::duration timeout) {
  Context::Ptr ctx = Context::withTimeout(nullptr, timeout);
  ScopeExit release([&] { ctx->cancel(); });
  auto [token, kerr] = serverKey(s.Key);
  if (kerr) return kerr;
  DialOptions o;
  o.timeout = kProbeDial;
  auto [tcp, derr] = dialTcp(ctx, serverAddress(s), o);
  if (derr) return derr;
  auto [tls, terr] = tlsOver(ctx, std::move(tcp), s.Pin);
  if (terr) return terr;
  // A fresh id: a probe must never touch the streams of this core's session.
  SessionId sid{};
  if (!randomBytes(sid.data(), sid.size())) return errOther("keine Zufallszahlen");
  auto left = ctx->deadline() - Clock::now();
  if (left > mux::kHelloTimeout) left = mux::kHelloTimeout;
  if (left <= Clock::duration::zero()) left = std::chrono::milliseconds(1);
  auto [code, herr] = mux::ClientHello(*tls, VD_PLATFORM " · Prüfung", token, sid,
                                       std::chrono::ceil<std::chrono::milliseconds>(left));
  (void)code;
  tls->Close();
  return herr;
}

}  // namespace vd
