// Session and stream operations, driven directly: frames are handed to the
// session as a tunnel reader would, and the queues are read as a tunnel
// writer would.
#include "core/mux/session.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/mux/session_testing.h"
#include "support/hang.h"

namespace vd::mux {
namespace {

using namespace std::chrono_literals;

class SessionTest : public ::testing::Test {
 protected:
  // A session is closed by its owner; that breaks its links to its streams.
  void TearDown() override {
    if (s) s->Close();
  }
  void renew(uint8_t b) {
    s->Close();
    s = NewSession(testSid(b));
  }
  std::shared_ptr<Stream> open(const std::string& target = "example.org:443") {
    auto [st, err] = s->Open(target);
    EXPECT_FALSE(err) << err.message();
    return st;
  }
  // A DATA frame from the peer for a stream.
  void peerData(uint32_t id, uint32_t seq, const std::string& data, uint8_t flag = kFlagData) {
    TestPeer::data(*s, mkFrame(kData, flag, id, seq, data));
  }
  IoResult readSome(Stream& st, std::string& out, size_t n = 65536) {
    Bytes buf(n);
    IoResult r = st.Read(buf.data(), n);
    out.assign(buf.begin(), buf.begin() + r.n);
    return r;
  }
  std::vector<Frame> ctrlOf(uint8_t type) {
    std::vector<Frame> v;
    for (auto& f : TestPeer::ctrl(*s))
      if (f.Type == type) v.push_back(f);
    return v;
  }
  // Everything a tunnel would send as DATA, in order.
  std::vector<Frame> drainData() {
    std::vector<Frame> v;
    Frame f;
    while (TestPeer::popData(*s, f)) v.push_back(f);
    return v;
  }

  std::shared_ptr<Session> s = NewSession(testSid(1));
};

TEST_F(SessionTest, OpenNumbersStreamsOddAndSendsTargetFirst) {
  auto a = open("a.example:443"), b = open("b.example:80"), c = open("velquin:down");
  EXPECT_EQ(a->id(), 1u);
  EXPECT_EQ(b->id(), 3u);
  EXPECT_EQ(c->id(), 5u);
  EXPECT_EQ(s->StreamCount(), 3u);
  ASSERT_FALSE(a->Write(std::string("x")).err);
  auto q = TestPeer::outq(*a);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].Flag, kFlagOpen);
  EXPECT_EQ(q[0].Num, 0u);
  EXPECT_EQ(frameText(q[0]), "a.example:443");
  EXPECT_EQ(q[1].Flag, kFlagData);
  EXPECT_EQ(q[1].Num, 1u);
  // Streams with waiting frames take turns, one frame at a time.
  std::vector<uint32_t> order;
  for (auto& f : drainData()) order.push_back(f.Stream);
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 3, 5, 1}));
  EXPECT_EQ(TestPeer::queued(*s), 0u);
}

TEST_F(SessionTest, OpenFailures) {
  auto [big, e1] = s->Open(std::string(65536, 'x'));
  EXPECT_FALSE(big);
  EXPECT_TRUE(e1);
  auto [ok, e0] = s->Open(std::string(65535, 'x'));
  EXPECT_TRUE(ok) << e0.message();

  // The last id is used, then no more.
  TestPeer::setNextID(*s, 0xFFFFFFFF);
  auto last = open();
  EXPECT_EQ(last->id(), 0xFFFFFFFFu);
  auto [none, e2] = s->Open("x:1");
  EXPECT_FALSE(none);
  EXPECT_TRUE(e2);

  s->Close();
  auto [closed, e3] = s->Open("x:1");
  EXPECT_FALSE(closed);
  EXPECT_EQ(e3.kind(), ErrKind::kSessionClosed);
  EXPECT_EQ(e3.message(), "Velquin-Drasso-Sitzung ist geschlossen");
}

TEST_F(SessionTest, WriteSplitsIntoChunksAndCounts) {
  auto st = open("h:1");
  uint64_t q0 = TestPeer::queued(*s);
  Bytes p(40000);
  fillPattern(7, 0, p.data(), p.size());
  IoResult r = st->Write(p.data(), p.size());
  EXPECT_EQ(r.n, 40000u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(TestPeer::sent(*st), 40000u);
  EXPECT_EQ(TestPeer::queued(*s) - q0, 40048u);
  auto q = TestPeer::outq(*st);
  ASSERT_EQ(q.size(), 4u);
  std::vector<size_t> sizes;
  for (size_t i = 1; i < q.size(); i++) {
    sizes.push_back(q[i].dataLen());
    EXPECT_EQ(q[i].Num, i);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{16384, 16384, 7232}));
  EXPECT_TRUE(checkPattern(7, 32768, q[3].Data->data(), 7232));
  // The caller's buffer is free once Write returns.
  std::fill(p.begin(), p.end(), 0);
  EXPECT_TRUE(checkPattern(7, 0, q[1].Data->data(), 16384));
}

