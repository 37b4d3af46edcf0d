// The direct test's HTTP workers over a loopback "link" against a small
// service of the test: what they count, connection reuse, and that a service
// that stalls, refuses or fails cannot hold a phase past its deadline.
#include "core/speed/directtest.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/test_seams_testing.h"
#include "core/state/events.h"
#include "core/sync/mutex.h"
#include "support/hang.h"
#include "support/refusing_port.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

TEST(ServiceUrl, Parse) {
  struct Case {
    const char* text;
    bool ok;
    bool tls;
    const char* host;
    const char* port;
    const char* prefix;
  } cases[] = {
      {"https://speed.example", true, true, "speed.example", "443", ""},
      {"http://10.99.0.1:8080", true, false, "10.99.0.1", "8080", ""},
      {"http://10.99.0.1:8080/", true, false, "10.99.0.1", "8080", ""},
      {"https://x.example/speed/", true, true, "x.example", "443", "/speed"},
      {"http://[::1]:81", true, false, "::1", "81", ""},
      {"ftp://x.example", false},
      {"speed.example", false},
      {"http://", false},
      {"http://:80", false},
      {"http://x.example:99999", false},
      {"http://x.example:8a", false},
      {"http://user@x.example", false},
      {"http://x.example/a?b", false},
      {"http://x.exa mple", false},
  };
  for (const Case& c : cases) {
    auto u = parseServiceUrl(c.text);
    ASSERT_EQ(u.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(u->tls, c.tls) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->prefix, c.prefix) << c.text;
  }
  EXPECT_EQ(parseServiceUrl("https://x.example/s")->url(kUpPath), "https://x.example:443/s/__up");
}

// A speed service on loopback: serves downloads and uploads, answers with a
// chosen status, or takes connections and then does nothing at all.
class Service {
 public:
  enum class Mode { kServe, kHold };
  explicit Service(Mode mode, int status = 200) : mode_(mode), status_(status) {
    auto [l, err] = Listener::listenTcp("127.0.0.1", 0);
    EXPECT_FALSE(err) << err.message();
    listener_ = std::move(l);
    acceptor_ = std::thread([this] { accept(); });
  }
  ~Service() {
    stop_ = true;
    listener_->Close();
    acceptor_.join();
    std::vector<std::thread> ths;
    {
      MutexLock lock(mu_);
      for (auto& c : conns_) c->Close();
      ths.swap(threads_);
    }
    for (auto& t : ths) t.join();
  }
  ServiceUrl url() const {
    return *parseServiceUrl("http://127.0.0.1:" + std::to_string(listener_->port()));
  }

  std::atomic<int> conns{0};
  std::atomic<int> requests{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};
  // Connections still being served; one ends when the client closes it.
  std::atomic<int> serving{0};

  // Waits until every connection has ended: the service has read all its
  // clients sent and counted all it sent.
  bool drained() {
    const Deadline d = after(testing::kHang);
    while (serving.load() > 0) {
      if (Clock::now() >= d) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  void accept() {
    for (;;) {
      auto [c, err] = listener_->Accept();
      if (err || stop_) return;
      conns++;
      std::shared_ptr<SocketConn> conn(std::move(c));
      MutexLock lock(mu_);
      conns_.push_back(conn);
      serving++;
      threads_.emplace_back([this, conn] {
        serve(*conn);
        serving--;
      });
    }
  }
  void serve(SocketConn& c) {
    if (mode_ == Mode::kHold) {
      while (!stop_) std::this_thread::sleep_for(20ms);
      return;
    }
    std::string buf;
    Bytes chunk(65536, 0);
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        IoResult r = c.Read(chunk.data(), chunk.size());
        if (r.err) return;
        buf.append(reinterpret_cast<char*>(chunk.data()), r.n);
      }
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      requests++;
      const std::string status = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: ";
      if (head.rfind("GET ", 0) == 0) {
        uint64_t n = std::stoull(head.substr(head.find("bytes=") + 6));
        if (c.Write(status + std::to_string(n) + "\r\n\r\n").err) return;
        std::fill(chunk.begin(), chunk.end(), 0);
        for (uint64_t off = 0; off < n;) {
          size_t k = std::min<uint64_t>(chunk.size(), n - off);
          if (c.Write(chunk.data(), k).err) return;
          off += k;
          sent += k;
        }
      } else {
        size_t at = head.find("Content-Length: ");
        uint64_t left = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
        uint64_t first = std::min<uint64_t>(left, buf.size());
        buf.erase(0, first);
        left -= first;
        received += first;
        while (left > 0) {
          IoResult r = c.Read(chunk.data(), std::min<uint64_t>(chunk.size(), left));
          if (r.err) return;
          left -= r.n;
          received += r.n;
        }
        if (c.Write(status + "3\r\n\r\nok\n").err) return;
      }
    }
  }

