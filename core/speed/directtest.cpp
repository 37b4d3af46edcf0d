#include "core/speed/directtest.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/base/test_seams.h"
#include "core/engine/route.h"
#include "core/engine/stats.h"
#include "core/state/events.h"

namespace vd {

namespace {

using namespace std::chrono_literals;

// What every upload body hands out; shared read-only by all of them.
const uint8_t zeroBuf[65536] = {};
constexpr size_t kBufSize = 65536;

constexpr long kRequestLimitMs = 30000;
// The dial (up to 10 s) and the TLS handshake (up to 8 s) together.
constexpr long kConnectLimitMs = 18000;
constexpr auto kRetryWait = 200ms;
// How often a worker looks at the deadline and the acknowledged bytes while
// nothing else wakes it.
constexpr int kPollMs = 50;

// One worker: one HTTP/1.1 connection at a time, kept between requests.
class Worker {
 public:
  Worker(const Context::Ptr& ctx, const SpeedClient& client, bool upload, const AddFn& add)
      : ctx_(ctx), client_(client), upload_(upload), add_(add) {}
  ~Worker() {
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
    curl_slist_free_all(resolve_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void run() {
    if (!setUp()) return;
    while (!ctx_->done()) {
      left_ = kUploadBody;
      if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return;
      CURLcode rc = CURLE_OK;
      const bool complete = transfer(rc);
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      // A transfer still running is cut here and its connection closed.
      curl_multi_remove_handle(multi_, easy_);
      if (!complete) break;
      // No answer at all: the service is not reachable over this link now.
      if (rc != CURLE_OK && status == 0 && !ctx_->done()) ctx_->sleepFor(kRetryWait);
    }
  }

 private:
  bool setUp() {
    multi_ = curl_multi_init();
    easy_ = curl_easy_init();
    if (!multi_ || !easy_) return false;
    CURL* h = easy_;
    const std::string path = upload_ ? kUpPath : kDownPath;
    curl_easy_setopt(h, CURLOPT_URL, client_.service.url(path).c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRequestLimitMs);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kBufSize));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpen);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSockopt);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, onClose);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    // The dial resolves the name itself, over the link's context; the entry
    // only keeps the library from resolving it first. The address in it is
    // never connected to.
    if (!parseIp(client_.service.host)) {
      resolve_ = curl_slist_append(
          nullptr, (client_.service.host + ":" + client_.service.port + ":127.0.0.1").c_str());
      curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_);
    }
    if (upload_) {
      headers_ = curl_slist_append(headers_, "Content-Type: application/octet-stream");
      headers_ = curl_slist_append(headers_, "Expect:");
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kUploadBody));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(h, CURLOPT_READDATA, this);
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kBufSize));
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    return true;
  }

  // Drives one request until it ends (true, with its result) or the context
  // ends first (false).
  bool transfer(CURLcode& rc) {
    for (;;) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      if (upload_) countAcked();
      if (running == 0) {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
          if (m->msg == CURLMSG_DONE) rc = m->data.result;
        }
        return true;
      }
      if (ctx_->done()) return false;
      int ms = std::min(kPollMs, pollTimeoutMs(ctx_->deadline()));
      curl_multi_poll(multi_, nullptr, 0, ms < 0 ? kPollMs : ms, nullptr);
    }
  }

  // Adds what the far end acknowledged since the last look.
  void countAcked() {
    if (sock_ < 0 || !ackKnown_) return;
    std::optional<uint64_t> now = ackedBytes(sock_);
    if (!now || *now <= acked_) return;
    add_(*now - acked_);
    acked_ = *now;
  }

  static curl_socket_t onOpen(void* p, curlsocktype purpose, curl_sockaddr*) {
    auto* w = static_cast<Worker*>(p);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    auto [conn, err] = dialOn(w->ctx_, "tcp", w->client_.service.hostPort(), w->client_.link);
    if (err) return CURL_SOCKET_BAD;
    int64_t h = handOver(std::move(conn));
    if (h < 0) return CURL_SOCKET_BAD;
    w->sock_ = h;
    std::optional<uint64_t> base = ackedBytes(h);
    w->ackKnown_ = base.has_value();
    w->acked_ = base.value_or(0);
    return static_cast<curl_socket_t>(h);
  }

  static int onSockopt(void*, curl_socket_t, curlsocktype) {
    return CURL_SOCKOPT_ALREADY_CONNECTED;
  }

  static int onClose(void* p, curl_socket_t fd) {
    auto* w = static_cast<Worker*>(p);
    if (static_cast<int64_t>(fd) == w->sock_) {
      if (w->upload_) w->countAcked();
      w->sock_ = -1;
    }
    closeHandle(fd);
    return 0;
  }

  static size_t onBody(char*, size_t size, size_t n, void* p) {
    auto* w = static_cast<Worker*>(p);
    const size_t k = size * n;
    // Every body byte counts, whatever the status of the answer.
    if (!w->upload_) w->add_(k);
    return k;
  }

  static size_t onRead(char* buf, size_t size, size_t n, void* p) {
    auto* w = static_cast<Worker*>(p);
    if (w->ctx_->done() || w->left_ == 0) return 0;
    const size_t k = std::min<uint64_t>({size * n, w->left_, sizeof zeroBuf});
    std::memcpy(buf, zeroBuf, k);
    w->left_ -= k;
    // Without the system's count of acknowledged bytes, what the body hands
    // out is all there is to count.
    if (!w->ackKnown_) w->add_(k);
    return k;
  }

  const Context::Ptr ctx_;
  const SpeedClient& client_;
  const bool upload_;
  const AddFn& add_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  uint64_t left_ = 0;  // body bytes of the current upload still to hand out
  int64_t sock_ = -1;  // the connection's socket, while there is one
  bool ackKnown_ = false;
  uint64_t acked_ = 0;  // acknowledged bytes of sock_ already counted
};