TEST_F(SessionTest, ZeroWriteReturnsAtOnceInEveryState) {
  auto fresh = open(), half = open(), closed = open(), reset = open();
  EXPECT_FALSE(half->CloseWrite());
  closed->Close();
  TestPeer::rst(*s, reset->id());
  TestPeer::setSent(*fresh, 10u << 20);  // far past the window
  for (auto* st : {fresh.get(), half.get(), closed.get(), reset.get()}) {
    IoResult r = st->Write(nullptr, 0);
    EXPECT_EQ(r.n, 0u);
    EXPECT_FALSE(r.err) << st->id();
  }
}

TEST_F(SessionTest, WriteErrors) {
  struct Case {
    const char* name;
    std::function<void(Session&, Stream&)> setup;
    ErrKind want;
  };
  std::vector<Case> cases = {
      {"after CloseWrite", [](Session&, Stream& st) { EXPECT_FALSE(st.CloseWrite()); },
       ErrKind::kClosedPipe},
      {"after Close with both FINs done",
       [this](Session&, Stream& st) {
         EXPECT_FALSE(st.CloseWrite());
         peerData(st.id(), 0, "", kFlagFin);
         st.Close();
       },
       ErrKind::kClosedPipe},
      {"after Close", [](Session&, Stream& st) { st.Close(); }, ErrKind::kReset},
      {"after the peer's RST", [](Session& s, Stream& st) { TestPeer::rst(s, st.id()); },
       ErrKind::kReset},
      {"after ResetStreams", [](Session& s, Stream&) { s.ResetStreams(); }, ErrKind::kReset},
      {"after the session's Close", [](Session& s, Stream&) { s.Close(); }, ErrKind::kReset},
  };
  for (auto& c : cases) {
    renew(2);
    auto st = open();
    c.setup(*s, *st);
    IoResult r = st->Write(std::string("abc"));
    EXPECT_EQ(r.n, 0u) << c.name;
    EXPECT_EQ(r.err.kind(), c.want) << c.name << ": " << r.err.message();
  }
}

TEST_F(SessionTest, WriteWaitsForThePeersWindow) {
  auto st = open();
  // At the limit one more chunk still goes.
  TestPeer::setSent(*st, kStreamWindow);
  EXPECT_FALSE(st->Write(std::string(kMaxChunk, 'a')).err);
  EXPECT_EQ(TestPeer::sent(*st), kStreamWindow + kMaxChunk);

  // Past it, Write waits; the chunk it has taken is queued once the window moves.
  auto w = std::async(std::launch::async, [&] { return st->Write(std::string(100, 'b')); });
  ASSERT_TRUE(blocked(w));
  TestPeer::window(*s, st->id(), 10000);
  EXPECT_EQ(TestPeer::peerWin(*st), 10000u);
  ASSERT_TRUE(blocked(w)) << "still more than 4 MiB ahead";
  TestPeer::window(*s, st->id(), 5000);  // lower: ignored
  EXPECT_EQ(TestPeer::peerWin(*st), 10000u);
  TestPeer::window(*s, st->id(), 20000);
  ASSERT_TRUE(finishes(w));
  IoResult r = w.get();
  EXPECT_EQ(r.n, 100u);
  EXPECT_FALSE(r.err);

  // A count beyond what was written counts as everything written, no more:
  // the window still holds from there.
  const uint64_t written = TestPeer::sent(*st);
  TestPeer::window(*s, st->id(), uint64_t(1) << 62);
  EXPECT_EQ(TestPeer::peerWin(*st), written);
  EXPECT_EQ(st->PeerConsumed(), written);
  EXPECT_FALSE(st->Write(Bytes(kStreamWindow).data(), kStreamWindow).err);
  auto more =
      std::async(std::launch::async, [&] { return st->Write(std::string(kMaxChunk + 1, 'c')); });
  ASSERT_TRUE(blocked(more));
  TestPeer::window(*s, st->id(), written + kMaxChunk + 1);
  ASSERT_TRUE(finishes(more));
  EXPECT_FALSE(more.get().err);

  // A waiting Write ends with what it had queued when the stream ends.
  struct End {
    const char* name;
    std::function<void(Session&, Stream&)> act;
    ErrKind want;
  };
  std::vector<End> ends = {
      {"RST", [](Session& s, Stream& st) { TestPeer::rst(s, st.id()); }, ErrKind::kReset},
      {"stream Close", [](Session&, Stream& st) { st.Close(); }, ErrKind::kReset},
      {"session Close", [](Session& s, Stream&) { s.Close(); }, ErrKind::kReset},
  };
  for (auto& e : ends) {
    renew(3);
    auto x = open();
    TestPeer::setSent(*x, kStreamWindow - 16384);
    auto f = std::async(std::launch::async, [&] { return x->Write(Bytes(50000).data(), 50000); });
    // The two chunks that fit are queued (a loaded machine may start the
    // call late), then it waits.
    ASSERT_TRUE(eventually([&] { return TestPeer::sent(*x) == kStreamWindow + 16384; })) << e.name;
    ASSERT_TRUE(blocked(f)) << e.name;
    e.act(*s, *x);
    ASSERT_TRUE(finishes(f)) << e.name;
    IoResult res = f.get();
    EXPECT_EQ(res.n, 32768u) << e.name;
    EXPECT_EQ(res.err.kind(), e.want) << e.name;
  }
}

