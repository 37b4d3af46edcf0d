// What a tunnel does with the frames its reader took in, fed to it as frames
// on a tunnel whose connection is never read: each type applied, the ACKs
// they make due, and a new stream's handler run before the frames after it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/mux/server.h"
#include "core/mux/session.h"
#include "core/mux/session_testing.h"

namespace vd::mux {
namespace {

using namespace std::chrono_literals;

// Never read nor written: the test hands the frames over itself.
class NoConn : public Conn {
 public:
  IoResult Read(uint8_t*, size_t) override { return {0, errEof()}; }
  IoResult Write(const uint8_t*, size_t n) override { return {n, Error()}; }
  using Conn::Write;
  void Close() override {}
  Error CloseWrite() override { return Error(); }
  bool CanHalfClose() const override { return true; }
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}
};

std::shared_ptr<Tunnel> frameTunnel(Session& s) {
  return TestPeer::idleTunnel(s, std::make_shared<NoConn>());
}

std::vector<Frame> ownOf(Tunnel& t, uint8_t type) {
  std::vector<Frame> v;
  for (auto& f : TestPeer::own(t)) {
    if (f.Type == type) v.push_back(f);
  }
  return v;
}

// One stream of ours with DATA in the tunnel's flight, then one frame of
// each type from the peer.
TEST(TunnelFrames, EachTypeApplied) {
  struct Case {
    const char* name;
    Frame frame;
    std::function<void(Session&, Tunnel&, Stream&)> check;
  } cases[] = {
      {"DATA", mkFrame(kData, kFlagData, 1, 0, "hello"),
       [](Session&, Tunnel& t, Stream& st) {
         EXPECT_EQ(TestPeer::rqBytes(st), 5u);
         EXPECT_EQ(TestPeer::recv(t), kHeaderLen + 5);
       }},
      {"WINDOW", mkFrame(kWindow, 0, 1, 700),
       [](Session&, Tunnel&, Stream& st) { EXPECT_EQ(TestPeer::peerWin(st), 700u); }},
      {"RST", mkFrame(kRst, 0, 1, 0),
       [](Session& s, Tunnel&, Stream& st) {
         EXPECT_TRUE(TestPeer::isReset(st));
         EXPECT_EQ(s.StreamCount(), 0u);
       }},
      {"ACK", mkFrame(kAck, 0, 0, 19 + kHeaderLen + 1000),
       [](Session&, Tunnel& t, Stream&) {
         EXPECT_TRUE(TestPeer::flyEnds(t).empty());
         EXPECT_EQ(TestPeer::acked(t), 19 + kHeaderLen + 1000);
       }},
      {"PING", mkFrame(kPing, 0, 0, 0xabcdef),
       [](Session&, Tunnel& t, Stream&) {
         auto pongs = ownOf(t, kPong);
         ASSERT_EQ(pongs.size(), 1u);
         EXPECT_EQ(pongs[0].Num, 0xabcdefu);
       }},
      {"PONG", mkFrame(kPong, 0, 0, nanosSinceStart() / 2),
       [](Session&, Tunnel& t, Stream&) { EXPECT_GT(TestPeer::srtt(t), 0); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewSession(testSid(3));
    auto t = frameTunnel(*s);
    auto [st, err] = s->Open("f:1");  // OPEN: 19 bytes on the wire
    ASSERT_FALSE(err);
    ASSERT_FALSE(st->Write(std::string(1000, 'w')).err);
    ASSERT_TRUE(TestPeer::take(*t));
    ASSERT_TRUE(TestPeer::take(*t));
    ASSERT_EQ(TestPeer::flyEnds(*t).size(), 2u);
    EXPECT_TRUE(TestPeer::handle(*t, {c.frame}));
    c.check(*s, *t, *st);
    // Only DATA is acknowledged.
    EXPECT_EQ(ownOf(*t, kAck).size(), c.frame.Type == kData ? 1u : 0u);
    s->Close();
  }
}

// An ACK waits while more is on the way, up to kAckEvery; one waiting to be
// sent takes the newest count instead of a second frame.
TEST(TunnelFrames, AcksWhatTheBatchesBrought) {
  auto s = NewSession(testSid(4));
  auto t = frameTunnel(*s);
  auto [st, err] = s->Open("f:2");
  ASSERT_FALSE(err);
  const std::string piece(1000, 'd');
  const uint64_t wire = kHeaderLen + piece.size();
  uint32_t seq = 0;
  auto batch = [&](size_t n) {
    std::vector<Frame> v;
    for (size_t i = 0; i < n; i++) v.push_back(mkFrame(kData, kFlagData, 1, seq++, piece));
    return v;
  };
  struct Step {
    size_t frames;
    bool drained;
    uint64_t ack;  // the ACK waiting in the tunnel's own queue, 0: none
  } steps[] = {
      {3, false, 0},         {1, true, 4 * wire},
      {32, false, 4 * wire},  // 32 more: not beyond kAckEvery yet
      {2, false, 37 * wire},  // the first frame past it; the one after it adds nothing
      {1, true, 39 * wire},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(TestPeer::handle(*t, batch(step.frames), step.drained));
    auto acks = ownOf(*t, kAck);
    if (step.ack == 0) {
      EXPECT_TRUE(acks.empty()) << seq;
      continue;
    }
    ASSERT_EQ(acks.size(), 1u) << seq;
    EXPECT_EQ(acks[0].Num, step.ack) << seq;
  }
  EXPECT_EQ(TestPeer::rqBytes(*st), seq * piece.size());
  s->Close();
}

// A frame that hands a stream to its handler ends the turn: the handler
// sees none of the frames after it, and a dead tunnel applies nothing.
TEST(TunnelFrames, HandlerRunsBeforeTheFramesAfterTheOpen) {
  struct Seen {
    std::string target;
    size_t streams;
    size_t firstReadable;
  };
  std::vector<Seen> seen;
  std::vector<std::shared_ptr<Stream>> opened;
  std::shared_ptr<ServerSession> s;
  s = ServerSession::make(testSid(5), [&](std::shared_ptr<Stream> st, std::string target) {
    opened.push_back(st);
    seen.push_back({target, s->StreamCount(), TestPeer::rqBytes(*opened[0])});
  });
  auto t = frameTunnel(*s);
  ASSERT_TRUE(TestPeer::handle(*t, {
                                       mkFrame(kData, kFlagOpen, 1, 0, "a:1"),
                                       mkFrame(kData, kFlagData, 1, 1, "xyz"),
                                       mkFrame(kData, kFlagOpen, 3, 0, "b:2"),
                                       mkFrame(kData, kFlagData, 1, 2, "!"),
                                   }));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "a:1");
  EXPECT_EQ(seen[0].streams, 1u);
  EXPECT_EQ(seen[0].firstReadable, 0u);
  EXPECT_EQ(seen[1].target, "b:2");
  EXPECT_EQ(seen[1].streams, 2u);
  EXPECT_EQ(seen[1].firstReadable, 3u);
  EXPECT_EQ(TestPeer::rqBytes(*opened[0]), 4u);
  // The ACK of all four, after the last.
  auto acks = ownOf(*t, kAck);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].Num, 4 * kHeaderLen + 3 + 3 + 3 + 1);

  t->Kill();
  EXPECT_FALSE(TestPeer::handle(*t, {mkFrame(kData, kFlagData, 1, 3, "late")}));
  EXPECT_EQ(TestPeer::rqBytes(*opened[0]), 4u);
  s->Close();
}

}  // namespace
}  // namespace vd::mux
