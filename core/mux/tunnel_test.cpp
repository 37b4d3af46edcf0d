// Tunnels: what a tunnel does with its flight (ACKs, stalls, a kill) on
// tunnels whose tasks the test plays, then whole tunnels against a raw frame
// peer on a socket pair. The rules these go by are in the estimates' and the
// taking rule's tests.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>

#include "core/base/scope.h"
#include "core/mux/session.h"
#include "core/mux/session_testing.h"
#include "support/hang.h"

namespace vd::mux {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kMs = 1'000'000;

class IdleTunnels : public ::testing::Test {
 protected:
  void TearDown() override { s->Close(); }
  void renew(uint8_t b) {
    s->Close();
    s = NewSession(testSid(b));
  }
  std::shared_ptr<Tunnel> tunnel() {
    auto [a, b] = socketPair();
    ends.emplace_back(std::move(b));
    return TestPeer::idleTunnel(*s, ConnPtr(std::move(a)));
  }
  // Queues DATA so that the session's queued count is exactly n (>= 35).
  std::shared_ptr<Stream> queueExactly(uint64_t n) {
    auto [st, err] = s->Open("t:1");  // OPEN frame: 19 bytes
    uint64_t left = n - 19;
    Bytes data;
    while (left > 0) {
      uint64_t frame = std::min<uint64_t>(left, 16 + kMaxChunk);
      data.resize(data.size() + frame - 16);
      left -= frame;
    }
    st->Write(data.data(), data.size());
    EXPECT_EQ(TestPeer::queued(*s), n);
    return st;
  }