// A Write waiting with several chunks left goes on once the window holds
// all of them: the one WINDOW that opens it that far must wake it.
TEST_F(SessionTest, WaitingWriteGoesOnOnceItsChunksFit) {
  struct Case {
    const char* name;
    size_t n;           // written past the window
    uint64_t consumed;  // the peer's count that lets all of it in
  };
  // From sent = window + 1 each chunk may start with at most the window
  // outstanding.
  std::vector<Case> cases = {
      {"one chunk", 100, 1},
      {"three chunks", 3 * kMaxChunk, 2 * kMaxChunk + 1},
      {"three chunks and a bit", 3 * kMaxChunk + 7, 3 * kMaxChunk + 1},
  };
  for (const auto& c : cases) {
    renew(4);
    auto st = open();
    TestPeer::setSent(*st, kStreamWindow + 1);
    auto w =
        std::async(std::launch::async, [st, n = c.n] { return st->Write(Bytes(n).data(), n); });
    ASSERT_TRUE(blocked(w)) << c.name;
    TestPeer::window(*s, st->id(), c.consumed);
    ASSERT_TRUE(finishes(w)) << c.name;
    IoResult r = w.get();
    EXPECT_EQ(r.n, c.n) << c.name;
    EXPECT_FALSE(r.err) << c.name;
    EXPECT_EQ(TestPeer::sent(*st), kStreamWindow + 1 + c.n) << c.name;
  }
}

TEST_F(SessionTest, ReceivedFramesAreReorderedAndDuplicatesDropped) {
  auto st = open();
  peerData(st->id(), 2, "two");
  peerData(st->id(), 1, "one");
  EXPECT_EQ(TestPeer::rqBytes(*st), 0u);
  peerData(st->id(), 0, "zero");
  peerData(st->id(), 1, "ONE");  // a second copy
  peerData(st->id(), 0, "ZERO");
  peerData(st->id(), 3, "", kFlagData);  // empty data: takes its number only
  peerData(st->id(), 4, "?", 9);         // unknown flag: likewise
  peerData(st->id(), 5, "five");
  std::string got, all;
  for (int i = 0; i < 4; i++) {
    IoResult r = readSome(*st, got);
    ASSERT_FALSE(r.err);
    all += got + "|";
  }
  EXPECT_EQ(all, "zero|one|two|five|");
  // A frame for a stream not in the table is ignored.
  peerData(999, 0, "nobody");
  EXPECT_EQ(s->StreamCount(), 1u);
}

TEST_F(SessionTest, ReadEndsByFinResetAndDeadline) {
  // A FIN with the number of a delivered frame is a duplicate.
  auto a = open();
  peerData(a->id(), 0, "data");
  peerData(a->id(), 0, "", kFlagFin);
  std::string got;
  EXPECT_FALSE(readSome(*a, got).err);
  a->SetReadDeadline(after(-1s));
  EXPECT_EQ(readSome(*a, got).err.kind(), ErrKind::kTimeout) << "finRecv must stay clear";

  // Buffered data comes before the RST.
  auto b = open();
  peerData(b->id(), 0, "0123456789");
  TestPeer::rst(*s, b->id());
  IoResult r = readSome(*b, got);
  EXPECT_EQ(got, "0123456789");
  EXPECT_FALSE(r.err);
  r = readSome(*b, got);
  EXPECT_EQ(r.err.kind(), ErrKind::kReset);
  EXPECT_EQ(r.err.message(), "Verbindung wurde zurückgesetzt");

  // End of file wins over a reset once the FIN was delivered.
  auto c = open();
  peerData(c->id(), 0, "", kFlagFin);
  TestPeer::rst(*s, c->id());
  EXPECT_TRUE(readSome(*c, got).err.is_eof());

  // A passed deadline still returns buffered data first.
  auto d = open();
  peerData(d->id(), 0, "late");
  d->SetReadDeadline(after(-1s));
  r = readSome(*d, got);
  EXPECT_EQ(got, "late");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(readSome(*d, got).err.kind(), ErrKind::kTimeout);

  // A Read never returns bytes of two chunks, and a short buffer leaves the rest.
  auto e = open();
  peerData(e->id(), 0, "abc");
  peerData(e->id(), 1, "def");
  EXPECT_FALSE(readSome(*e, got, 2).err);
  EXPECT_EQ(got, "ab");
  EXPECT_FALSE(readSome(*e, got).err);
  EXPECT_EQ(got, "c");
  EXPECT_FALSE(readSome(*e, got).err);
  EXPECT_EQ(got, "def");
}

