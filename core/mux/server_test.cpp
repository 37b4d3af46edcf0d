// A client session and a server session over one to three relayed tunnels:
// whole transfers both ways, tunnels cut or silenced mid-transfer, flow
// control end to end, and the server role's own rules.
#include "core/mux/server.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "core/mux/hello.h"
#include "core/mux/session_testing.h"
#include "support/hang.h"

namespace vd::mux {
namespace {

using namespace std::chrono_literals;

// Writes `size` bytes of a pattern in random pieces, then half-closes.
std::string sendPattern(Stream& st, uint64_t seed, uint64_t size, std::mt19937_64& rng) {
  Bytes buf(70000);
  uint64_t off = 0;
  while (off < size) {
    size_t n = std::min<uint64_t>(size - off, 1 + rng() % (rng() % 2 ? 70000 : 2000));
    fillPattern(seed, off, buf.data(), n);
    IoResult r = st.Write(buf.data(), n);
    if (r.err || r.n != n) return "write at " + std::to_string(off) + ": " + r.err.message();
    off += n;
  }
  EXPECT_FALSE(st.CloseWrite());
  return "";
}

// Reads until end of file and checks length and content.
std::string receivePattern(Stream& st, uint64_t seed, uint64_t size, std::mt19937_64& rng) {
  Bytes buf(70000);
  uint64_t off = 0;
  for (;;) {
    size_t want = 1 + rng() % (rng() % 2 ? 70000 : 3000);
    IoResult r = st.Read(buf.data(), want);
    if (r.err) {
      if (!r.err.is_eof()) return "read at " + std::to_string(off) + ": " + r.err.message();
      break;
    }
    if (off + r.n > size || !checkPattern(seed, off, buf.data(), r.n))
      return "wrong bytes at " + std::to_string(off);
    off += r.n;
  }
  if (off != size) return "got " + std::to_string(off) + " of " + std::to_string(size);
  return "";
}

// The far side: a server table whose handler serves test targets.
//   "xfer SEED UP DOWN": checks UP bytes of pattern SEED while it sends DOWN
//   bytes of pattern SEED+1, both ending with a FIN.
//   "hold N": writes N bytes in 64 KiB calls, counting them.
class Far {
 public:
  explicit Far(Clock::duration linger = 2min, const Timing& timing = Timing())
      : table([this](std::shared_ptr<Stream> st,
                     std::string target) { serve(std::move(st), target); },
              linger, timing) {}
  ~Far() {
    table.Close();
    joinAll();
  }
  void joinAll() {
    std::vector<std::thread> ths;
    {
      std::lock_guard<std::mutex> l(mu);
      ths.swap(threads);
    }
    for (auto& t : ths) t.join();
  }
  std::string result(uint64_t seed) {
    std::lock_guard<std::mutex> l(mu);
    auto it = results.find(seed);
    return it == results.end() ? "no result" : it->second;
  }
  uint64_t received() const { return rx.load(); }

  ServerSessions table;
  std::atomic<uint64_t> held{0};
  std::atomic<uint64_t> rx{0};
  std::atomic<int> served{0};
  std::mutex mu;
  std::map<uint64_t, std::string> results;  // guarded by mu
  std::vector<std::thread> threads;         // guarded by mu
  std::vector<std::string> targets;         // guarded by mu