  std::shared_ptr<Session> s = NewSession(testSid(9));
  std::vector<std::unique_ptr<SocketConn>> ends;
};

// A stalled tunnel's frames are copied for sending again; the copies avoid
// it while another tunnel is not stalled, and a dead tunnel takes nothing.
TEST_F(IdleTunnels, CopiesOfAStalledTunnelGoElsewhere) {
  auto stalled = tunnel(), healthy = tunnel();
  queueExactly(100);
  ASSERT_TRUE(TestPeer::take(*stalled));
  TestPeer::setProgress(*stalled, Clock::now() - 1s);
  TestPeer::tick(*stalled, Clock::now());
  ASSERT_TRUE(stalled->IsStalled());
  ASSERT_EQ(TestPeer::retx(*s).size(), 1u);
  EXPECT_FALSE(TestPeer::mayTake(*stalled));
  EXPECT_TRUE(TestPeer::mayTake(*healthy));
  TestPeer::setStalled(*healthy, true);
  EXPECT_TRUE(TestPeer::mayTake(*stalled)) << "no better one left";

  // One that is not stalled takes them; not once it is dead.
  auto late = tunnel();
  EXPECT_TRUE(TestPeer::mayTake(*late));
  late->Kill();
  EXPECT_FALSE(TestPeer::mayTake(*late));
}

TEST_F(IdleTunnels, AckClearsFlightWithinBounds) {
  auto t = tunnel();
  auto now = Clock::now();
  TestPeer::setFlight(*t, 300, {100, 200, 300});
  TestPeer::setStalled(*t, true);
  struct Step {
    uint64_t ack;
    uint64_t acked;
    std::vector<uint64_t> fly;
  } steps[] = {
      {250, 250, {300}}, {250, 250, {300}},  // not above acked
      {400, 250, {300}},                     // above sent
      {0, 250, {300}},   {300, 300, {}},
  };
  for (auto& st : steps) {
    TestPeer::ack(*t, st.ack, now);
    EXPECT_EQ(TestPeer::acked(*t), st.acked) << st.ack;
    EXPECT_EQ(TestPeer::flyEnds(*t), st.fly) << st.ack;
  }
  EXPECT_FALSE(t->IsStalled());
}

TEST_F(IdleTunnels, StallCopiesFlightOnlyWhenAnotherTunnelLives) {
  auto a = tunnel();
  auto t0 = Clock::now();
  TestPeer::setFlight(*a, 300, {100, 200, 300});
  TestPeer::setProgress(*a, t0);
  TestPeer::tick(*a, t0 + 1s);
  EXPECT_TRUE(a->IsStalled());
  EXPECT_TRUE(TestPeer::retx(*s).empty()) << "alone: it only shrinks its window";

  auto b = tunnel();
  TestPeer::setStalled(*a, false);
  TestPeer::tick(*a, t0 + 2s);
  TestPeer::tick(*a, t0 + 3s);
  EXPECT_EQ(TestPeer::retx(*s).size(), 3u) << "copied once";
  EXPECT_EQ(TestPeer::flyEnds(*a).size(), 3u) << "and kept in flight";

  TestPeer::ack(*a, 100, t0 + 3s);
  EXPECT_FALSE(a->IsStalled());
  TestPeer::tick(*a, t0 + 4s);
  auto retx = TestPeer::retx(*s);
  ASSERT_EQ(retx.size(), 5u) << "copied again after a new stall";
  EXPECT_EQ(retx[3].Num, 200u);
  EXPECT_EQ(retx[4].Num, 300u);

  // A dead tunnel is not another live one.
  renew(9);
  auto c = tunnel(), d = tunnel();
  d->Kill();
  TestPeer::setFlight(*c, 100, {100});
  TestPeer::setProgress(*c, t0);
  TestPeer::tick(*c, t0 + 1s);
  EXPECT_TRUE(TestPeer::retx(*s).empty());
}

TEST_F(IdleTunnels, KillGivesFlightBackFirst) {
  auto [st, err] = s->Open("k:1");
  TestPeer::setConsumed(*st, 777);
  auto a = tunnel(), b = tunnel();
  st->Write(std::string(40000, 'k'));
  Frame f;
  ASSERT_TRUE(TestPeer::take(*a, &f));  // OPEN
  ASSERT_TRUE(TestPeer::take(*a, &f));  // seq 1
  ASSERT_TRUE(TestPeer::take(*b, &f));  // seq 2, in b's flight
  b->Kill();
  ASSERT_EQ(TestPeer::retx(*s).size(), 1u);
  a->Kill();
  std::vector<uint64_t> order;
  for (auto& r : TestPeer::retx(*s)) order.push_back(r.Num);
  EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 2}));
  size_t windows = 0;
  for (auto& c : TestPeer::ctrl(*s)) {
    EXPECT_EQ(c.Type, kWindow);
    EXPECT_EQ(c.Num, 777u);
    windows++;
  }
  EXPECT_EQ(windows, 2u);
  EXPECT_TRUE(a->Dead());
  EXPECT_TRUE(a->Done()->isSet());
  EXPECT_EQ(s->tunnelCount(), 0u);
  // A second Kill does nothing.
  a->Kill();
  EXPECT_EQ(TestPeer::retx(*s).size(), 3u);
  EXPECT_EQ(TestPeer::ctrl(*s).size(), 2u);

  // Once the session is closed a Kill moves nothing.
  renew(9);
  auto [st2, e2] = s->Open("k:2");
  TestPeer::setConsumed(*st2, 5);
  auto c = tunnel();
  ASSERT_TRUE(TestPeer::take(*c));
  TestPeer::setClosed(*s);
  c->Kill();
  EXPECT_TRUE(TestPeer::retx(*s).empty());
  EXPECT_TRUE(TestPeer::ctrl(*s).empty());
  s->ResetStreams();  // the forced close skipped Close's clean-up
}

// ---- whole tunnels against a raw peer ----

class RawTunnel : public ::testing::Test {
 protected:
  std::shared_ptr<Stream> open(const std::string& target = "raw:1") {
    auto [st, err] = s->Open(target);
    EXPECT_FALSE(err);
    return st;
  }
  void TearDown() override {
    s->Close();
    EXPECT_TRUE(waitTunnelTasks(after(testing::kHang)));
  }
  void renew(uint8_t b) {
    s->Close();
    s = NewSession(testSid(b));
  }
  std::shared_ptr<Session> s = NewSession(testSid(7));
};

TEST_F(RawTunnel, PongGoesBackOnThePingsTunnel) {
  auto one = addRawTunnel(*s), two = addRawTunnel(*s);
  ASSERT_TRUE(two.peer->send(mkFrame(kPing, 0, 0, 0x1122334455667788ull)));
  Frame f;
  ASSERT_TRUE(two.peer->nextOf(kPong, f));
  EXPECT_EQ(f.Num, 0x1122334455667788ull);
  EXPECT_EQ(f.Stream, 0u);
  EXPECT_FALSE(one.peer->nextOf(kPong, f, 300ms));
}