TEST_F(SessionTest, ReadDeadlineMovedDuringAWait) {
  auto st = open();
  st->SetReadDeadline(after(30s));
  auto started = Clock::now();
  auto r = std::async(std::launch::async, [&] {
    std::string got;
    return readSome(*st, got).err;
  });
  ASSERT_TRUE(blocked(r));
  st->SetReadDeadline(after(200ms));
  ASSERT_TRUE(finishes(r));
  EXPECT_EQ(r.get().kind(), ErrKind::kTimeout);
  EXPECT_LT(Clock::now() - started, 20s) << "the first deadline held";

  // A removed deadline: the Read waits until data comes. The deadline lies
  // far enough ahead that it is removed before it passes, however late.
  const Deadline removed = after(2s);
  st->SetReadDeadline(removed);
  auto r2 = std::async(std::launch::async, [&] {
    std::string got;
    IoResult res = readSome(*st, got);
    return got;
  });
  st->SetReadDeadline(kNoDeadline);
  EXPECT_TRUE(blocked(r2));
  std::this_thread::sleep_until(removed + 200ms);
  ASSERT_TRUE(blocked(r2));
  peerData(st->id(), 0, "x");
  ASSERT_TRUE(finishes(r2));
  EXPECT_EQ(r2.get(), "x");
}

TEST_F(SessionTest, BlockedReadEndsOnSessionEvents) {
  struct Case {
    const char* name;
    std::function<void(Session&, Stream&)> act;
    bool eof;
  };
  std::vector<Case> cases = {
      {"FIN",
       [](Session& s, Stream& st) { TestPeer::data(s, mkFrame(kData, kFlagFin, st.id(), 0)); },
       true},
      {"RST", [](Session& s, Stream& st) { TestPeer::rst(s, st.id()); }, false},
      {"stream Close", [](Session&, Stream& st) { st.Close(); }, false},
      {"ResetStreams", [](Session& s, Stream&) { s.ResetStreams(); }, false},
      {"session Close", [](Session& s, Stream&) { s.Close(); }, false},
  };
  for (auto& c : cases) {
    renew(4);
    auto st = open();
    auto r = std::async(std::launch::async, [&] {
      std::string got;
      return readSome(*st, got).err;
    });
    ASSERT_TRUE(blocked(r)) << c.name;
    c.act(*s, *st);
    ASSERT_TRUE(finishes(r)) << c.name;
    Error e = r.get();
    if (c.eof) {
      EXPECT_TRUE(e.is_eof()) << c.name;
    } else {
      EXPECT_EQ(e.kind(), ErrKind::kReset) << c.name;
    }
  }
}

TEST_F(SessionTest, ReadAnnouncesWindows) {
  auto st = open();
  for (uint32_t i = 0; i < 10; i++) peerData(st->id(), i, std::string(16384, 'z'));
  std::string got;
  for (int i = 0; i < 7; i++) readSome(*st, got);
  EXPECT_TRUE(ctrlOf(kWindow).empty());
  readSome(*st, got);  // 131,072 read, more buffered
  auto w = ctrlOf(kWindow);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].Num, 131072u);
  EXPECT_EQ(w[0].Stream, st->id());
  readSome(*st, got);
  EXPECT_EQ(ctrlOf(kWindow).size(), 1u);
  readSome(*st, got, 100);
  EXPECT_EQ(ctrlOf(kWindow).size(), 1u);
  readSome(*st, got);  // drained
  // The count is absolute: the WINDOW still waiting carries the new one.
  w = ctrlOf(kWindow);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].Num, 163840u);
  EXPECT_EQ(TestPeer::consumed(*st), 163840u);
  // Once it is taken for sending, the next announcement is a frame of its own.
  Frame sentWin;
  ASSERT_TRUE(TestPeer::popCtrl(*s, sentWin));
  EXPECT_EQ(sentWin.Num, 163840u);
  peerData(st->id(), 10, "more");
  readSome(*st, got);
  w = ctrlOf(kWindow);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].Num, 163844u);
}

