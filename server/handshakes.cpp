#include "server/handshakes.h"

#include "core/base/crypto.h"
#include "core/mux/hello.h"
#include "core/mux/tunnel_estimates.h"
#include "core/net/ipaddr.h"
#include "core/tlsutil/tlsconn.h"
#include "server/memory.h"
#include "server/server.h"

namespace vd::server {

namespace {

using namespace std::chrono_literals;

// How often the summary of failed starts is looked at; it says when it is due.
constexpr auto kTellEvery = 5s;
// Sockets handed to a loop (to start, or to close) that it has not taken
// yet, beyond which the accepting thread waits: a loop that falls behind
// must not make the descriptors grow past the caps.
constexpr int kMostInFlight = 64;
// Memory freed by a flood goes back to the system once the starts under way
// are down to a quarter of their highest since the last time.
constexpr size_t kGiveBackFrom = 256;

}  // namespace

struct Handshakes::Pending {
  StartGate::Id id = 0;
  size_t loop = 0;
  std::string peer;
  std::unique_ptr<SocketConn> tcp;        // until its first bytes
  std::unique_ptr<tlsutil::TlsConn> tls;  // from then on
  bool handshook = false;
  Bytes hello;  // what came of it, once the handshake is done
  size_t got = 0, need = mux::kHelloFixedLen;
  bool replying = false, replyTaken = false;
  uint8_t reply = 0;
  std::shared_ptr<mux::Session> session;  // none: the key is unknown
  EventLoop::Id watch = 0, timer = 0;
  uint32_t want = kReadable;

