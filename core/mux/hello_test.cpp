/*
 * Tests the tunnel hello over real socket pairs. The ClientHello tests run a peer thread that
 * reads the hello off the server end and answers with a chosen byte or closes. They check the
 * exact bytes and single write, the reply-to-code mapping, and timeouts. They also check that both
 * deadlines are reset afterwards, with DeadlineLog recording every deadline set. The server-side
 * tests feed hand-built wires, from helloBytes, byte by byte to helloLength and whole to
 * readHello, including bad magic, bad version, oversize labels and cut input.
 */
#include "core/mux/hello.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/net/socket.h"

namespace vd::mux {
namespace {

using namespace std::chrono_literals;

// Token bytes are 0xA0 + i, so its first byte differs from the 0x55-filled second key used in
// ReadHello.Table.
const Bytes kToken = [] {
  Bytes t(32);
  for (size_t i = 0; i < t.size(); i++) t[i] = static_cast<uint8_t>(0xA0 + i);
  return t;
}();
const SessionId kSid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A socket that remembers every deadline it was given.
class DeadlineLog : public Conn {
 public:
  // Forwards every call to the real socket, recording deadlines and counting writes on the way. It
  // holds a reference, so the SocketConn must outlive it.
  explicit DeadlineLog(SocketConn& inner) : inner_(inner) {}
  IoResult Read(uint8_t* p, size_t n) override { return inner_.Read(p, n); }
  IoResult Write(const uint8_t* p, size_t n) override {
    writes++;
    return inner_.Write(p, n);
  }
  void Close() override { inner_.Close(); }
  Error CloseWrite() override { return inner_.CloseWrite(); }
  bool CanHalfClose() const override { return true; }
  void SetReadDeadline(Deadline d) override {
    reads.push_back(d);
    inner_.SetReadDeadline(d);
  }
  void SetWriteDeadline(Deadline d) override {
    writesDl.push_back(d);
    inner_.SetWriteDeadline(d);
  }
  std::vector<Deadline> reads, writesDl;
  int writes = 0;