TEST_F(SessionTest, ReadsFasterThanTheTunnelsSendQueueOneWindowPerStream) {
  // A peer that sends tiny frames and never reads our side: every drained
  // read announces, and without coalescing ctrl_ grows by one frame per read.
  auto a = open();
  auto b = open();
  std::string got;
  for (uint32_t i = 0; i < 5000; i++) {
    peerData(a->id(), i, "x");
    peerData(b->id(), i, "y");
    readSome(*a, got);
    readSome(*b, got);
  }
  auto w = ctrlOf(kWindow);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].Num, 5000u);
  EXPECT_EQ(w[1].Num, 5000u);
  // A closed stream's waiting WINDOW is no longer its own to update.
  a->Close();
  peerData(b->id(), 5000, "y");
  readSome(*b, got);
  Frame f;
  std::vector<Frame> sent;
  while (TestPeer::popCtrl(*s, f)) sent.push_back(f);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Num, 5000u);
  EXPECT_EQ(sent[1].Num, 5001u);
  EXPECT_EQ(sent[2].Type, kRst);
}

TEST_F(SessionTest, CloseSendsRstUnlessBothSidesEnded) {
  struct Case {
    const char* name;
    bool closeWrite, peerFin;
    size_t rsts;
  };
  std::vector<Case> cases = {
      {"fresh", false, false, 1},
      {"after CloseWrite alone", true, false, 1},
      {"after the peer's FIN alone", false, true, 1},
      {"after both FINs", true, true, 0},
  };
  for (auto& c : cases) {
    renew(5);
    auto st = open();
    if (c.closeWrite) EXPECT_FALSE(st->CloseWrite());
    if (c.peerFin) peerData(st->id(), 0, "", kFlagFin);
    st->Close();
    st->Close();
    EXPECT_EQ(ctrlOf(kRst).size(), c.rsts) << c.name;
    EXPECT_EQ(s->StreamCount(), 0u) << c.name;
  }
}

TEST_F(SessionTest, ResetStreamsQueuedDataIsDropped) {
  // The other stream's frames and counts must come through untouched.
  struct Case {
    const char* name;
    std::function<void(Session&, Stream&)> reset;
  };
  std::vector<Case> cases = {
      {"Close", [](Session&, Stream& st) { st.Close(); }},
      {"the peer's RST", [](Session& s, Stream& st) { TestPeer::rst(s, st.id()); }},
      {"too much from the peer",
       [this](Session&, Stream& st) {
         for (uint32_t n = 1; !TestPeer::isReset(st); n++)
           peerData(st.id(), n, std::string(16384, 'p'));
       }},
  };
  for (auto& c : cases) {
    renew(6);
    auto gone = open("gone:1");
    auto kept = open("kept:1");
    gone->Write(std::string(100000, 'g'));
    kept->Write(std::string(100, 'k'));
    // One of the stream's frames waits to be sent again, as after a stall.
    Frame f;
    ASSERT_TRUE(TestPeer::popData(*s, f));
    ASSERT_EQ(f.Stream, gone->id());
    TestPeer::pushRetx(*s, f);
    const uint64_t keptBytes = 2 * kHeaderLen + std::string("kept:1").size() + 100;
    c.reset(*s, *gone);
    EXPECT_EQ(TestPeer::queued(*s), keptBytes) << c.name;
    EXPECT_TRUE(TestPeer::retx(*s).empty()) << c.name;
    EXPECT_EQ(TestPeer::readyLen(*s), 1u) << c.name;
    auto sent = drainData();
    ASSERT_EQ(sent.size(), 2u) << c.name;
    EXPECT_EQ(sent[0].Stream, kept->id()) << c.name;
    EXPECT_EQ(sent[1].dataLen(), 100u) << c.name;
    EXPECT_EQ(ctrlOf(kRst).size(), std::string(c.name) == "the peer's RST" ? 0u : 1u) << c.name;
  }

  // A stream that ended both ways is not reset: its last data and FIN go.
  renew(7);
  auto st = open();
  st->Write(std::string(100, 'q'));
  EXPECT_FALSE(st->CloseWrite());
  peerData(st->id(), 0, "", kFlagFin);
  st->Close();
  EXPECT_TRUE(ctrlOf(kRst).empty());
  auto sent = drainData();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].dataLen(), 100u);
  EXPECT_EQ(sent[2].Flag, kFlagFin);
}

TEST_F(SessionTest, StreamLeavesTableWhenBothSidesEndAndStaysOut) {
  auto st = open();
  peerData(st->id(), 0, "bye");
  peerData(st->id(), 1, "", kFlagFin);
  EXPECT_FALSE(st->CloseWrite());
  EXPECT_EQ(s->StreamCount(), 1u) << "data still unread";
  std::string got;
  readSome(*st, got);
  EXPECT_EQ(s->StreamCount(), 0u);
  EXPECT_TRUE(readSome(*st, got).err.is_eof());
  // A late copy for the finished stream changes nothing.
  peerData(st->id(), 0, "bye");
  EXPECT_EQ(s->StreamCount(), 0u);
  EXPECT_TRUE(readSome(*st, got).err.is_eof());
  // CloseWrite twice queues one FIN.
  EXPECT_FALSE(st->CloseWrite());
  auto q = TestPeer::outq(*st);
  EXPECT_EQ(std::count_if(q.begin(), q.end(), [](const Frame& f) { return f.Flag == kFlagFin; }),
            1);
}

