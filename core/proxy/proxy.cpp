#include "core/proxy/proxy.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "core/base/context.h"
#include "core/base/ipaddr.h"
#include "core/base/socket.h"
#include "core/base/thread.h"
#include "core/engine/engine.h"
#include "core/engine/route.h"
#include "core/proxy/http_head.h"
#include "core/proxy/socks.h"
#include "core/state/config.h"

namespace vd {

const char kStatusResponse[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "Velquin Drasso l\xc3\xa4uft.\n";

namespace {

constexpr int kDefaultPort = 52577;
constexpr size_t kCopyBuf = 32 * 1024;
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
constexpr char kPacPath[] = "/velquin-drasso.pac";
constexpr char kSelf[] = "127.0.0.1";

const char kConnectOk[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
const char kConnectFailed[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
const char kForwardFailed[] =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Copy buffers are left uninitialised: an idle tunnel then keeps only the
// pages that data has actually passed through.
std::unique_ptr<uint8_t[]> copyBuffer() { return std::unique_ptr<uint8_t[]>(new uint8_t[kCopyBuf]); }

void writeText(Conn& c, std::string_view s) {
  c.Write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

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

// Copies until src ends or a call fails. True when src ended cleanly.
bool copyStream(Conn& src, Conn& dst) {
  auto buf = copyBuffer();
  for (;;) {
    IoResult r = src.Read(buf.get(), kCopyBuf);
    if (r.n > 0 && dst.Write(buf.get(), r.n).err) return false;
    if (r.err) return r.err.is_eof();
  }
}

struct Pipe {
  ConnPtr client, upstream;
  std::atomic<int> running{2};

  void closeBoth() {
    client->Close();
    upstream->Close();
  }
  void copy(Conn& src, Conn& dst) {
    bool clean = copyStream(src, dst);
    // A half-close that fails would leave the far side waiting for an end
    // that never comes.
    if (!clean || !dst.CanHalfClose() || dst.CloseWrite()) closeBoth();
    if (running.fetch_sub(1) == 1) closeBoth();
  }
};

// Writes a forwarded request upstream: the rewritten head, then the body as
// the client framed it, up to the end of the message. False when a write
// fails, or the body is cut short or broken: the request cannot complete.
bool writeRequest(PrefConn& client, Conn& up, const std::string& head, BodyKind kind,
                  uint64_t length) {
  if (up.Write(head).err) return false;
  if (kind == BodyKind::kNone) return true;
  auto buf = copyBuffer();
  if (kind == BodyKind::kLength) {
    while (length > 0) {
      size_t want = length < kCopyBuf ? static_cast<size_t>(length) : kCopyBuf;
      IoResult r = client.Read(buf.get(), want);
      if (r.n == 0) return false;
      if (up.Write(buf.get(), r.n).err) return false;
      length -= r.n;
    }
    return true;
  }
  ChunkedExtent extent;
  for (;;) {
    IoResult r = client.Read(buf.get(), kCopyBuf);
    if (r.n == 0) return false;
    size_t k = extent.feed(buf.get(), r.n);
    if (k > 0 && up.Write(buf.get(), k).err) return false;
    if (extent.done()) return true;
    if (extent.failed()) return false;
  }
}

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

void pipeBoth(ConnPtr client, ConnPtr upstream) {
  auto p = std::make_shared<Pipe>();
  p->client = std::move(client);
  p->upstream = std::move(upstream);
  if (!spawn([p] { p->copy(*p->upstream, *p->client); })) {
    p->closeBoth();
    return;
  }
  p->copy(*p->client, *p->upstream);
}

Result<ConnPtr> LocalProxy::dialUpstream(const std::string& target) {
  auto [up, err] = route(engine_, Context::background(), target);
  if (err) return {nullptr, err};
  if (!up) return {nullptr, errOther("dial " + target + ": no connection")};
  // Best effort: without it the connection only answers a little later.
  if (auto* s = dynamic_cast<SocketConn*>(up.get())) (void)s->setNoDelay(true);
  return {up, Error()};
}

void LocalProxy::forward(const std::shared_ptr<PrefConn>& client, const RequestHead& req) {
  auto [up, err] = dialUpstream(withDefaultPort(req.urlHost, "80"));
  if (err) {
    writeText(*client, kForwardFailed);
    client->Close();
    return;
  }
  auto head = std::make_shared<const std::string>(originFormHead(req));
  BodyKind kind = req.body;
  uint64_t length = req.contentLength;
  bool started = spawn([client, up = up, head, kind, length] {
    if (!writeRequest(*client, *up, *head, kind, length)) up->Close();
  });
  if (started) copyStream(*up, *client);
  up->Close();
  client->Close();
}

void LocalProxy::serveSocks(const std::shared_ptr<PrefConn>& client) {
  SocksRequest req = readSocksRequest(
      client->reader(), [&](const uint8_t* p, size_t n) { client->Write(p, n); });
  switch (req.outcome) {
    case SocksOutcome::kConnect:
      break;
    case SocksOutcome::kUnsupported:
      client->Write(kSocksUnsupported, sizeof kSocksUnsupported);
      client->Close();
      return;
    case SocksOutcome::kBadHost:
      client->Write(kSocksRefused, sizeof kSocksRefused);
      client->Close();
      return;
    case SocksOutcome::kClose:
      client->Close();
      return;
  }
  client->SetReadDeadline(kNoDeadline);
  auto [up, err] = dialUpstream(req.target);
  if (err) {
    client->Write(kSocksRefused, sizeof kSocksRefused);
    client->Close();
    return;
  }
  client->Write(kSocksGranted, sizeof kSocksGranted);
  pipeBoth(client, up);
}

void LocalProxy::acceptLoop(Listener& ln) {
  for (;;) {
    auto [c, err] = ln.Accept();
    if (err) {
      if (engine_.state().quitting()) return;
      // Out of handles or a similar passing failure.
      std::this_thread::sleep_for(kAcceptRetry);
      continue;
    }
    // Best effort, as for the upstream side.
    (void)c->setNoDelay(true);
    ConnPtr conn(std::move(c));
    // A client whose task cannot start is closed with its last reference.
    spawn([this, conn] { serve(conn); });
  }
}

void LocalProxy::serve(ConnPtr conn) {
  conn->SetReadDeadline(Clock::now() + Clock::duration(headTimeout_.load()));
  auto client = std::make_shared<PrefConn>(conn);
  uint8_t first;
  if (client->reader().Peek(first)) {
    conn->Close();
    return;
  }
  if (first == 0x05) {
    serveSocks(client);
    return;
  }

  std::string text;
  RequestHead req;
  if (readRequestHead(client->reader(), text) != HeadRead::kOk || !parseRequestHead(text, req)) {
    conn->Close();
    return;
  }
  conn->SetReadDeadline(kNoDeadline);

  if (req.method == "CONNECT") {
    auto [up, err] = dialUpstream(withDefaultPort(req.host(), "443"));
    if (err) {
      writeText(*conn, kConnectFailed);
      conn->Close();
      return;
    }
    writeText(*conn, kConnectOk);
    pipeBoth(client, up);
    return;
  }

  if (isSelf(req.urlHost, listenPort())) {
    // A request for the proxy itself.
    if (req.path.compare(0, sizeof kPacPath - 1, kPacPath) == 0)
      writeText(*conn, pacResponse(listenPort()));
    else
      writeText(*conn, kStatusResponse);
    conn->Close();
    return;
  }
  forward(client, req);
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
  // The listener is never closed: it ends with the process.
  Listener* raw = ln.release();
  if (!spawn([this, raw] { acceptLoop(*raw); })) {
    listenPort_.store(0);
    return errOther("der lokale Proxy fand keinen Thread");
  }
  return Error();
}

}  // namespace vd