  const Mode mode_;
  const int status_;
  std::unique_ptr<Listener> listener_;
  std::thread acceptor_;
  std::atomic<bool> stop_{false};
  Mutex mu_;
  std::vector<std::shared_ptr<SocketConn>> conns_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

Link loopback() {
  Link l;
  l.Name = "lo";
  l.Label = "Test";
  l.Index = 1;  // loopback in a namespace of its own
  l.IP = std::array<uint8_t, 4>{127, 0, 0, 1};
  return l;
}

// What a loaded machine may add to a phase's end: late wake-ups, not the
// time-outs (30 s and more) that a worker not stopping at the deadline
// would run into.
constexpr auto kLoadedMachine = 20s;

class Workers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::enterPrivateNetns()) GTEST_SKIP() << "needs a network namespace of its own";
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
  // Runs n workers for `phase`; how long they took and what they counted.
  std::pair<Clock::duration, uint64_t> run(const ServiceUrl& url, bool upload, int n,
                                           Clock::duration phase) {
    std::atomic<uint64_t> counted{0};
    SpeedClient client{loopback(), url};
    Context::Ptr ctx = Context::withTimeout(Context::background(), phase);
    const Clock::time_point start = Clock::now();
    parallelHTTP(ctx, client, upload, n, [&](uint64_t k) { counted += k; });
    return {Clock::now() - start, counted.load()};
  }
};

TEST_F(Workers, DownloadsCountEveryBodyByteWhateverTheStatusOnKeptConnections) {
  for (int status : {200, 503}) {
    Service svc(Service::Mode::kServe, status);
    // The phase ends once every worker has connected and one has carried a
    // whole body and asked for the next one, however slow the machine is
    // today: a worker that connects late is no worker missing.
    Context::Ptr phase = Context::withCancel(Context::background());
    std::atomic<Clock::time_point> ended{Clock::time_point::max()};
    std::thread watcher([&] {
      const Deadline give_up = after(60s);
      while ((svc.requests.load() <= kDownWorkers || svc.conns.load() < kDownWorkers) &&
             Clock::now() < give_up && !phase->canceled())
        std::this_thread::sleep_for(5ms);
      ended = Clock::now();
      phase->cancel();
    });
    std::atomic<uint64_t> counted{0};
    SpeedClient client{loopback(), svc.url()};
    parallelHTTP(Context::withTimeout(phase, 60s), client, false, kDownWorkers,
                 [&](uint64_t k) { counted += k; });
    const Clock::time_point returned = Clock::now();
    phase->cancel();
    watcher.join();
    EXPECT_LT(returned - ended.load(), kLoadedMachine) << status;
    EXPECT_GT(counted.load(), 50000000u) << status;  // more than one whole body
    // The service notes what it sent once a write returned, which can be
    // after the client read it: compare once it has stopped sending.
    ASSERT_TRUE(svc.drained()) << status;
    EXPECT_LE(counted.load(), svc.sent.load()) << status;
    EXPECT_GT(svc.requests.load(), kDownWorkers) << status;
    EXPECT_EQ(svc.conns.load(), kDownWorkers) << status;
  }
}