TEST_F(SessionTest, ResetStreamsEmptiesButKeepsTheSessionOpen) {
  auto a = open(), b = open();
  a->Write(std::string(5000, 'a'));
  peerData(b->id(), 0, "kept");
  EXPECT_FALSE(b->CloseWrite());
  std::string got;
  readSome(*b, got, 1);  // queues a WINDOW
  s->ResetStreams();
  EXPECT_EQ(s->StreamCount(), 0u);
  EXPECT_EQ(TestPeer::queued(*s), 0u);
  EXPECT_EQ(TestPeer::readyLen(*s), 0u);
  EXPECT_TRUE(TestPeer::ctrl(*s).empty());
  EXPECT_TRUE(TestPeer::isReset(*a));
  EXPECT_EQ(a->Write(std::string("x")).err.kind(), ErrKind::kReset);
  // Data that had arrived can still be read, then the reset shows.
  EXPECT_FALSE(readSome(*b, got).err);
  EXPECT_EQ(got, "ept");
  EXPECT_EQ(readSome(*b, got).err.kind(), ErrKind::kReset);
  auto c = open();
  EXPECT_EQ(c->id(), 5u);
}

TEST_F(SessionTest, CloseLeavesNothingBehind) {
  std::weak_ptr<Session> weak = s;
  std::weak_ptr<Stream> weakStream;
  {
    auto a = open(), b = open();
    a->Write(std::string(50000, 'a'));
    peerData(b->id(), 3, "pending");
    weakStream = a;
    s->Close();
    s->Close();
    EXPECT_EQ(s->StreamCount(), 0u);
    EXPECT_EQ(TestPeer::readyLen(*s), 0u);
  }
  s.reset();
  EXPECT_TRUE(weakStream.expired());
  EXPECT_TRUE(weak.expired());
}

TEST_F(SessionTest, PeerThatIgnoresTheWindowIsCutOff) {
  // Out-of-order frames that can never be delivered.
  auto a = open();
  const std::string chunk(16384, 'p');
  uint32_t n = 1;
  while (!TestPeer::isReset(*a)) {
    peerData(a->id(), n++, chunk);
    ASSERT_LT(n, 2000u);
  }
  EXPECT_EQ(n - 1, kMaxStreamBuffer / (chunk.size() + kBufferEntryCost) + 1);
  EXPECT_EQ(TestPeer::inBuf(*a), 0u);
  EXPECT_EQ(s->StreamCount(), 0u);
  ASSERT_EQ(ctrlOf(kRst).size(), 1u);
  EXPECT_EQ(ctrlOf(kRst)[0].Stream, a->id());

  // In-order data that is never read: what arrived stays readable.
  auto b = open();
  n = 0;
  while (!TestPeer::isReset(*b)) peerData(b->id(), n++, chunk);
  EXPECT_EQ(TestPeer::rqBytes(*b), (n - 1) * chunk.size());
  std::string got;
  EXPECT_FALSE(readSome(*b, got).err);

  // Reading keeps a stream far below it.
  auto c = open();
  for (n = 0; n < 3000; n++) {
    peerData(c->id(), n, chunk);
    readSome(*c, got);
  }
  EXPECT_FALSE(TestPeer::isReset(*c));
  EXPECT_EQ(TestPeer::inBuf(*c), 0u);
}