 private:
  void serve(std::shared_ptr<Stream> st, const std::string& target) {
    served++;
    std::lock_guard<std::mutex> l(mu);
    targets.push_back(target);
    std::istringstream in(target);
    std::string kind;
    in >> kind;
    if (kind == "xfer") {
      uint64_t seed, up, down;
      in >> seed >> up >> down;
      threads.emplace_back([this, st, seed, up, down] {
        std::mt19937_64 rng(seed * 31);
        std::string sendErr;
        std::thread w([&] {
          std::mt19937_64 wrng(seed * 17);
          sendErr = sendPattern(*st, seed + 1, down, wrng);
        });
        std::string recvErr = receiveCounting(*st, seed, up, rng);
        w.join();
        st->Close();
        std::lock_guard<std::mutex> l2(mu);
        results[seed] = recvErr.empty() ? sendErr : recvErr;
      });
    } else if (kind == "hold") {
      uint64_t n;
      in >> n;
      threads.emplace_back([this, st, n] {
        Bytes buf(65536, 'h');
        for (uint64_t off = 0; off < n; off += buf.size()) {
          size_t k = std::min<uint64_t>(buf.size(), n - off);
          if (st->Write(buf.data(), k).err) break;
          held += k;
        }
        EXPECT_FALSE(st->CloseWrite());
      });
    }
  }
  std::string receiveCounting(Stream& st, uint64_t seed, uint64_t size, std::mt19937_64& rng) {
    Bytes buf(70000);
    uint64_t off = 0;
    for (;;) {
      IoResult r = st.Read(buf.data(), 1 + rng() % 70000);
      if (r.err) {
        if (!r.err.is_eof()) return "server read: " + r.err.message();
        break;
      }
      if (off + r.n > size || !checkPattern(seed, off, buf.data(), r.n))
        return "server: wrong bytes";
      off += r.n;
      rx += r.n;
    }
    return off == size ? "" : "server got " + std::to_string(off) + " of " + std::to_string(size);
  }
};

// One stream: UP bytes to the server, DOWN bytes back.
struct Job {
  uint64_t seed, up, down;
};

class Bonded : public ::testing::Test {
 protected:
  void SetUp() override { far = std::make_unique<Far>(2min, timing); }
  void TearDown() override {
    client->Close();
    relays.clear();
    far.reset();
    EXPECT_TRUE(waitTunnelTasks(after(testing::kHang))) << tunnelTasks() << " tunnel tasks left";
  }
  std::shared_ptr<Tunnel> link(Clock::duration delay) {
    relays.push_back(std::make_unique<Relay>(delay));
    auto [ss, code] = far->table.Join(sid);
    server = ss;
    ss->AddTunnel(relays.back()->serverEnd);
    client->setTiming(timing);
    return client->AddTunnel(relays.back()->clientEnd);
  }

  // Runs every job as one stream; returns the first failure, or "".
  std::string transfer(const std::vector<Job>& jobs, std::function<void()> midway = nullptr) {
    std::vector<std::thread> ths;
    std::mutex emu;
    std::string firstErr;
    auto fail = [&](const std::string& e) {
      std::lock_guard<std::mutex> l(emu);
      if (firstErr.empty()) firstErr = e;
    };
    for (const Job& j : jobs) {
      ths.emplace_back([&, j] {
        std::ostringstream t;
        t << "xfer " << j.seed << " " << j.up << " " << j.down;
        auto [st, err] = client->Open(t.str());
        if (err) return fail(err.message());
        std::string werr;
        std::thread w([&, &st = st] {
          std::mt19937_64 rng(j.seed * 7);
          werr = sendPattern(*st, j.seed, j.up, rng);
        });
        std::mt19937_64 rng(j.seed * 13);
        std::string rerr = receivePattern(*st, j.seed + 1, j.down, rng);
        w.join();
        st->Close();
        if (!werr.empty()) fail("stream " + std::to_string(j.seed) + ": " + werr);
        if (!rerr.empty()) fail("stream " + std::to_string(j.seed) + ": " + rerr);
      });
    }
    if (midway) midway();
    for (auto& t : ths) t.join();
    if (!firstErr.empty()) return firstErr;
    for (const Job& j : jobs) {
      if (!eventually([&] { return far->result(j.seed) != "no result"; }))
        return "no server result for " + std::to_string(j.seed);
      std::string r = far->result(j.seed);
      if (!r.empty()) return "stream " + std::to_string(j.seed) + ": " + r;
    }
    return "";
  }
  static uint64_t total(const std::vector<Job>& jobs) {
    uint64_t n = 0;
    for (auto& j : jobs) n += j.up;
    return n;
  }

