#include "core/proxy/proxy.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/scope.h"
#include "core/engine/engine.h"
#include "core/engine/route.h"
#include "core/net/ipaddr.h"
#include "core/net/socket.h"
#include "core/proxy/http_head.h"
#include "core/proxy/socks.h"
#include "core/state/config.h"
#include "core/sync/thread.h"

namespace vd {

const char kStatusResponse[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "Velquin Drasso l\xc3\xa4uft.\n";

namespace {

constexpr int kDefaultPort = 52577;
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
constexpr char kPacPath[] = "/velquin-drasso.pac";
constexpr char kSelf[] = "127.0.0.1";

const char kConnectOk[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
const char kConnectFailed[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
const char kForwardFailed[] =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// An absolute URL of another scheme than http: forwarding it would send in
// clear what the client meant to send encrypted (https) or speak the wrong
// protocol (ftp).
const char kSchemeRefused[] =
    "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The loops that carry the proxy's connections and their dials.
constexpr size_t kLoops = 2;
// What one read takes from a client that is still sending its request.
constexpr size_t kHeadRead = 16 * 1024;

// Whether a plain request's URL names this proxy: no host at all (origin
// form), or our own address with our own port. Any other port of 127.0.0.1
// is somebody's local server, which the request must reach.
bool isSelf(const std::string& urlHost, int ownPort) {
  if (urlHost.empty()) return true;
  std::string h, p;
  if (!splitHostPort(urlHost, h, p)) {
    h = urlHost;
    p = "80";
  }
  return h == kSelf && ownPort != 0 && p == std::to_string(ownPort);
}

// "host:port" for a host that may lack its port; an IPv6 host gets brackets.
std::string withDefaultPort(const std::string& host, const char* port) {
  std::string h, p;
  if (splitHostPort(host, h, p)) return host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host + ":" + port;
  return joinHostPort(host, port);
}

// The bytes of a SOCKS dialogue so far, read by its parser as if they were
// the whole dialogue. Running past them marks the reader starved, and tells
// how many bytes the parser needs before it can get further.
class Received : public ByteReader {
 public:
  explicit Received(std::string_view s) : s_(s) {}
  bool starved() const { return starved_; }
  size_t used() const { return off_; }
  size_t need() const { return need_; }

  Error ReadFull(uint8_t* p, size_t n) override {
    if (s_.size() - off_ < n) {
      starved_ = true;
      need_ = off_ + n;
      off_ = s_.size();
      return errUnexpectedEof();
    }
    if (n > 0) std::memcpy(p, s_.data() + off_, n);
    off_ += n;
    return Error();
  }

 private:
  std::string_view s_;
  size_t off_ = 0;
  size_t need_ = 0;
  bool starved_ = false;
};

}  // namespace

std::string pacScript(int port) {
  return R"(function FindProxyForURL(url, host) {
  if (isPlainHostName(host) ||
      dnsDomainIs(host, ".local") ||
      host == "localhost" ||
      shExpMatch(host, "127.*") ||
      shExpMatch(host, "10.*") ||
      shExpMatch(host, "192.168.*") ||
      shExpMatch(host, "169.254.*") ||
      /^172\.(1[6-9]|2[0-9]|3[01])\./.test(host) ||
      shExpMatch(host, "[*"))
    return "DIRECT";
  return "PROXY 127.0.0.1:)" +
         std::to_string(port) + R"(; DIRECT";
}
)";
}

std::string pacResponse(int port) {
  std::string body = pacScript(port);
  return "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
         "Cache-Control: no-cache\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// One client connection, from its first byte until its request is answered
// or handed to a pipe. Lives on one loop; keeps itself alive until then.
class LocalProxy::Client : public std::enable_shared_from_this<Client> {
 public:
  Client(LocalProxy& proxy, EventLoop& loop, ConnPtr conn)
      : proxy_(proxy), loop_(loop), conn_(std::move(conn)) {}

  // On the loop's thread.
  void begin() {
    self_ = shared_from_this();
    here().insert(this);
    watch_ = loop_.watch(conn_->PollFd(), kReadable, [this](uint32_t ready) { onReady(ready); });
    if (watch_ == 0) return finish();
    timer_ = loop_.after(Clock::duration(proxy_.headTimeout_.load()), [this] { onDeadline(); });
  }

 private:
  enum class Phase { kHead, kDial, kAnswer, kDone };
  enum class Goal { kConnect, kSocks, kForward };

  void onReady(uint32_t ready) {
    std::shared_ptr<Client> keep = self_;
    if (!keep) return;
    if (ready & kWritable) {
      if (!flush()) return finish();
      if (phase_ == Phase::kAnswer && !outPending()) return finish();
    }
    if (phase_ == Phase::kHead && (ready & kReadable)) readHead();
    if (phase_ != Phase::kDone) updateWant();
  }

  void onDeadline() {
    std::shared_ptr<Client> keep = self_;
    timer_ = 0;
    if (!keep || phase_ != Phase::kHead) return;
    // What arrived is all there will be.
    parse(true);
    if (phase_ != Phase::kDone) updateWant();
  }

  // Takes what has arrived, then looks whether the request is complete.
  void readHead() {
    uint8_t buf[kHeadRead];
    bool ended = false;
    while (in_.size() <= kMaxRequestHead) {
      IoResult r = conn_->TryRead(buf, sizeof buf);
      if (r.n == 0) {
        ended = static_cast<bool>(r.err);
        break;
      }
      in_.append(reinterpret_cast<const char*>(buf), r.n);
    }
    parse(ended);
  }

  // final: nothing more will come. Only the bytes that are new since the
  // last look are scanned, so a head that trickles in costs what it costs
  // at once.
  void parse(bool final) {
    if (in_.empty()) {
      if (final) finish();
      return;
    }
    if (static_cast<uint8_t>(in_[0]) == 0x05) return parseSocks(final);
    head_.feed(std::string_view(in_).substr(head_.size()));
    if (head_.tooLong()) return finish();
    if (!head_.done()) {
      if (final) finish();
      return;
    }
    RequestHead req;
    if (!parseRequestHead(std::string_view(in_).substr(0, head_.size()), req)) return finish();
    headDone(head_.size());

    if (req.method == "CONNECT") return dial(withDefaultPort(req.host(), "443"), Goal::kConnect);
    if (isSelf(req.urlHost, proxy_.listenPort())) {
      // A request for the proxy itself.
      if (req.path.compare(0, sizeof kPacPath - 1, kPacPath) == 0)
        return answer(pacResponse(proxy_.listenPort()));
      return answer(kStatusResponse);
    }
    if (!equalFold(req.scheme, "http")) return answer(kSchemeRefused);
    std::string target = withDefaultPort(req.urlHost, "80");
    req_ = std::make_unique<RequestHead>(std::move(req));
    dial(target, Goal::kForward);
  }

  // The SOCKS dialogue is read again from its start, but only once the
  // bytes its parser asked for have all arrived: a few times in all, however
  // the dialogue is cut up.
  void parseSocks(bool final) {
    if (!final && in_.size() < socksNeed_) return;
    Received rx(in_);
    std::string replies;
    SocksRequest req = readSocksRequest(rx, [&](const uint8_t* p, size_t n) {
      replies.append(reinterpret_cast<const char*>(p), n);
    });
    if (replies.size() > replied_) {
      out_.append(replies, replied_);
      replied_ = replies.size();
      if (!flush()) return finish();
    }
    if (rx.starved() && !final) {
      socksNeed_ = rx.need();
      return;
    }
    switch (req.outcome) {
      case SocksOutcome::kConnect: headDone(rx.used()); return dial(req.target, Goal::kSocks);
      case SocksOutcome::kUnsupported:
        return answer(std::string_view(reinterpret_cast<const char*>(kSocksUnsupported),
                                       sizeof kSocksUnsupported));
      case SocksOutcome::kBadHost:
        return answer(
            std::string_view(reinterpret_cast<const char*>(kSocksRefused), sizeof kSocksRefused));
      case SocksOutcome::kClose: return answer("");
    }
  }

  // The request is read: the deadline ends, and what came behind it is the
  // first of the client's data.
  void headDone(size_t used) {
    if (timer_) loop_.cancel(timer_);
    timer_ = 0;
    early_ = in_.substr(used);
    std::string().swap(in_);
  }

  void dial(std::string target, Goal goal) {
    phase_ = Phase::kDial;
    goal_ = goal;
    route_ = route(proxy_.engine_, loop_, target, [weak = weak_from_this()](Result<ConnPtr> up) {
      if (auto c = weak.lock()) c->dialed(up);
    });
  }

  void dialed(const Result<ConnPtr>& up) {
    std::shared_ptr<Client> keep = self_;
    if (!keep) return;
    route_.reset();
    if (up.second) {
      switch (goal_) {
        case Goal::kConnect: return answer(kConnectFailed);
        case Goal::kSocks:
          return answer(
              std::string_view(reinterpret_cast<const char*>(kSocksRefused), sizeof kSocksRefused));
        case Goal::kForward: return answer(kForwardFailed);
      }
    }
    PipePlan plan;
    plan.toClient = out_.substr(outOff_);
    plan.early = std::move(early_);
    switch (goal_) {
      case Goal::kConnect: plan.toClient += kConnectOk; break;
      case Goal::kSocks:
        plan.toClient.append(reinterpret_cast<const char*>(kSocksGranted), sizeof kSocksGranted);
        break;
      case Goal::kForward:
        plan.toUpstream = originFormHead(*req_);
        plan.request = true;
        plan.body = req_->body;
        plan.length = req_->contentLength;
        break;
    }
    // The pipe takes the connection over, with a watch of its own.
    loop_.unwatch(watch_);
    watch_ = 0;
    phase_ = Phase::kDone;
    here().erase(this);
    self_.reset();
    startPipe(loop_, conn_, up.first, std::move(plan));
  }

  // Sends text (after what is still waiting), then closes.
  void answer(std::string_view text) {
    phase_ = Phase::kAnswer;
    out_.append(text);
    if (!flush() || !outPending()) return finish();
    updateWant();
  }

  bool outPending() const { return outOff_ < out_.size(); }

  // Writes what waits for the client. False when that failed.
  bool flush() {
    while (outPending()) {
      IoResult w = conn_->TryWrite(reinterpret_cast<const uint8_t*>(out_.data()) + outOff_,
                                   out_.size() - outOff_);
      if (w.err) return false;
      if (w.n == 0) return true;
      outOff_ += w.n;
    }
    out_.clear();
    outOff_ = 0;
    return true;
  }

  void updateWant() {
    uint32_t want = outPending() ? kWritable : 0;
    if (phase_ == Phase::kHead) want |= kReadable;
    if (!loop_.setWant(watch_, want)) finish();
  }

  void finish() {
    phase_ = Phase::kDone;
    route_.reset();
    if (timer_) loop_.cancel(timer_);
    timer_ = 0;
    if (watch_) loop_.unwatch(watch_);
    watch_ = 0;
    conn_->Close();
    here().erase(this);
    self_.reset();
  }

  // The clients on this loop thread, so that the proxy can end them before
  // its loops go.
  static std::unordered_set<Client*>& here() {
    static thread_local std::unordered_set<Client*> clients;
    return clients;
  }
  friend class LocalProxy;

  LocalProxy& proxy_;
  EventLoop& loop_;
  const ConnPtr conn_;
  EventLoop::Id watch_ = 0;
  EventLoop::Id timer_ = 0;
  Phase phase_ = Phase::kHead;
  Goal goal_ = Goal::kConnect;
  std::string in_;        // received while the request is read
  HeadScanner head_;      // where in in_ a request head ends
  size_t socksNeed_ = 0;  // the SOCKS parser gets further with this many bytes
  size_t replied_ = 0;    // of the SOCKS replies, the bytes queued
  std::string early_;     // received behind the request
  std::string out_;       // for the client, from outOff_ on
  size_t outOff_ = 0;
  std::unique_ptr<RequestHead> req_;  // a request to forward
  std::shared_ptr<RouteJob> route_;   // while the upstream is dialed
  std::shared_ptr<Client> self_;      // set until the client is answered or piped
};

LocalProxy::LocalProxy(Engine& engine) : engine_(engine), loops_(kLoops) {}

LocalProxy::~LocalProxy() {
  // The accept thread first: it hands clients to the loops.
  stopping_.store(true);
  if (acceptEnded_) {
    listener_->Close();
    acceptEnded_->wait();
  }
  // Then what runs on each loop, there, while the loop still does.
  for (size_t i = 0; i < loops_.size(); i++) {
    if (!loops_.loop(i).ok()) continue;  // it never ran
    auto ended = Event::make();
    loops_.loop(i).post([ended] {
      std::vector<std::shared_ptr<Client>> clients;
      for (Client* c : Client::here()) clients.push_back(c->shared_from_this());
      for (auto& c : clients) c->finish();
      endPipesHere();
      ended->set();
    });
    ended->wait();
  }
}

void LocalProxy::serve(ConnPtr conn) {
  EventLoop& loop = loops_.pick();
  auto c = std::make_shared<Client>(*this, loop, std::move(conn));
  loop.post([c] { c->begin(); });
}

void LocalProxy::acceptLoop(Listener& ln) {
  for (;;) {
    auto [c, err] = ln.Accept();
    if (err) {
      if (engine_.state().quitting() || stopping_.load()) return;
      // Out of handles or a similar passing failure.
      std::this_thread::sleep_for(kAcceptRetry);
      continue;
    }
    // Best effort, as for the upstream side.
    (void)c->setNoDelay(true);
    serve(ConnPtr(std::move(c)));
  }
}

Error LocalProxy::start() {
  ConfigStore& config = engine_.state().config();
  int64_t want = config.read([](const Config& c) { return c.ProxyPort; });
  if (want == 0) want = kDefaultPort;

  std::unique_ptr<Listener> ln;
  Error err;
  if (want > 0 && want <= 65535)
    std::tie(ln, err) = Listener::listenTcp(kSelf, static_cast<uint16_t>(want));
  if (!ln) {
    std::tie(ln, err) = Listener::listenTcp(kSelf, 0);
    if (!ln) return err;
  }
  listenPort_.store(ln->port());
  config.change([port = ln->port()](Config& c) {
    if (c.ProxyPort == port) return false;
    c.ProxyPort = port;
    return true;
  });
  // A core's listener is never closed: it ends with the process.
  listener_ = std::move(ln);
  auto ended = Event::make();
  if (!spawn([this, ended] {
        ScopeExit done([&] { ended->set(); });
        acceptLoop(*listener_);
      })) {
    listenPort_.store(0);
    return errOther("der lokale Proxy fand keinen Thread");
  }
  acceptEnded_ = ended;
  return Error();
}

}  // namespace vd