TEST_F(SessionTest, SessionBufferBoundResetsTheStreamHoldingTheMost) {
  // Each stream stays under its own bound; together they pass the session's.
  TestPeer::setBufLimit(*s, 1u << 20);
  const std::string chunk(10000, 'm');
  const size_t cost = chunk.size() + kBufferEntryCost;
  auto a = open(), b = open(), c = open();
  uint32_t seq[3] = {0, 0, 0};
  auto feed = [&](Stream& st, uint32_t& n, int frames) {
    for (int i = 0; i < frames; i++) peerData(st.id(), n++, chunk);
  };
  feed(*a, seq[0], 40);
  feed(*b, seq[1], 30);
  feed(*c, seq[2], 20);
  EXPECT_EQ(TestPeer::bufTotal(*s), 90 * cost);
  // What a reader took no longer counts.
  std::string got;
  readSome(*b, got, 5000);
  EXPECT_EQ(TestPeer::bufTotal(*s), 90 * cost - 5000);

  // The next frame does not fit: a, holding the most, goes, and with it
  // what it held; the frame for c is taken.
  feed(*c, seq[2], 15);
  EXPECT_TRUE(TestPeer::isReset(*a));
  EXPECT_EQ(readSome(*a, got).err.kind(), ErrKind::kReset) << "nothing of it is left to read";
  EXPECT_FALSE(TestPeer::isReset(*b));
  EXPECT_FALSE(TestPeer::isReset(*c));
  EXPECT_EQ(TestPeer::rqBytes(*c), 35 * chunk.size());
  EXPECT_EQ(TestPeer::bufTotal(*s), 65 * cost - 5000);
  ASSERT_EQ(ctrlOf(kRst).size(), 1u);
  EXPECT_EQ(ctrlOf(kRst)[0].Stream, a->id());

  // When the frame's own stream holds the most, the frame goes with it.
  feed(*c, seq[2], 70);
  EXPECT_TRUE(TestPeer::isReset(*c));
  EXPECT_FALSE(TestPeer::isReset(*b));
  EXPECT_EQ(TestPeer::bufTotal(*s), 30 * cost - 5000);

  // A stream reset by the peer keeps its data readable and counted until
  // it is read or let go.
  TestPeer::rst(*s, b->id());
  EXPECT_EQ(TestPeer::bufTotal(*s), 30 * cost - 5000);
  b.reset();
  EXPECT_EQ(TestPeer::bufTotal(*s), 0u);
}

TEST_F(SessionTest, StreamsWithoutATunnelForTooLongAreReset) {
  using namespace std::chrono_literals;
  const Clock::time_point t0 = Clock::now();
  auto st = open();
  // Alone since it was made: within the limit nothing happens.
  EXPECT_FALSE(s->ResetStreamsWhenAlone(2min, t0 + 1min));
  EXPECT_FALSE(TestPeer::isReset(*st));
  auto [a, b] = socketPair();
  auto t = s->AddTunnel(ConnPtr(std::move(a)));
  // With a tunnel, never.
  EXPECT_FALSE(s->ResetStreamsWhenAlone(2min, t0 + 10min));
  t->Kill();
  const Clock::time_point died = Clock::now();
  EXPECT_FALSE(s->ResetStreamsWhenAlone(2min, died + 119s));
  EXPECT_FALSE(TestPeer::isReset(*st));
  // A relay blocked on the stream ends as over a lost connection.
  auto reading = std::async(std::launch::async, [&] {
    std::string got;
    return readSome(*st, got).err.kind();
  });
  EXPECT_TRUE(s->ResetStreamsWhenAlone(2min, died + 121s));
  ASSERT_EQ(reading.wait_for(testing::kHang), std::future_status::ready);
  EXPECT_EQ(reading.get(), ErrKind::kReset);
  EXPECT_EQ(s->StreamCount(), 0u);
  // Nothing left to reset; the session stays usable.
  EXPECT_FALSE(s->ResetStreamsWhenAlone(2min, died + 10min));
  EXPECT_FALSE(s->Open("again:1").second);
  EXPECT_TRUE(waitTunnelTasks(after(testing::kHang)));
}

TEST_F(SessionTest, SequenceNumbersRunningOutResetTheStream) {
  auto a = open();
  TestPeer::setSeqOut(*a, 0xFFFFFFFE);
  EXPECT_FALSE(a->Write(std::string("x")).err);
  IoResult r = a->Write(std::string("y"));
  EXPECT_EQ(r.err.kind(), ErrKind::kReset);
  EXPECT_EQ(ctrlOf(kRst).size(), 1u);
  // The last number still carries the FIN.
  auto b = open();
  TestPeer::setSeqOut(*b, 0xFFFFFFFF);
  EXPECT_FALSE(b->CloseWrite());
  auto q = TestPeer::outq(*b);
  EXPECT_EQ(q.back().Flag, kFlagFin);
  EXPECT_EQ(q.back().Num, 0xFFFFFFFFu);
}

