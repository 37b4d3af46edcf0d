#include "core/proxy/proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "core/base/test_seams_testing.h"
#include "core/engine/engine.h"
#include "core/loop/event_loop.h"
#include "core/mux/server.h"
#include "core/mux/session_testing.h"
#include "core/net/socket.h"
#include "core/pipe/pipe_testing.h"
#include "core/state/state.h"
#include "core/sync/thread.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using std::chrono::milliseconds;
using testing::PipeBoth;
using testing::pipeLoop;
using testing::readAll;

// A core's proxy (without a data directory, the feature off) on a listener
// of its own, with the head deadline shortened.
class ProxyServer {
 public:
  explicit ProxyServer(Clock::duration headTimeout) {
    parts_->proxy.setHeadTimeout(headTimeout);
    auto [ln, err] = Listener::listenTcp("127.0.0.1", 0);
    ln_ = std::move(ln);
    if (!ln_) return;
    // The tasks keep the listener and the proxy alive until they are done.
    std::shared_ptr<Listener> l = ln_;
    bool started = spawn([l, parts = parts_] {
      for (;;) {
        auto [c, err] = l->Accept();
        if (err) return;
        ConnPtr conn(std::move(c));
        if (!spawn([conn, parts] { parts->proxy.serve(conn); })) conn->Close();
      }
    });
    if (!started) ADD_FAILURE() << "no thread for the proxy's listener";
  }
  ~ProxyServer() {
    if (ln_) ln_->Close();
  }
  uint16_t port() const { return ln_ ? ln_->port() : 0; }
  std::unique_ptr<SocketConn> dial() {
    auto [c, err] = dialTcp(Context::background(), "127.0.0.1:" + std::to_string(port()));
    return std::move(c);
  }

 private:
  struct Parts {
    State state{"", SessionId{}};
    Engine engine{state};
    LocalProxy proxy{engine};
  };
  const std::shared_ptr<Parts> parts_ = std::make_shared<Parts>();
  std::shared_ptr<Listener> ln_;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::enterPrivateNetns()) GTEST_SKIP() << "needs a network namespace of its own";
  }
};

TEST_F(ProxyTest, SilentOrSlowClientsAreClosedAtTheHeadDeadline) {
  ProxyServer proxy(milliseconds(300));
  ASSERT_NE(proxy.port(), 0);
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;
  };
  const Case cases[] = {
      {"nothing", "", ""},
      {"half a head", "GET http://example.com/ HTTP/1.1\r\nHost: exa", ""},
      {"SOCKS4 request, read as HTTP", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01u\x00", 10),
       ""},
      // The request header missing counts as an unsupported request.
      {"SOCKS5 greeting only", std::string("\x05\x01\x00", 3),
       std::string("\x05\x00\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = proxy.dial();
    ASSERT_TRUE(conn);
    conn->Write(c.sent);
    auto start = Clock::now();
    conn->SetReadDeadline(after(std::chrono::seconds(10)));
    EXPECT_EQ(readAll(*conn), c.answer);
    auto took = Clock::now() - start;
    EXPECT_GE(took, milliseconds(250));
    EXPECT_LT(took, milliseconds(5000));
  }
}

TEST_F(ProxyTest, DeadlineEndsWithTheHead) {
  // A tunnel idle for longer than the head deadline stays open. The proxy
  // lasts as long as the process, as a core's does: the pipe it lets go at
  // its end is then still its own, not a leak.
  static ProxyServer& proxy = *new ProxyServer(milliseconds(200));
  auto [ln, err] = Listener::listenTcp("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  auto conn = proxy.dial();
  conn->Write("CONNECT 127.0.0.1:" + std::to_string(ln->port()) + " HTTP/1.1\r\n\r\n");
  auto [up, aerr] = ln->Accept();
  ASSERT_TRUE(up);
  std::string ok = "HTTP/1.1 200 Connection Established\r\n\r\n";
  std::string got(ok.size(), '\0');
  ASSERT_FALSE(readFull(*conn, reinterpret_cast<uint8_t*>(got.data()), got.size()));
  EXPECT_EQ(got, ok);
  std::this_thread::sleep_for(milliseconds(500));
  conn->Write(std::string("late"));
  uint8_t buf[4];
  up->SetReadDeadline(after(std::chrono::seconds(5)));
  ASSERT_FALSE(readFull(*up, buf, 4));
  EXPECT_EQ(std::string(buf, buf + 4), "late");
  // The tunnel ends before the proxy does: the target closes, the client
  // sees that end and closes too, so no pipe is left on the proxy's loops.
  up.reset();
  EXPECT_EQ(readAll(*conn), "");
  conn.reset();
}

// A proxy that ends (a test's; a core's lasts as long as its process) ends
// what it holds: its accept loop, a client still sending its request, and a
// pipe over a stream of the live session, for which the far side then sends
// on. Nothing of the ended proxy may be touched after that.
TEST_F(ProxyTest, AnEndingProxyEndsItsConnections) {
  testing::ScopedTestSeams seams([](TestSeams& s) { s.routePrivate = true; });
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<mux::Stream> farStream;  // guarded by mu
  mux::ServerSessions far([&](std::shared_ptr<mux::Stream> st, std::string) {
    std::lock_guard<std::mutex> l(mu);
    farStream = st;
    cv.notify_all();
  });
  const SessionId sid = mux::testSid(0x3d);
  auto session = mux::NewSession(sid);
  auto [near, farEnd] = socketPair();
  auto [ss, code] = far.Join(sid);
  ss->AddTunnel(ConnPtr(std::move(farEnd)));
  auto tunnel = session->AddTunnel(ConnPtr(std::move(near)));
  {
    State st("", SessionId{});
    Engine engine(st);
    st.config().change([](Config& c) {
      c.Drasso = true;
      c.PMode = "bond";
      c.Server = std::make_shared<Server>();
      c.ProxyPort = -1;  // none to try first: any free port
      return false;
    });
    Link link;
    link.Name = "e";
    engine.adoptSessionForTest(session, tunnel, link);
    auto proxy = std::make_unique<LocalProxy>(engine);
    ASSERT_FALSE(proxy->start());
    const std::string addr = "127.0.0.1:" + std::to_string(proxy->listenPort());
    auto dialProxy = [&] { return dialTcp(Context::background(), addr).first; };

    auto bonded = dialProxy();
    ASSERT_TRUE(bonded);
    bonded->SetReadDeadline(after(std::chrono::seconds(30)));
    bonded->Write(std::string("CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\nx"));
    const std::string ok = "HTTP/1.1 200 Connection Established\r\n\r\n";
    std::string got(ok.size(), '\0');
    ASSERT_FALSE(readFull(*bonded, reinterpret_cast<uint8_t*>(got.data()), got.size()));
    EXPECT_EQ(got, ok);
    std::shared_ptr<mux::Stream> remote;
    {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return farStream != nullptr; });
      remote = farStream;
    }
    uint8_t x = 0;
    remote->SetReadDeadline(after(std::chrono::seconds(30)));
    ASSERT_FALSE(readFull(*remote, &x, 1));
    EXPECT_EQ(x, 'x');
    auto waiting = dialProxy();
    ASSERT_TRUE(waiting);
    waiting->SetReadDeadline(after(std::chrono::seconds(30)));
    waiting->Write(std::string("GET http://127.0.0.1:9/ HT"));

    proxy.reset();
    EXPECT_EQ(readAll(*bonded), "");
    EXPECT_EQ(readAll(*waiting), "");
    // The far side sends on for the ended pipe; the stream may be gone by now.
    (void)remote->Write(std::string("late"));
    EXPECT_FALSE(dialProxy()) << "the listener is closed";
  }
  session->Close();
  far.Close();
  EXPECT_TRUE(mux::waitTunnelTasks(after(std::chrono::seconds(20))));
}