TEST_F(Workers, UploadsCountWhatTheServiceAcknowledged) {
  Service svc(Service::Mode::kServe);
  auto [took, counted] = run(svc.url(), true, kUpWorkers, 1s);
  EXPECT_LT(took, 1s + kLoadedMachine);
  EXPECT_GT(counted, kUploadBody);
  // What the service read, give or take the request heads and what was on
  // its way when the phase ended (the system sends that after the close),
  // once it has read all of it.
  ASSERT_TRUE(svc.drained());
  const double received = static_cast<double>(svc.received.load());
  EXPECT_LE(counted, received + (1 << 20));
  EXPECT_GE(counted, received * 0.99);
}

TEST_F(Workers, StalledOrRefusingServiceEndsThePhaseOnTime) {
  Service hold(Service::Mode::kHold);
  testing::RefusingPort shut;
  ASSERT_NE(shut.port(), 0);
  const ServiceUrl refused = *parseServiceUrl("http://127.0.0.1:" + std::to_string(shut.port()));
  struct Case {
    const char* name;
    ServiceUrl url;
    bool upload;
    uint64_t most;
  } cases[] = {
      {"stalled download", hold.url(), false, 0},
      // Only what the service's system took into its buffers before the
      // service stopped reading.
      {"stalled upload", hold.url(), true, kUpWorkers * (256u << 10)},
      {"refused download", refused, false, 0},
      {"refused upload", refused, true, 0},
  };
  for (const Case& c : cases) {
    auto [took, counted] = run(c.url, c.upload, 3, 1s);
    EXPECT_GE(took, 1s) << c.name;
    EXPECT_LT(took, 1s + kLoadedMachine) << c.name;
    EXPECT_LE(counted, c.most) << c.name;
  }
}

TEST_F(Workers, DirectTestRowsAndPing) {
  Events events;
  events.setSink([](const std::string&) {});
  Service svc(Service::Mode::kServe);
  testing::ScopedTestSeams seams([&](TestSeams& s) {
    s.pingTarget = "127.0.0.1:" + svc.url().port;
    s.speedPhases = TestSeams::Phases{1000ms, 1000ms};
  });
  // A link whose interface is gone: its pings and connections all fail.
  Link gone = loopback();
  gone.Name = "gone0";
  gone.Index = 999;
  TestResult r = directTestOn(events, {gone, loopback()}, svc.url());
  EXPECT_FALSE(r.Bonded);
  ASSERT_EQ(r.Links.size(), 2u);
  EXPECT_EQ(r.Links[0].Name, "gone0");
  EXPECT_EQ(r.Links[0].Ping, -1);
  EXPECT_EQ(r.Links[0].Down, 0);
  EXPECT_EQ(r.Links[0].Up, 0);
  EXPECT_EQ(r.Links[1].Name, "lo");
  EXPECT_EQ(r.Links[1].Label, "Test");
  EXPECT_GT(r.Links[1].Ping, 0);
  EXPECT_EQ(r.Ping, r.Links[1].Ping);
  EXPECT_GT(r.Links[1].Down, 100);
  EXPECT_GT(r.Links[1].Up, 100);
  EXPECT_GT(r.Down, 100);
  EXPECT_GT(r.Up, 100);
}

TEST(DirectTest, NoLinkNoLineAllZero) {
  std::vector<std::string> lines;
  Events events;
  events.setSink([&](const std::string& l) { lines.push_back(l); });
  TestResult r = directTestOn(events, {}, parseServiceUrl("http://127.0.0.1:9"));
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(r.Down, 0);
  EXPECT_EQ(r.Up, 0);
  EXPECT_EQ(r.Ping, 0);
  EXPECT_FALSE(r.Bonded);
  EXPECT_TRUE(r.Links.empty());
}

}  // namespace
}  // namespace vd