  SessionId sid = testSid(0x5a);
  Timing timing;
  std::shared_ptr<Session> client = NewSession(sid);
  std::shared_ptr<Session> server;
  std::unique_ptr<Far> far;
  std::vector<std::unique_ptr<Relay>> relays;
};

// 50 streams from empty to 20 MB each way (smaller under a sanitizer).
std::vector<Job> manyJobs() {
  const uint64_t big = kSanitized ? 1u << 20 : 20u << 20;
  const uint64_t sizes[] = {0, 1, 1000, 16383, 16384, 16385, 65536, 300000, 1u << 20, big / 4, big};
  std::vector<Job> jobs;
  std::mt19937_64 rng(42);
  for (uint64_t i = 0; i < 50; i++) {
    uint64_t up = sizes[rng() % 9], down = sizes[rng() % 9];
    if (i == 3) up = big;
    if (i == 7) down = big;
    if (i == 11) up = down = big / 4;
    if (i == 12) up = down = 0;
    jobs.push_back({1000 + i * 2, up, down});
  }
  return jobs;
}

struct Links {
  const char* name;
  std::vector<int> delaysMs;
};

class BondedLinks : public Bonded, public ::testing::WithParamInterface<Links> {};

TEST_P(BondedLinks, ManyStreamsArriveIntactBothWays) {
  for (int ms : GetParam().delaysMs) link(std::chrono::milliseconds(ms));
  auto jobs = manyJobs();
  EXPECT_EQ(transfer(jobs), "");
  EXPECT_TRUE(eventually([&] { return client->StreamCount() == 0 && server->StreamCount() == 0; }))
      << client->StreamCount() << " " << server->StreamCount();
  EXPECT_EQ(far->served.load(), 50);
  EXPECT_EQ(client->tunnelCount(), GetParam().delaysMs.size());
}

INSTANTIATE_TEST_SUITE_P(Delays, BondedLinks,
                         ::testing::Values(Links{"one", {0}}, Links{"two", {1, 8}},
                                           Links{"three", {0, 3, 15}}),
                         [](const auto& info) { return std::string(info.param.name); });

std::vector<Job> midJobs() {
  const uint64_t each = kSanitized ? 512u << 10 : 4u << 20;
  std::vector<Job> jobs;
  for (uint64_t i = 0; i < 12; i++) jobs.push_back({5000 + i * 2, each, each});
  return jobs;
}

TEST_F(Bonded, TunnelCutMidTransferLosesNothing) {
  auto t0 = link(0ms), t1 = link(2ms), t2 = link(5ms);
  auto jobs = midJobs();
  EXPECT_EQ(transfer(jobs,
                     [&] {
                       ASSERT_TRUE(eventually([&] { return far->received() > total(jobs) / 4; }));
                       relays[0]->cut();
                     }),
            "");
  EXPECT_TRUE(t0->Dead());
  EXPECT_FALSE(t1->Dead());
  EXPECT_FALSE(t2->Dead());
}

TEST_F(Bonded, KilledTunnelMidTransferLosesNothing) {
  auto t0 = link(1ms), t1 = link(1ms), t2 = link(4ms);
  auto jobs = midJobs();
  EXPECT_EQ(transfer(jobs,
                     [&] {
                       ASSERT_TRUE(eventually([&] { return far->received() > total(jobs) / 3; }));
                       t1->Kill();
                     }),
            "");
  EXPECT_FALSE(t0->Dead());
  EXPECT_FALSE(t2->Dead());
  EXPECT_EQ(client->tunnelCount(), 2u);
}

TEST_F(Bonded, SilencedTunnelIsGivenUpAfterTheReadIdleTime) {
  // Longer than the usual read-idle time, so that only the session's own
  // timing can explain when the tunnel goes (a loaded machine only makes
  // that later), and far beyond the gaps between the live tunnels' frames.
  timing.readIdle = Timing().readIdle + 4s;
  far = std::make_unique<Far>(2min, timing);
  auto t0 = link(0ms), t1 = link(2ms), t2 = link(5ms);
  auto jobs = midJobs();
  Clock::time_point silenced, gone;
  std::thread watch([&] {
    if (t1->Done()->waitFor(5min)) gone = Clock::now();
  });
  EXPECT_EQ(transfer(jobs,
                     [&] {
                       ASSERT_TRUE(eventually([&] { return far->received() > total(jobs) / 4; }));
                       silenced = Clock::now();
                       relays[1]->silence();
                     }),
            "");
  watch.join();
  ASSERT_TRUE(t1->Dead());
  auto took = gone - silenced;
  // Counted from the last frame that got through, a little before: more
  // than the usual time, all the same.
  EXPECT_GT(took, Timing().readIdle + 2s);
  EXPECT_FALSE(t0->Dead());
  EXPECT_FALSE(t2->Dead());
}

TEST_F(Bonded, ReaderThatDoesNotReadStopsTheWriter) {
  link(0ms);
  link(3ms);
  const uint64_t n = 10u << 20;
  auto [st, err] = client->Open("hold " + std::to_string(n));
  ASSERT_FALSE(err);
  // The writer stops once it is the stream's window ahead.
  uint64_t last = ~0ull;
  ASSERT_TRUE(eventually([&, &st = st] {
    uint64_t h = far->held.load();
    bool still = h == last && TestPeer::rqBytes(*st) == kStreamWindow + kMaxChunk;
    last = h;
    if (!still) std::this_thread::sleep_for(100ms);
    return still;
  }));
  EXPECT_LT(far->held.load(), n);
  // Reading moves the window on until everything has arrived.
  Bytes buf(100000);
  uint64_t got = 0;
  for (;;) {
    IoResult r = st->Read(buf.data(), buf.size());
    if (r.err) {
      EXPECT_TRUE(r.err.is_eof()) << r.err.message();
      break;
    }
    got += r.n;
  }
  EXPECT_EQ(got, n);
  EXPECT_EQ(far->held.load(), n);
}

TEST_F(Bonded, ShutdownLeavesNothingBehind) {
  link(0ms);
  link(1ms);
  EXPECT_EQ(transfer({{77, 300000, 300000}, {79, 0, 1}}), "");
  std::weak_ptr<Session> weakClient = client, weakServer = server;
  // Streams left open on both sides, with data waiting both ways.
  auto [st, err] = client->Open("hold 1000000");
  ASSERT_FALSE(err);
  st->Write(std::string(100000, 's'));
  ASSERT_TRUE(eventually([&] { return far->held.load() > 0; }));
  std::weak_ptr<Stream> weakStream = st;
  st.reset();
  client->Close();
  far->table.Close();
  ASSERT_TRUE(waitTunnelTasks(after(testing::kHang)));
  far->joinAll();
  client.reset();
  server.reset();
  EXPECT_TRUE(weakStream.expired());
  EXPECT_TRUE(weakClient.expired());
  EXPECT_TRUE(weakServer.expired());
  client = NewSession(sid);  // for TearDown
}

// Streams used hard from many tasks while streams, tunnels and the session
// end under them: the run must end, without a race (under ThreadSanitizer).
TEST_F(Bonded, StreamOperationsRaceSafely) {
  link(0ms);
  auto doomed = link(1ms);
  link(2ms);
  std::vector<std::thread> ths;
  std::atomic<bool> stop{false};
  for (int i = 0; i < 16; i++) {
    ths.emplace_back([&, i] {
      std::mt19937_64 rng(i);
      while (!stop) {
        auto [st, err] = client->Open("xfer " + std::to_string(90000 + i * 2) + " 100000 100000");
        if (err) return;
        std::thread r([&, st = st] {
          Bytes buf(4096);
          st->SetReadDeadline(vd::after(std::chrono::milliseconds(50 + rng() % 200)));
          while (!st->Read(buf.data(), buf.size()).err) {
          }
        });
        Bytes data(100000, 'r');
        st->Write(data.data(), data.size() / (1 + i % 3));
        if (i % 2) EXPECT_FALSE(st->CloseWrite());
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
        st->Close();
        r.join();
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  doomed->Kill();
  std::this_thread::sleep_for(200ms);
  client->ResetStreams();
  std::this_thread::sleep_for(200ms);
  client->Close();
  stop = true;
  for (auto& t : ths) t.join();
  EXPECT_EQ(client->StreamCount(), 0u);
}

// ---- the server role against a raw client ----

class ServerRole : public ::testing::Test {
 protected:
  ServerRole() {
    auto [s, code] = far.table.Join(testSid(3));
    EXPECT_EQ(code, 1);
    session = s;
    raw = addRawTunnel(*session);
  }
  ~ServerRole() override {
    session->Close();
    EXPECT_TRUE(waitTunnelTasks(after(testing::kHang)));
  }
  bool send(Frame f) { return raw.peer->send(f); }

  Far far;
  std::shared_ptr<Session> session;
  PeerPair raw;
};

TEST_F(ServerRole, StreamsOpenedByThePeerAreServed) {
  // The data overtakes its OPEN, as over two tunnels.
  ASSERT_TRUE(send(mkFrame(kData, 0, 1, 1, std::string(1000, 'x'))));
  ASSERT_TRUE(send(mkFrame(kData, kFlagOpen, 1, 0, "hold 5")));
  ASSERT_TRUE(eventually([&] { return far.served == 1; }));
  Frame f;
  ASSERT_TRUE(raw.peer->nextOf(kData, f));
  EXPECT_EQ(f.Stream, 1u);
  EXPECT_EQ(f.Num, 0u) << "the server numbers its own data from 0";
  EXPECT_EQ(f.Flag, kFlagData);
  EXPECT_EQ(frameText(f), "hhhhh");
  ASSERT_TRUE(raw.peer->nextOf(kData, f));
  EXPECT_EQ(f.Flag, kFlagFin);
  EXPECT_EQ(f.Num, 1u);
  // Its ACKs count what came on this tunnel.
  const uint64_t total = 16 + 1000 + 16 + 6;
  while (raw.peer->lastAck < total && raw.peer->nextOf(kAck, f, 2s)) {
  }
  EXPECT_EQ(raw.peer->lastAck, total);
  // PING is answered on the same tunnel.
  send(mkFrame(kPing, 0, 0, 4711));
  ASSERT_TRUE(raw.peer->nextOf(kPong, f));
  EXPECT_EQ(f.Num, 4711u);
}

TEST_F(ServerRole, UsedIdsAreNeverMadeAgain) {
  send(mkFrame(kData, kFlagOpen, 5, 0, "a"));
  send(mkFrame(kData, kFlagOpen, 3, 0, "b"));  // below the highest, unused so far
  send(mkFrame(kData, kFlagOpen, 4, 0, "even"));
  ASSERT_TRUE(eventually([&] { return far.served == 2; }));
  session->ResetStreams();
  ASSERT_EQ(session->StreamCount(), 0u);
  // Late copies for streams that have gone.
  send(mkFrame(kData, kFlagOpen, 5, 0, "a"));
  send(mkFrame(kData, kFlagOpen, 3, 0, "b"));
  send(mkFrame(kData, kFlagOpen, 1, 0, "c"));  // a gap: still new
  ASSERT_TRUE(eventually([&] { return far.served == 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(far.served.load(), 3);
  std::lock_guard<std::mutex> l(far.mu);
  EXPECT_EQ(far.targets, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ServerRole, StreamWithoutOpenIsReset) {
  send(mkFrame(kData, kFlagData, 9, 0, "no target"));
  Frame f;
  ASSERT_TRUE(raw.peer->nextOf(kRst, f));
  EXPECT_EQ(f.Stream, 9u);
  EXPECT_EQ(far.served.load(), 0);
  EXPECT_EQ(session->StreamCount(), 0u);
}

TEST_F(ServerRole, StreamCountIsBounded) {
  {
    // In large writes: frame by frame, the server would acknowledge each one,
    // and with nobody reading here its writer could run into the write
    // deadline on a slow (sanitizer) build.
    BufWriter w(raw.peer->conn(), 1 << 16);
    for (uint32_t i = 0; i < kMaxServerStreams; i++) {
      ASSERT_FALSE(writeFrame(w, mkFrame(kData, kFlagOpen, 2 * i + 1, 0, "x")));
    }
    ASSERT_FALSE(w.Flush());
  }
  ASSERT_TRUE(eventually([&] { return session->StreamCount() == kMaxServerStreams; }));
  send(mkFrame(kData, kFlagOpen, 2 * kMaxServerStreams + 1, 0, "one too many"));
  Frame f;
  ASSERT_TRUE(raw.peer->nextOf(kRst, f));
  EXPECT_EQ(f.Stream, 2 * kMaxServerStreams + 1);
  EXPECT_EQ(session->StreamCount(), kMaxServerStreams);

  // A peer that goes on opening and never reads gets a bounded number of
  // RSTs; the ones that would not fit are left out, not queued.
  constexpr uint32_t kMore = 50000;
  const uint64_t before = TestPeer::recv(*raw.tunnel);
  {
    BufWriter w(raw.peer->conn(), 1 << 16);
    for (uint32_t i = 1; i <= kMore; i++) {
      ASSERT_FALSE(
          writeFrame(w, mkFrame(kData, kFlagOpen, 2 * (kMaxServerStreams + i) + 1, 0, "x")));
    }
    ASSERT_FALSE(w.Flush());
  }
  ASSERT_TRUE(
      eventually([&] { return TestPeer::recv(*raw.tunnel) == before + kMore * (kHeaderLen + 1); }));
  size_t queued = 0;
  for (auto& c : TestPeer::ctrl(*session)) queued += c.Type == kRst;
  EXPECT_LE(queued, kMaxQueuedRefusals);
  size_t rsts = 0;
  while (raw.peer->nextOf(kRst, f, 1s)) rsts++;
  EXPECT_LT(rsts, kMore / 2);
  EXPECT_GT(rsts, 0u);
}

TEST(ServerSessionsTable, OneSessionPerIdKeptAWhileWithoutTunnels) {
  Far far(300ms);
  auto [a, ca] = far.table.Join(testSid(1));
  auto [a2, ca2] = far.table.Join(testSid(1));
  auto [b, cb] = far.table.Join(testSid(2));
  EXPECT_EQ(ca, 1);
  EXPECT_EQ(ca2, 0);
  EXPECT_EQ(cb, 1);
  EXPECT_EQ(a, a2);
  EXPECT_NE(a, b);
  // a keeps a tunnel, b has none and goes after the linger time.
  auto [c1, c2] = socketPair();
  a->AddTunnel(ConnPtr(std::move(c1)));
  ASSERT_TRUE(eventually([&] { return far.table.size() == 1; }));
  EXPECT_EQ(far.table.Join(testSid(1)).second, kHelloJoined);
  EXPECT_EQ(far.table.Join(testSid(2)).second, kHelloNewSession);
  // Without its tunnel a goes too, and its streams with it.
  auto [st, err] = a->Open("x:1");
  c2.reset();  // the tunnel's far end goes away
  ASSERT_TRUE(eventually([&a = a] { return a->tunnelCount() == 0; }));
  ASSERT_TRUE(eventually([&a = a] { return a->StreamCount() == 0; }));
  EXPECT_EQ(far.table.Join(testSid(1)).second, kHelloNewSession);
  far.table.Close();
  EXPECT_TRUE(waitTunnelTasks(after(testing::kHang)));
}

// A key at its bound of sessions: a new one takes the place of the oldest
// without tunnels; with tunnels on all of them it is refused and they go
// on. Another key is not held back by it.
TEST(ServerSessionsTable, SessionsPerKeyBounded) {
  ServerSessions table(nullptr, 2min, Timing(), 2);
  auto [a, ca] = table.Join(testSid(1), 7);
  auto [b, cb] = table.Join(testSid(2), 7);
  ASSERT_TRUE(a && b);
  auto [c1, c2] = socketPair();
  b->AddTunnel(ConnPtr(std::move(c1)));
  auto [c, cc] = table.Join(testSid(3), 7);
  ASSERT_TRUE(c);
  EXPECT_EQ(cc, kHelloNewSession);
  EXPECT_TRUE(a->Open("x:1").second) << "the replaced session is still open";
  EXPECT_EQ(table.size(), 2u);
  auto [d1, d2] = socketPair();
  c->AddTunnel(ConnPtr(std::move(d1)));
  EXPECT_FALSE(table.Join(testSid(4), 7).first);
  EXPECT_EQ(table.Join(testSid(2), 7).first, b);  // a known one still joins
  EXPECT_TRUE(table.Join(testSid(5), 8).first);
  table.Close();
  EXPECT_TRUE(waitTunnelTasks(after(testing::kHang)));
}

// A handler still at work when the table closes: Close waits for it, and a
// stream that is opened afterwards reaches no handler.
TEST(ServerSessionsClose, WaitsForRunningHandlersAndStartsNoMore) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;  // guarded by mu
  std::atomic<int> calls{0};
  auto entered = Event::make();
  auto table = std::make_unique<ServerSessions>([&](std::shared_ptr<Stream> st, std::string) {
    calls++;
    entered->set();
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return release; });
    st->Close();
  });
  auto [s, code] = table->Join(testSid(4));
  PeerPair raw = addRawTunnel(*s);
  ASSERT_TRUE(raw.peer->send(mkFrame(kData, kFlagOpen, 1, 0, "first")));
  ASSERT_TRUE(entered->waitFor(testing::kHang));

  auto closed = Event::make();
  std::thread closer([&] {
    table->Close();
    closed->set();
  });
  EXPECT_FALSE(closed->waitFor(200ms)) << "Close returned while a handler ran";
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(closed->waitFor(testing::kHang));
  closer.join();

  // A session joined after the close takes streams but hands out none.
  auto [late, lateCode] = table->Join(testSid(5));
  PeerPair raw2 = addRawTunnel(*late);
  ASSERT_TRUE(raw2.peer->send(mkFrame(kData, kFlagOpen, 1, 0, "late")));
  Frame f;
  ASSERT_TRUE(raw2.peer->nextOf(kRst, f));
  EXPECT_EQ(f.Stream, 1u);
  EXPECT_EQ(calls.load(), 1);
  late->Close();
  s->Close();
  table.reset();
  EXPECT_TRUE(waitTunnelTasks(after(testing::kHang)));
}

}  // namespace
}  // namespace vd::mux