// A session's tunnels go on loops of their own, as long as there are loops
// for them, so that their TLS work runs on cores of their own; what one of
// them alone has to send (a PONG) still gets out on its own loop.
TEST_F(RawTunnel, TunnelsOfASessionRunOnLoopsOfTheirOwn) {
  ASSERT_TRUE(waitTunnelTasks(after(testing::kHang)));  // none of earlier tests left on a loop
  std::vector<PeerPair> ts;
  std::set<size_t> loops;
  for (int i = 0; i < 3; i++) {
    ts.push_back(addRawTunnel(*s));
    loops.insert(TestPeer::loopIndex(*ts.back().tunnel));
  }
  EXPECT_EQ(loops.size(), std::min<size_t>(3, muxLoopCount()));
  for (size_t i = 0; i < ts.size(); i++) {
    ts[i].peer->send(mkFrame(kPing, 0, 0, 100 + i));
    Frame f;
    ASSERT_TRUE(ts[i].peer->nextOf(kPong, f)) << i;
    EXPECT_EQ(f.Num, 100 + i);
  }
}

TEST_F(RawTunnel, PeerThatNeverReadsGetsOnlyTheNewestAnswers) {
  // PINGs and DATA for a stream nobody has, from a peer that reads nothing:
  // the writer is soon stuck on the full socket, and what waits for it is
  // one PONG (the newest) and one ACK (the whole count), not one per frame.
  auto t = addRawTunnel(*s);
  constexpr int kPings = 100000, kData = 2000;
  constexpr uint64_t kLast = 0xABCDEF;
  {
    BufWriter w(t.peer->conn(), 1 << 20);
    for (int i = 0; i < kPings; i++) ASSERT_FALSE(writeFrame(w, mkFrame(kPing, 0, 0, i + 1)));
    ASSERT_FALSE(writeFrame(w, mkFrame(kPing, 0, 0, kLast)));
    for (int i = 0; i < kData; i++)
      ASSERT_FALSE(writeFrame(w, mkFrame(vd::mux::kData, 0, 4242, i, std::string(500, 'd'))));
    ASSERT_FALSE(w.Flush());
  }
  const uint64_t total = kData * (kHeaderLen + 500);
  // Every frame has been handled once the last DATA is counted.
  ASSERT_TRUE(eventually([&] { return TestPeer::recv(*t.tunnel) == total; }));
  EXPECT_LE(TestPeer::own(*t.tunnel).size(), 3u);  // ACK, PONG, perhaps our PING

  // Reading again, the peer gets far fewer answers than it asked for, the
  // newest last.
  int pongs = 0;
  uint64_t lastPong = 0, lastAck = 0;
  Frame f;
  while ((lastPong != kLast || lastAck != total) && t.peer->next(f)) {
    if (f.Type == kPong) pongs++, lastPong = f.Num;
    if (f.Type == kAck) lastAck = f.Num;
  }
  EXPECT_EQ(lastPong, kLast);
  EXPECT_EQ(lastAck, total);
  EXPECT_LT(pongs, kPings / 2);
  EXPECT_FALSE(t.tunnel->Dead());
}

TEST_F(RawTunnel, FirstPingAfterOneSecondAndItsPongSetsTheRtt) {
  auto start = Clock::now();
  auto t = addRawTunnel(*s);
  Frame f;
  ASSERT_TRUE(t.peer->nextOf(kPing, f));
  auto at = Clock::now() - start;
  EXPECT_GE(at, 950ms);
  // Late on a loaded machine, but not by the read-idle time.
  EXPECT_LT(at, Timing().readIdle - 2s);
  EXPECT_EQ(TestPeer::srtt(*t.tunnel), 0);
  t.peer->send(mkFrame(kPong, 0, 0, f.Num));
  ASSERT_TRUE(eventually([&] { return TestPeer::srtt(*t.tunnel) > 0; }));
  // No longer than from the PING's earliest time to now.
  const auto bound =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start - 950ms);
  EXPECT_LT(TestPeer::srtt(*t.tunnel), bound.count());
}