// Both ends of a piped pair: what the application and the target server hold.
struct PipedPair {
  std::unique_ptr<SocketConn> app, server;
};

PipedPair startPipe(const std::string& buffered = "") {
  auto [app, proxySide] = socketPair();
  auto [upSide, server] = socketPair();
  if (!buffered.empty()) app->Write(buffered);
  auto pref = std::make_shared<PrefConn>(ConnPtr(std::move(proxySide)));
  if (!buffered.empty()) {
    uint8_t first;
    EXPECT_FALSE(pref->reader().Peek(first));  // as the proxy looks at the first byte
  }
  ConnPtr up(std::move(upSide));
  pipeBoth(pipeLoop(), pref, up);
  return {std::move(app), std::move(server)};
}

TEST_F(PipeBoth, BufferedBytesGoFirst) {
  PipedPair p = startPipe("early bytes|");
  p.app->Write(std::string("later"));
  EXPECT_FALSE(p.app->CloseWrite());
  EXPECT_EQ(readAll(*p.server), "early bytes|later");
}

// Upstream a stream of the multiplexer: the pipe hears of it by the stream's
// callback, not by a handle, and the ends travel as the stream's FINs.
TEST_F(PipeBoth, ThroughAMultiplexerStream) {
  std::mutex mu;
  std::vector<std::thread> echoes;  // guarded by mu
  mux::ServerSessions far([&](std::shared_ptr<mux::Stream> st, std::string) {
    std::lock_guard<std::mutex> l(mu);
    echoes.emplace_back([st] {
      uint8_t buf[8192];
      for (;;) {
        IoResult r = st->Read(buf, sizeof buf);
        if (r.n > 0 && st->Write(buf, r.n).err) break;
        if (r.err) break;
      }
      (void)st->CloseWrite();  // fails only on a stream already gone
    });
  });
  const SessionId sid = mux::testSid(0x3c);
  auto client = mux::NewSession(sid);
  auto [near, farEnd] = socketPair();
  auto [ss, code] = far.Join(sid);
  ss->AddTunnel(ConnPtr(std::move(farEnd)));
  client->AddTunnel(ConnPtr(std::move(near)));
  auto [st, err] = client->Open("echo");
  ASSERT_FALSE(err) << err.message();

  auto [app, proxySide] = socketPair();
  pipeBoth(pipeLoop(), ConnPtr(std::move(proxySide)), st);
  std::string sent(3 << 20, '\0');
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>(mux::patternByte(7, i));
  std::thread writer([&, &app = app] {
    EXPECT_FALSE(app->Write(sent).err);
    EXPECT_FALSE(app->CloseWrite());
  });
  app->SetReadDeadline(after(std::chrono::seconds(30)));
  std::string got = readAll(*app);
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);

  client->Close();
  far.Close();
  {
    std::lock_guard<std::mutex> l(mu);
    for (auto& t : echoes) t.join();
  }
  EXPECT_TRUE(mux::waitTunnelTasks(after(std::chrono::seconds(20))));
}

TEST(Pac, ResponseFraming) {
  std::string body = pacScript(40123);
  EXPECT_NE(body.find("return \"PROXY 127.0.0.1:40123; DIRECT\";"), std::string::npos);
  std::string resp = pacResponse(40123);
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
      "Cache-Control: no-cache\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(resp, head + body);
}

}  // namespace
}  // namespace vd