// A caller on an event loop: the calls that never wait, and the callback
// that tells it when to try again.
TEST_F(SessionTest, WithoutWaitingAndTheReadyCallback) {
  auto st = open();
  int calls = 0;
  st->SetReadyCallback([&] { calls++; });
  uint8_t buf[64];
  IoResult r = st->TryRead(buf, sizeof buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err) << "nothing yet is not an error";

  peerData(st->id(), 0, "", kFlagData);  // takes its number, delivers nothing
  peerData(st->id(), 1, "hello");
  EXPECT_GE(calls, 1);
  r = st->TryRead(buf, 3);
  EXPECT_EQ(std::string(buf, buf + r.n), "hel");
  r = st->TryRead(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, buf + r.n), "lo");
  EXPECT_EQ(st->TryRead(buf, sizeof buf).n, 0u);

  // The window: what fits is taken, the rest waits for the peer.
  TestPeer::setSent(*st, kStreamWindow - kMaxChunk);
  Bytes big(5 * kMaxChunk);
  r = st->TryWrite(big.data(), big.size());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 2 * kMaxChunk) << "up to the window and one chunk beyond";
  r = st->TryWrite(big.data(), big.size());
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  calls = 0;
  TestPeer::window(*s, st->id(), 3 * kMaxChunk);
  EXPECT_EQ(calls, 1) << "a larger window";
  EXPECT_EQ(st->TryWrite(big.data(), big.size()).n, 3 * kMaxChunk);

  // Every end of the stream reaches the callback, and the calls report it.
  struct End {
    const char* name;
    std::function<void(Session&, Stream&)> act;
    ErrKind read, write;
  };
  std::vector<End> ends = {
      {"FIN", [this](Session&, Stream& x) { peerData(x.id(), 0, "", kFlagFin); }, ErrKind::kEof,
       ErrKind::kNone},
      {"RST", [](Session& s, Stream& x) { TestPeer::rst(s, x.id()); }, ErrKind::kReset,
       ErrKind::kReset},
      {"session reset", [](Session& s, Stream&) { s.ResetStreams(); }, ErrKind::kReset,
       ErrKind::kReset},
      {"session Close", [](Session& s, Stream&) { s.Close(); }, ErrKind::kReset, ErrKind::kReset},
      {"deadline", [](Session&, Stream& x) { x.SetReadDeadline(after(-1s)); }, ErrKind::kTimeout,
       ErrKind::kNone},
  };
  for (auto& e : ends) {
    renew(4);
    auto x = open();
    int n = 0;
    auto held = std::make_shared<int>(0);  // what a pipe's callback holds
    x->SetReadyCallback([&n, held] { n++; });
    e.act(*s, *x);
    EXPECT_GE(n, 1) << e.name;
    EXPECT_EQ(x->TryRead(buf, sizeof buf).err.kind(), e.read) << e.name;
    EXPECT_EQ(x->TryWrite(buf, 1).err.kind(), e.write) << e.name;
    x->Close();
    EXPECT_EQ(held.use_count(), 1) << e.name << ": Close lets go of the callback";
  }
}

TEST_F(SessionTest, SendLimitBoundsWhatAllStreamsQueueAndHandsRoomOutInTurn) {
  constexpr uint64_t kChunkWire = kMaxChunk + kHeaderLen;
  s->setSendLimit(4 * kChunkWire);
  auto a = open(), b = open(), c = open();
  drainData();  // the OPEN frames
  int readyB = 0, readyC = 0;
  b->SetReadyCallback([&] { readyB++; });
  c->SetReadyCallback([&] { readyC++; });
  Bytes big(8 * kMaxChunk);
  EXPECT_EQ(a->TryWrite(big.data(), big.size()).n, 4 * kMaxChunk)
      << "up to the bound, not the window";
  // Sent, that frees the room again; a fills it exactly and waits for none.
  drainData();
  EXPECT_EQ(a->TryWrite(big.data(), 4 * kMaxChunk).n, 4 * kMaxChunk);
  EXPECT_EQ(b->TryWrite(big.data(), big.size()).n, 0u);
  EXPECT_EQ(c->TryWrite(big.data(), big.size()).n, 0u);
  EXPECT_EQ(TestPeer::queued(*s), 4 * kChunkWire);

  // Room freed by the tunnels goes to the waiters in the order they came.
  Frame f;
  ASSERT_TRUE(TestPeer::popData(*s, f));
  EXPECT_EQ(readyB, 1);
  EXPECT_EQ(readyC, 0);
  EXPECT_EQ(b->TryWrite(big.data(), big.size()).n, kMaxChunk);
  ASSERT_TRUE(TestPeer::popData(*s, f));
  EXPECT_EQ(readyC, 1);

  // A blocking Write waits for room as it does for the window.
  std::thread w([&] { EXPECT_EQ(c->Write(big.data(), 2 * kMaxChunk).n, 2 * kMaxChunk); });
  while (TestPeer::sent(*c) < 2 * kMaxChunk) {
    TestPeer::popData(*s, f);
    std::this_thread::yield();
  }
  w.join();

  // A reset stream's queue frees its room at once.
  drainData();
  EXPECT_EQ(a->TryWrite(big.data(), 4 * kMaxChunk).n, 4 * kMaxChunk);
  EXPECT_EQ(b->TryWrite(big.data(), big.size()).n, 0u);
  readyB = 0;
  a->Close();
  EXPECT_EQ(readyB, 1);
  EXPECT_EQ(b->TryWrite(big.data(), big.size()).n, 4 * kMaxChunk);
}

}  // namespace
}  // namespace vd::mux