  ~Pending() {
    if (!hello.empty()) secureZero(hello.data(), hello.size());  // it holds the key
    if (tls) tls->Close();
  }
};

Handshakes::Handshakes(tlsutil::ServerConfigPtr tls, ServerState& state, StartLimits limits)
    : tls_(std::move(tls)), state_(state), gate_(limits) {
  EventLoop& l = mux::muxLoop(0);
  l.post([this, &l] { tellTimer_ = l.after(kTellEvery, [this] { tell(); }); });
}

Handshakes::~Handshakes() = default;

void Handshakes::posted(EventLoop& l, std::function<void()> fn, bool closes) {
  {
    MutexLock lk(mu_);
    inFlight_++;
    closing_ += closes;
  }
  l.post([this, fn = std::move(fn), closes] {
    fn();
    MutexLock lk(mu_);
    inFlight_--;
    closing_ -= closes;
    roomCv_.notifyOne();
  });
}

void Handshakes::admit(std::unique_ptr<SocketConn> tcp) {
  std::string peer = tcp->RemoteAddr();
  std::string host, port;
  std::optional<IpAddr> ip;
  if (splitHostPort(peer, host, port)) ip = parseIp(host);
  const std::string source = ip ? sourceKey(*ip) : peer;
  std::vector<StartGate::Id> closing;
  StartGate::Id id;
  {
    MutexLock lk(mu_);
    id = gate_.admit(source, Clock::now(), closing);
    for (size_t i = 0; i < closing.size(); i++)
      failed_.count(StartFailure::kOverCap, "for " + peer);
    highest_ = std::max(highest_, gate_.size());
  }
  closeSoon(closing);
  const size_t n = mux::muxLoopCount();
  // The socket travels in a shared holder: a posted task must be copyable.
  auto holder = std::make_shared<std::unique_ptr<SocketConn>>(std::move(tcp));
  posted(
      mux::muxLoop(id % n),
      [this, id, n, holder, peer = std::move(peer)]() mutable {
        start(id % n, id, std::move(*holder), std::move(peer));
      },
      false);
  // The next accept waits until those closed for this one are: the sockets
  // held stay within the caps.
  MutexLock lk(mu_);
  while (inFlight_ >= kMostInFlight || closing_ != 0) roomCv_.wait(lk);
}

void Handshakes::closeSoon(const std::vector<StartGate::Id>& ids) {
  const size_t n = mux::muxLoopCount();
  for (StartGate::Id id : ids) {
    EventLoop& l = mux::muxLoop(id % n);
    if (l.inLoopThread()) {
      drop(id % n, id);
    } else {
      posted(
          l, [this, id, n] { drop(id % n, id); }, true);
    }
  }
}

void Handshakes::start(size_t loop, StartGate::Id id, std::unique_ptr<SocketConn> tcp,
                       std::string peer) {
  Deadline deadline;
  {
    MutexLock lk(mu_);
    auto d = gate_.deadlineOf(id);
    // Closed for a newer one before it got here.
    if (!d) return;
    deadline = *d;
  }
  EventLoop& l = mux::muxLoop(loop);
  auto p = std::make_unique<Pending>();
  p->id = id;
  p->loop = loop;
  p->peer = std::move(peer);
  const int fd = tcp->fd();
  p->tcp = std::move(tcp);
  auto find = [this, loop, id]() -> Pending* {
    auto& conns = loops_[loop].conns;
    auto it = conns.find(id);
    return it == conns.end() ? nullptr : it->second.get();
  };
  p->watch = l.watch(fd, kReadable, [this, find](uint32_t) {
    if (Pending* q = find()) onReady(*q);
  });
  if (!p->watch) {
    MutexLock lk(mu_);
    gate_.leave(id);
    return;
  }
  p->timer = l.at(deadline, [this, find] {
    if (Pending* q = find()) {
      q->timer = 0;
      fail(*q, StartFailure::kTimedOut, "no hello in time");
    }
  });
  loops_[loop].conns.emplace(id, std::move(p));
}

void Handshakes::onReady(Pending& p) {
  auto waitFor = [&](uint32_t want) {
    if (want != p.want && mux::muxLoop(p.loop).setWant(p.watch, want)) p.want = want;
  };
  if (!p.tls) {
    // Its first bytes: the TLS state is made, under the cap of those.
    std::vector<StartGate::Id> closing;
    {
      MutexLock lk(mu_);
      gate_.started(p.id, closing);
      for (size_t i = 0; i < closing.size(); i++)
        failed_.count(StartFailure::kOverCap, "for " + p.peer);
    }
    closeSoon(closing);
    auto [tls, err] = tlsutil::serverConn(std::move(p.tcp), tls_);
    if (err) return fail(p, StartFailure::kTls, err.message());
    p.tls = std::move(tls);
  }
  if (!p.handshook) {
    auto [done, err] = p.tls->TryHandshake();
    if (err) return fail(p, StartFailure::kTls, err.message());
    if (!done) return waitFor(p.tls->WritePending() ? kReadable | kWritable : kReadable);
    p.handshook = true;
    p.hello.resize(mux::kHelloFixedLen + mux::kMaxLabelLen);
  }
  if (!p.replying) {
    while (p.got < p.need) {
      IoResult r = p.tls->TryRead(p.hello.data() + p.got, p.need - p.got);
      if (r.err)
        return fail(p, StartFailure::kHello,
                    r.err.is_eof() ? "ended before its hello" : r.err.message());
      if (r.n == 0) return waitFor(p.tls->WritePending() ? kReadable | kWritable : kReadable);
      p.got += r.n;
      auto [len, bad] = mux::helloLength(p.hello.data(), p.got);
      if (bad) return fail(p, StartFailure::kHello, bad.message());
      p.need = len;
    }
    mux::HelloIn in = mux::parseHello(p.hello.data(), p.got, state_.tokens());
    secureZero(p.hello.data(), p.hello.size());
    p.hello.clear();
    p.reply = mux::kHelloUnknownKey;
    if (in.tokenKnown) {
      std::tie(p.session, p.reply) = state_.join(in.sid, in.key);
      if (!p.session)
        return fail(p, StartFailure::kSessionsFull, "a new session of a key at its bound");
    }
    p.replying = true;
  }
  // Only the reply is waited for now: what the peer sends after its hello
  // is the tunnel's to read.
  if (!p.replyTaken) {
    IoResult w = p.tls->TryWrite(&p.reply, 1);
    if (w.err) return fail(p, StartFailure::kHello, "reply: " + w.err.message());
    p.replyTaken = w.n == 1;
  }
  if (p.replyTaken && p.tls->WritePending()) {
    IoResult w = p.tls->TryWrite(nullptr, 0);
    if (w.err) return fail(p, StartFailure::kHello, "reply: " + w.err.message());
  }
  if (!p.replyTaken || p.tls->WritePending()) return waitFor(kWritable);
  // The client learns of a refusal from the reply; the connection ends.
  if (!p.session) return fail(p, StartFailure::kUnknownKey, "unknown key");
  handOver(p);
}

void Handshakes::handOver(Pending& p) {
  EventLoop& l = mux::muxLoop(p.loop);
  l.unwatch(p.watch);
  if (p.timer) l.cancel(p.timer);
  {
    MutexLock lk(mu_);
    gate_.leave(p.id);
  }
  std::unique_ptr<tlsutil::TlsConn> tls = std::move(p.tls);
  std::shared_ptr<mux::Session> session = std::move(p.session);
  loops_[p.loop].conns.erase(p.id);
  // As on the core's side: what the server sends must not pile up unsent
  // in the system, or the tunnel's window grows with its own queue.
  tls->SetUnsentLimit(mux::kTunnelUnsent);
  tls->ReserveBuffers();
  // From here on the tunnel owns the connection.
  session->AddTunnel(ConnPtr(std::move(tls)));
}

void Handshakes::fail(Pending& p, StartFailure why, const std::string& what) {
  count(why, p.peer + ": " + what);
  const size_t loop = p.loop;
  const StartGate::Id id = p.id;
  {
    MutexLock lk(mu_);
    gate_.leave(id);
  }
  drop(loop, id);
}

void Handshakes::drop(size_t loop, StartGate::Id id) {
  auto& conns = loops_[loop].conns;
  auto it = conns.find(id);
  if (it == conns.end()) return;
  EventLoop& l = mux::muxLoop(loop);
  l.unwatch(it->second->watch);
  if (it->second->timer) l.cancel(it->second->timer);
  conns.erase(it);
}

void Handshakes::count(StartFailure why, const std::string& example) {
  std::optional<std::string> line;
  {
    MutexLock lk(mu_);
    failed_.count(why, example);
    line = failed_.due(Clock::now());
  }
  if (line) logLine(*line);
}

void Handshakes::tell() {
  std::optional<std::string> line;
  bool giveBack = false;
  {
    MutexLock lk(mu_);
    line = failed_.due(Clock::now());
    if (highest_ >= kGiveBackFrom && gate_.size() * 4 <= highest_) {
      giveBack = true;
      highest_ = gate_.size();
    }
  }
  if (line) logLine(*line);
  if (giveBack) giveBackFreeMemory();
  tellTimer_ = mux::muxLoop(0).after(kTellEvery, [this] { tell(); });
}

}  // namespace vd::server