TEST_F(RawTunnel, ReceivedFramesAreAcknowledgedAndReordered) {
  auto st = open();
  auto t = addRawTunnel(*s);
  Frame f;
  ASSERT_TRUE(t.peer->nextOf(kData, f));  // the OPEN
  uint32_t id = st->id();
  std::vector<Frame> frames = {
      mkFrame(kData, 0, id, 1, "second "),    mkFrame(kData, 0, id, 0, "first "),
      mkFrame(kData, 0, id, 1, "second "),     // duplicate
      mkFrame(kData, 0, 4242, 0, "nobody's"),  // unknown stream
      mkFrame(kWindow, 0, 4242, 99),          mkFrame(kRst, 0, 4244, 0),
      mkFrame(kData, 0, id, 2, "third"),      mkFrame(kData, kFlagFin, id, 3),
  };
  uint64_t total = 0;
  for (auto& fr : frames) {
    if (fr.Type == kData) total += fr.wireLen();
    ASSERT_TRUE(t.peer->send(fr));
  }
  std::string all;
  Bytes buf(100);
  for (;;) {
    IoResult r = st->Read(buf.data(), buf.size());
    if (r.err) {
      EXPECT_TRUE(r.err.is_eof()) << r.err.message();
      break;
    }
    all.append(buf.begin(), buf.begin() + r.n);
  }
  EXPECT_EQ(all, "first second third");
  // The ACKs count every DATA frame received, dropped ones too.
  uint64_t last = 0;
  while (last < total && t.peer->nextOf(kAck, f, 2s)) last = f.Num;
  EXPECT_EQ(last, total);
}

TEST_F(RawTunnel, ResetMidStream) {
  auto st = open();
  auto t = addRawTunnel(*s);
  t.peer->send(mkFrame(kData, 0, st->id(), 0, "partial"));
  t.peer->send(mkFrame(kRst, 0, st->id(), 0));
  ASSERT_TRUE(eventually([&] { return s->StreamCount() == 0; }));
  Bytes buf(100);
  IoResult r = st->Read(buf.data(), buf.size());
  EXPECT_EQ(r.n, 7u);
  r = st->Read(buf.data(), buf.size());
  EXPECT_EQ(r.err.kind(), ErrKind::kReset);
  EXPECT_EQ(st->Write(std::string("more")).err.kind(), ErrKind::kReset);
}

TEST_F(RawTunnel, WriterStopsAtThePeersWindow) {
  auto st = open();
  auto t = addRawTunnel(*s);
  const size_t total = 8u << 20;
  auto w = std::async(std::launch::async, [&] {
    Bytes data(total, 'w');
    return st->Write(data.data(), data.size());
  });
  // Ends a Write still blocked before the future waits for it.
  ScopeExit closeFirst([&] { s->Close(); });
  // Reads and acknowledges DATA until `want` data bytes came in all.
  uint64_t wire = 0, got = 0;
  auto takeUpTo = [&](uint64_t want) {
    Frame f;
    while (got < want && t.peer->next(f, 10s)) {
      if (f.Type != kData) continue;
      wire += f.wireLen();
      if (f.Flag == kFlagData) got += f.dataLen();
      t.peer->send(mkFrame(kAck, 0, 0, wire));
    }
    return got;
  };
  // Once the reader answered this PING, it has handled every frame before.
  uint64_t pings = 0;
  auto handled = [&] {
    t.peer->send(mkFrame(kPing, 0, 0, ++pings));
    Frame f;
    while (t.peer->next(f, 10s)) {
      if (f.Type == kPong && f.Num == pings) return true;
      if (f.Type == kData) wire += f.wireLen(), got += f.Flag == kFlagData ? f.dataLen() : 0;
    }
    return false;
  };
  // The Write holds where the window ends: the session took no more.
  EXPECT_EQ(takeUpTo(kStreamWindow + kMaxChunk), kStreamWindow + kMaxChunk);
  EXPECT_EQ(TestPeer::sent(*st), kStreamWindow + kMaxChunk);
  EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);

  // A WINDOW that does not raise the count is ignored.
  t.peer->send(mkFrame(kWindow, 0, st->id(), 0));
  ASSERT_TRUE(handled());
  EXPECT_EQ(TestPeer::sent(*st), kStreamWindow + kMaxChunk);
  t.peer->send(mkFrame(kWindow, 0, st->id(), 1u << 20));
  const uint64_t second = kStreamWindow + (1u << 20) + kMaxChunk;
  EXPECT_EQ(takeUpTo(second), second);
  t.peer->send(mkFrame(kWindow, 0, st->id(), 1u << 20));
  ASSERT_TRUE(handled());
  EXPECT_EQ(got, second);
  EXPECT_EQ(TestPeer::sent(*st), second);
  t.peer->send(mkFrame(kWindow, 0, st->id(), total));
  EXPECT_EQ(takeUpTo(total), total);
  ASSERT_TRUE(finishes(w));
  EXPECT_EQ(w.get().n, total);
}