struct LinkAcc {
  std::atomic<uint64_t> down{0};
  std::atomic<uint64_t> up{0};
};

}  // namespace

std::string ServiceUrl::url(const std::string& path) const {
  return std::string(tls ? "https://" : "http://") + hostPort() + prefix + path;
}

std::optional<ServiceUrl> parseServiceUrl(const std::string& text) {
  ServiceUrl u;
  std::string rest;
  if (text.rfind("https://", 0) == 0) {
    rest = text.substr(8);
  } else if (text.rfind("http://", 0) == 0) {
    u.tls = false;
    rest = text.substr(7);
  } else {
    return std::nullopt;
  }
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) u.prefix = rest.substr(slash);
  while (!u.prefix.empty() && u.prefix.back() == '/') u.prefix.pop_back();
  if (u.prefix.find_first_of("?#") != std::string::npos) return std::nullopt;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  if (authority.find('@') != std::string::npos) return std::nullopt;
  const bool bracketed = !authority.empty() && authority[0] == '[';
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos && (!bracketed || authority[colon - 1] == ']')) {
    if (!splitHostPort(authority, u.host, u.port)) return std::nullopt;
    if (u.port.empty() || u.port.size() > 5 ||
        u.port.find_first_not_of("0123456789") != std::string::npos || std::stoi(u.port) > 65535)
      return std::nullopt;
  } else {
    u.host =
        bracketed && authority.size() > 2 ? authority.substr(1, authority.size() - 2) : authority;
    u.port = u.tls ? "443" : "80";
  }
  if (u.host.empty()) return std::nullopt;
  return u;
}

std::optional<ServiceUrl> speedService() {
  const std::string& v = testSeams().speedService;
  return parseServiceUrl(v.empty() ? kSpeedService : v);
}

void parallelHTTP(const Context::Ptr& ctx, const SpeedClient& client, bool upload, int n,
                  const AddFn& add) {
  runTasks(static_cast<size_t>(n), [&](size_t) {
    Worker w(ctx, client, upload, add);
    w.run();
  });
}

TestResult directTest(State& st) {
  return directTestOn(st.events(), activeLinks(st.config()), speedService());
}

TestResult directTestOn(Events& events, const std::vector<Link>& links,
                        const std::optional<ServiceUrl>& service) {
  TestResult r;
  if (links.empty()) return r;
  std::vector<LinkAcc> acc(links.size());
  std::vector<double> pings(links.size(), -1);

  // The line goes out while the pings still run.
  runTasks(
      links.size(), [&](size_t i) { pings[i] = directPing(links[i]); },
      [&] { speedLine(events, "ping", 0); });
  r.Ping = -1;
  for (double p : pings) {
    if (p > 0 && (r.Ping < 0 || p < r.Ping)) r.Ping = p;
  }

  std::vector<SpeedClient> clients;
  for (const Link& l : links) clients.push_back({l, service.value_or(ServiceUrl())});

  auto phase = [&](bool upload, double& seconds) {
    const Clock::time_point start = Clock::now();
    const double rate = measure(
        events, upload ? "up" : "down", upload ? upPhase() : downPhase(),
        [&](const Context::Ptr& ctx, const AddFn& add) {
          runTasks(links.size(), [&](size_t i) {
            // Without a usable service address nothing is dialed at all.
            if (!service) return;
            AddFn linkAdd = [&, i](uint64_t n) {
              (upload ? acc[i].up : acc[i].down).fetch_add(n, std::memory_order_relaxed);
              add(n);
            };
            parallelHTTP(ctx, clients[i], upload, upload ? kUpWorkers : kDownWorkers, linkAdd);
          });
        });
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return rate;
  };
  double dDown = 0, dUp = 0;
  r.Down = phase(false, dDown);
  r.Up = phase(true, dUp);

  for (size_t i = 0; i < links.size(); i++) {
    LinkResult row;
    row.Name = links[i].Name;
    row.Label = links[i].Label;
    row.Down = mbps(acc[i].down.load(), dDown);
    row.Up = mbps(acc[i].up.load(), dUp);
    row.Ping = pings[i];
    r.Links.push_back(std::move(row));
  }
  return r;
}

}  // namespace vd