 private:
  SocketConn& inner_;
};

// Reads what a hello writes; the server end then does what the test says.
Bytes readHelloBytes(SocketConn& server) {
  // Reads the 54-byte fixed part first, because the label length is only known from byte 53.
  Bytes head(54);
  EXPECT_FALSE(readFull(server, head.data(), head.size()));
  Bytes label(head[53]);
  if (!label.empty()) EXPECT_FALSE(readFull(server, label.data(), label.size()));
  head.insert(head.end(), label.begin(), label.end());
  return head;
}

TEST(ClientHello, Layout) {
  struct Case {
    const char* what;
    std::string label;
    std::string sent;
  } cases[] = {
      {"empty label", "", ""},
      {"short label", "Linux · WLAN", "Linux · WLAN"},
      {"200 bytes", std::string(200, 'x'), std::string(200, 'x')},
      {"250 bytes cut to 200", std::string(250, 'y'), std::string(200, 'y')},
      // "a" then two-byte characters: byte 200 is the first half of one.
      {"cut splits a character",
       "a" +
           [] {
             std::string s;
             // 120 two-byte characters after "a" make 241 bytes. The first 200 are "a", 99 whole
             // characters (199 bytes) and the first byte of the 100th, as the expected string
             // below spells out.
             for (int i = 0; i < 120; i++) s += "\xC3\xA9";
             return s;
           }(),
       "a" +
           [] {
             std::string s;
             for (int i = 0; i < 99; i++) s += "\xC3\xA9";
             return s + "\xC3";
           }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [client, server] = socketPair();
    DeadlineLog log(*client);
    // The peer checks the wire and replies 0 from its own thread, because ClientHello blocks on
    // the reply until then.
    std::thread peer([&, s = server.get()] {
      Bytes got = readHelloBytes(*s);
      Bytes want = {'V', 'D', 'S', 'T', 1};
      want.insert(want.end(), kToken.begin(), kToken.end());
      want.insert(want.end(), kSid.begin(), kSid.end());
      want.push_back(static_cast<uint8_t>(c.sent.size()));
      want.insert(want.end(), c.sent.begin(), c.sent.end());
      EXPECT_EQ(got, want);
      EXPECT_EQ(got.size(), 54 + c.sent.size());
      uint8_t zero = 0;
      s->Write(&zero, 1);
    });
    auto [code, err] = ClientHello(log, c.label, kToken, kSid);
    peer.join();
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(err) << err.message();
    // Header, token, id and label go out in a single write, not one per field.
    EXPECT_EQ(log.writes, 1);  // the whole hello in one write
  }
}

TEST(ClientHello, Replies) {
  struct Case {
    uint8_t reply;
    int code;
    const char* err;
  } cases[] = {
      {0, 0, nullptr},
      {1, 1, nullptr},
      {2, 0, "Der Velquin-Drasso-Server kennt diesen Schlüssel nicht."},
      {3, 0, "Unerwartete Antwort vom Velquin-Drasso-Server."},
      {255, 0, "Unerwartete Antwort vom Velquin-Drasso-Server."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.reply));
    auto [client, server] = socketPair();
    std::thread peer([&, s = server.get()] {
      readHelloBytes(*s);
      s->Write(&c.reply, 1);
    });
    auto [code, err] = ClientHello(*client, "l", kToken, kSid);
    peer.join();
    EXPECT_EQ(code, c.code);
    if (c.err) {
      EXPECT_EQ(err.message(), c.err);
    } else {
      EXPECT_FALSE(err) << err.message();
    }
    // Never a deadline left behind, whatever the reply.
    EXPECT_EQ(client->readDeadline(), kNoDeadline);
    EXPECT_EQ(client->writeDeadline(), kNoDeadline);
  }
}

TEST(ClientHello, ServerClosesWithoutReply) {
  auto [client, server] = socketPair();
  std::thread peer([s = server.get()] {
    readHelloBytes(*s);
    s->Close();
  });
  auto [code, err] = ClientHello(*client, "", kToken, kSid);
  peer.join();
  EXPECT_EQ(code, 0);
  // A server that closes without replying yields the reader's EOF error itself, not one of the
  // reply texts.
  EXPECT_TRUE(err.is_eof()) << err.message();
  EXPECT_EQ(client->readDeadline(), kNoDeadline);
}

TEST(ClientHello, SilentServerTimesOut) {
  auto [client, server] = socketPair();
  auto start = Clock::now();
  // The server never reads or replies. The hello still fits the socket buffer, so the write
  // succeeds and the reply read runs into the 300 ms deadline.
  auto [code, err] = ClientHello(*client, "", kToken, kSid, 300ms);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(err.is_timeout()) << err.message();
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(client->readDeadline(), kNoDeadline);
  EXPECT_EQ(client->writeDeadline(), kNoDeadline);
}

TEST(ClientHello, FifteenSecondsByDefault) {
  auto [client, server] = socketPair();
  DeadlineLog log(*client);
  uint8_t one = 1;
  // The reply is written ahead of time so the call returns at once and the deadline values can be
  // bounded by the times before and after it.
  server->Write(&one, 1);  // the reply is there before it is asked for
  auto before = Clock::now();
  auto [code, err] = ClientHello(log, "", kToken, kSid);
  auto afterCall = Clock::now();
  EXPECT_EQ(code, 1);
  // Two entries per direction: the deadline set at the start and kNoDeadline set by the reset on
  // the way out; the first read and write deadlines must be equal.
  ASSERT_EQ(log.reads.size(), 2u);
  ASSERT_EQ(log.writesDl.size(), 2u);
  EXPECT_GE(log.reads[0], before + 15s);
  EXPECT_LE(log.reads[0], afterCall + 15s);
  EXPECT_EQ(log.writesDl[0], log.reads[0]);
  EXPECT_EQ(log.reads[1], kNoDeadline);
  EXPECT_EQ(log.writesDl[1], kNoDeadline);
}

TEST(ClientHello, WriteFailure) {
  auto [client, server] = socketPair();
  // Closing the client first makes its own write fail, covering the path where the reply is never
  // read.
  client->Close();
  auto [code, err] = ClientHello(*client, "x", kToken, kSid);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(err);
  EXPECT_EQ(client->writeDeadline(), kNoDeadline);
  EXPECT_EQ(client->readDeadline(), kNoDeadline);
}

TEST(ClientHello, RefusesTokenOfWrongLength) {
  auto [client, server] = socketPair();
  auto [code, err] = ClientHello(*client, "", Bytes(31, 1), kSid);
  EXPECT_TRUE(err);
  // Nothing went out.
  server->SetReadDeadline(after(50ms));
  uint8_t b;
  EXPECT_TRUE(server->Read(&b, 1).err.is_timeout());
}

Bytes helloBytes(uint8_t version, const Bytes& token, std::string_view label,
                 const char* magic = "VDST") {
  // The magic is a parameter so a wrong one can be built; the label length byte is cast, so a
  // 201-byte label still produces a wire.
  Bytes h(magic, magic + 4);
  h.push_back(version);
  h.insert(h.end(), token.begin(), token.end());
  h.insert(h.end(), kSid.begin(), kSid.end());
  h.push_back(static_cast<uint8_t>(label.size()));
  h.insert(h.end(), label.begin(), label.end());
  return h;
}

// A hello taken in as it comes: its length is known from its head, and a
// head that cannot begin a hello is refused before the rest is waited for.
TEST(HelloLength, FromTheFirstBytes) {
  const Bytes h = helloBytes(1, kToken, "abc");
  for (size_t n = 0; n <= h.size(); n++) {
    SCOPED_TRACE(n);
    auto [len, err] = helloLength(h.data(), n);
    ASSERT_FALSE(err);
    EXPECT_EQ(len, n < kHelloFixedLen ? kHelloFixedLen : kHelloFixedLen + 3);
  }
  // "VDX" fails on its third byte, before the fourth magic byte has arrived.
  EXPECT_TRUE(helloLength(reinterpret_cast<const uint8_t*>("VDX"), 3).second);
  const Bytes v2 = helloBytes(2, kToken, "");
  EXPECT_TRUE(helloLength(v2.data(), 5).second);
  const Bytes tooLong = helloBytes(1, kToken, std::string(201, 'q'));
  // With 53 bytes the label length byte has not arrived, so the overlong label is not yet visible;
  // at 54 bytes it is refused.
  EXPECT_FALSE(helloLength(tooLong.data(), kHelloFixedLen - 1).second);
  EXPECT_TRUE(helloLength(tooLong.data(), kHelloFixedLen).second);
}

TEST(ReadHello, Table) {
  const Bytes other(32, 0x55);
  struct Case {
    const char* what;
    Bytes wire;
    bool ok;
    bool known;
    std::string label;
  } cases[] = {
      {"known token", helloBytes(1, kToken, "Linux · LAN"), true, true, "Linux · LAN"},
      {"unknown token", helloBytes(1, Bytes(32, 0xEE), ""), true, false, ""},
      {"second key", helloBytes(1, other, std::string(200, 'z')), true, true,
       std::string(200, 'z')},
      {"label bytes not UTF-8", helloBytes(1, kToken, "\xFF\xC3"), true, true, "\xFF\xC3"},
      {"bad magic", helloBytes(1, kToken, "", "VDSX"), false, false, ""},
      {"version 2", helloBytes(2, kToken, ""), false, false, ""},
      {"label over 200", helloBytes(1, kToken, std::string(201, 'q')), false, false, ""},
      {"cut in the label",
       [] {
         Bytes h = helloBytes(1, kToken, "abcdef");
         h.resize(h.size() - 2);
         return h;
       }(),
       false, false, ""},
      {"cut in the head", Bytes({'V', 'D', 'S', 'T', 1, 0}), false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [client, server] = socketPair();
    // CloseWrite after the wire makes the cut cases end in EOF instead of blocking the server's
    // read.
    ASSERT_FALSE(client->Write(c.wire.data(), c.wire.size()).err);
    EXPECT_FALSE(client->CloseWrite());
    auto [in, err] = readHello(*server, {kToken, other});
    EXPECT_EQ(!err, c.ok) << err.message();
    if (!c.ok) continue;
    EXPECT_EQ(in.tokenKnown, c.known);
    if (c.known) {
      // Byte 5 is the token's first byte: 0xA0 marks kToken at index 0, otherwise it is the 0x55
      // key at index 1.
      EXPECT_EQ(in.key, c.wire[5] == kToken[0] ? 0u : 1u);
    }
    EXPECT_EQ(in.sid, kSid);
    EXPECT_EQ(in.label, c.label);
  }
}

}  // namespace
}  // namespace vd::mux