TEST_F(RawTunnel, NewTunnelReannouncesWindows) {
  auto a = open(), b = open();
  TestPeer::data(*s, mkFrame(kData, 0, a->id(), 0, "12345"));
  Bytes buf(10);
  a->Read(buf.data(), buf.size());
  auto t = addRawTunnel(*s);
  Frame f;
  ASSERT_TRUE(t.peer->next(f));
  EXPECT_EQ(f.Type, kWindow);
  EXPECT_EQ(f.Stream, a->id());
  EXPECT_EQ(f.Num, 5u);
}

TEST_F(RawTunnel, DeathByInputAndSilence) {
  // Far more than a PING's round trip, even on a loaded machine, and far
  // less than the usual read-idle time.
  Timing fast;
  fast.readIdle = 3s;
  fast.tick = 100ms;  // a PING every 500 ms
  s->setTiming(fast);
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> peer;  // runs until the tunnel ends
    bool dies;
  };
  std::vector<Case> cases = {
      {"silent",
       [](RawPeer& p) {
         Frame f;
         while (p.next(f, 10s)) {
         }
       },
       true},
      {"answers PINGs",
       [](RawPeer& p) {
         Frame f;
         while (p.next(f, 10s))
           if (f.Type == kPing) p.send(mkFrame(kPong, 0, 0, f.Num));
       },
       false},
      {"bad frame type",
       [](RawPeer& p) {
         Bytes bad(16, 0);
         bad[0] = 7;
         p.conn().Write(bad.data(), bad.size());
         Frame f;
         while (p.next(f, 10s)) {
         }
       },
       true},
      {"end of input",
       [](RawPeer& p) {
         EXPECT_FALSE(p.conn().CloseWrite());
         Frame f;
         while (p.next(f, 10s)) {
         }
       },
       true},
  };
  for (auto& c : cases) {
    auto start = Clock::now();
    auto t = addRawTunnel(*s);
    std::thread peer([&] { c.peer(*t.peer); });
    // One that lives is watched for twice its read-idle time.
    bool died =
        t.tunnel->Done()->waitFor(c.dies ? Clock::duration(testing::kHang) : 2 * fast.readIdle);
    EXPECT_EQ(died, c.dies) << c.name;
    if (std::string(c.name) == "silent") {
      auto took = Clock::now() - start;
      EXPECT_GE(took, fast.readIdle);
      EXPECT_LT(took, Timing().readIdle) << "not the usual time";
    }
    t.tunnel->Kill();
    EXPECT_TRUE(t.tunnel->Dead());
    peer.join();
  }
}

// A connection whose reads or writes fail by throwing, as a bug or an
// allocation failure deep inside would.
class ThrowingConn : public Conn {
 public:
  ThrowingConn(ConnPtr c, bool onRead, bool onWrite)
      : c_(std::move(c)), onRead_(onRead), onWrite_(onWrite) {}
  IoResult Read(uint8_t* p, size_t n) override {
    IoResult r = c_->Read(p, n);
    if (onRead_ && r.n > 0) throw std::runtime_error("read blew up");
    return r;
  }
  IoResult Write(const uint8_t* p, size_t n) override {
    if (onWrite_) throw std::runtime_error("write blew up");
    return c_->Write(p, n);
  }
  using Conn::Write;
  int PollFd() const override { return c_->PollFd(); }
  IoResult TryRead(uint8_t* p, size_t n) override {
    IoResult r = c_->TryRead(p, n);
    if (onRead_ && r.n > 0) throw std::runtime_error("read blew up");
    return r;
  }
  IoResult TryWrite(const uint8_t* p, size_t n) override {
    if (onWrite_ && n > 0) throw std::runtime_error("write blew up");
    return c_->TryWrite(p, n);
  }
  bool WritePending() override { return c_->WritePending(); }
  void Close() override { c_->Close(); }
  Error CloseWrite() override { return c_->CloseWrite(); }
  bool CanHalfClose() const override { return true; }
  void SetReadDeadline(Deadline d) override { c_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { c_->SetWriteDeadline(d); }

 private:
  ConnPtr c_;
  const bool onRead_, onWrite_;
};

TEST_F(RawTunnel, TaskThatThrowsKillsItsTunnel) {
  struct Case {
    const char* name;
    bool onRead, onWrite;
  } cases[] = {{"reader", true, false}, {"writer", false, true}};
  for (auto& c : cases) {
    renew(11);
    auto [a, b] = socketPair();
    RawPeer peer(std::shared_ptr<SocketConn>(std::move(b)));
    ::testing::internal::CaptureStderr();
    auto t =
        s->AddTunnel(std::make_shared<ThrowingConn>(ConnPtr(std::move(a)), c.onRead, c.onWrite));
    auto st = open();                    // something for the writer
    peer.send(mkFrame(kPing, 0, 0, 1));  // something for the reader
    EXPECT_TRUE(t->Done()->waitFor(testing::kHang)) << c.name;
    EXPECT_TRUE(t->Dead()) << c.name;
    EXPECT_EQ(s->tunnelCount(), 0u) << c.name;
    s->Close();
    EXPECT_TRUE(waitTunnelTasks(after(testing::kHang)))
        << c.name << ": a task of the tunnel still runs";
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("blew up"), std::string::npos) << c.name << ": " << err;
  }
}

TEST_F(RawTunnel, BlockedWriteKillsTheTunnel) {
  Timing fast;
  fast.writeBlock = 300ms;
  s->setTiming(fast);
  auto st = open();
  auto t = addRawTunnel(*s);  // the peer never reads
  st->Write(Bytes(2u << 20).data(), 2u << 20);
  ASSERT_TRUE(t.tunnel->Done()->waitFor(testing::kHang));
}

TEST_F(RawTunnel, FlightMovesToTheOtherTunnels) {
  // On a stall the frames are copied; the stalled tunnel stays up.
  auto st = open();
  auto one = addRawTunnel(*s);
  Frame f;
  st->Write(std::string(100, 'x'));
  ASSERT_TRUE(one.peer->nextOf(kData, f));  // the OPEN and the data, never acknowledged
  ASSERT_TRUE(one.peer->nextOf(kData, f));
  auto two = addRawTunnel(*s);
  std::vector<uint64_t> seqs;
  while (seqs.size() < 2 && two.peer->nextOf(kData, f, 3s)) seqs.push_back(f.Num);
  EXPECT_EQ(seqs, (std::vector<uint64_t>{0, 1})) << "the OPEN again, then the data";
  EXPECT_TRUE(one.tunnel->IsStalled());
  EXPECT_FALSE(one.tunnel->Dead());

  // On a death the flight goes out again first.
  renew(8);
  auto st2 = open();
  auto three = addRawTunnel(*s);
  st2->Write(std::string(30000, 'y'));
  std::vector<uint64_t> first;
  while (first.size() < 3 && three.peer->nextOf(kData, f)) first.push_back(f.Num);
  ASSERT_EQ(first.size(), 3u);
  auto four = addRawTunnel(*s);
  three.tunnel->Kill();
  st2->Write(std::string(10, 'z'));
  std::vector<uint64_t> again;
  while (again.size() < 4 && four.peer->nextOf(kData, f)) again.push_back(f.Num);
  EXPECT_EQ(again, (std::vector<uint64_t>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace vd::mux
