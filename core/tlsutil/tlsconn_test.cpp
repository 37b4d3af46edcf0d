#include "core/tlsutil/tlsconn.h"
#include "core/base/owned.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "core/base/bytes.h"
#include "core/tlsutil/tls_testing.h"
#include "support/hang.h"

namespace vd::tlsutil {
namespace {

using namespace std::chrono_literals;
using testpair::connectedPair;
using testpair::serverFor;
using testpair::sharedCert;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 31);
  return b;
}

// Reads until n bytes arrived or an error came.
Bytes readN(Conn& c, size_t n) {
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    IoResult r = c.Read(out.data() + got, std::min<size_t>(n - got, 16384));
    if (r.err) break;
    got += r.n;
  }
  out.resize(got);
  return out;
}

// Both ends write a lot and read a lot at the same time, each with a reader
// and a writer task: with an SSL lock held across blocking calls the four
// tasks would wedge once both send buffers are full.
TEST(TlsConn, BothWaysAtOnce) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  const size_t n = 8 << 20;
  Bytes up = pattern(n, 1), down = pattern(n, 2);
  auto w1 = std::async(std::launch::async, [&] { return p.client->Write(up.data(), n); });
  auto w2 = std::async(std::launch::async, [&] { return p.server->Write(down.data(), n); });
  auto r1 = std::async(std::launch::async, [&] { return readN(*p.server, n); });
  auto r2 = std::async(std::launch::async, [&] { return readN(*p.client, n); });
  ASSERT_EQ(r1.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(r2.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(r1.get() == up);
  EXPECT_TRUE(r2.get() == down);
  IoResult a = w1.get(), b = w2.get();
  EXPECT_FALSE(a.err);
  EXPECT_EQ(a.n, n);
  EXPECT_FALSE(b.err);
  EXPECT_EQ(b.n, n);
}

// Server settings whose SSL objects the test can reach, to start key updates.
SslCtxPtr rawServerCtx(const Cert& c) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  Owned<BIO, BIO_free> cb(BIO_new_mem_buf(c.certPem.data(), static_cast<int>(c.certPem.size())));
  Owned<BIO, BIO_free> kb(BIO_new_mem_buf(c.keyPem.data(), static_cast<int>(c.keyPem.size())));
  Owned<X509, X509_free> x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  Owned<EVP_PKEY, EVP_PKEY_free> k(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), x.get()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), k.get()), 1);
  return ctx;
}

// A key update the peer asks for can make the reading task produce a record
// of its own. While this side's writer is stuck on a full send buffer, that
// record has to go out after the bytes the writer already took and before
// anything sealed with the new keys.
TEST(TlsConn, KeyUpdatesWhileTheWriterIsStuck) {
  const Cert& cert = sharedCert();
  SslCtxPtr ctx = rawServerCtx(cert);
  {
    auto [a, b] = socketPair();
    SslPtr owned(SSL_new(ctx.get()));
    SSL* ssl = owned.get();
    SSL_set_accept_state(ssl);
    TlsConn server(std::move(b), std::move(owned));
    server.SetDeadline(Clock::now() + 60s);
    std::unique_ptr<Conn> client;
    std::thread hs([&, a = std::move(a)]() mutable {
      auto r = clientHandshake(Context::withTimeout(Context::background(), 5s), std::move(a),
                               Client(cert.pin));
      EXPECT_FALSE(r.second) << r.second.message();
      client = std::move(r.first);
    });
    Error herr = server.Handshake(Context::withTimeout(Context::background(), 5s));
    hs.join();
    ASSERT_FALSE(herr) << herr.message();
    ASSERT_TRUE(client);

    const size_t n = 8 << 20, piece = 256 << 10;
    Bytes up = pattern(n, 4), down = pattern(n, 5);
    // The server reads only once it has written everything, so the client's
    // writer soon waits for room while its reader handles the updates.
    auto w = std::async(std::launch::async, [&] { return client->Write(up.data(), n); });
    auto r = std::async(std::launch::async, [&] { return readN(*client, n); });
    // The server is one task here, so it may touch its SSL object between calls.
    for (size_t off = 0; off < n; off += piece) {
      ASSERT_EQ(SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED), 1);
      ASSERT_FALSE(server.Write(down.data() + off, piece).err);
    }
    EXPECT_TRUE(readN(server, n) == up);
    ASSERT_EQ(r.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(r.get() == down);
    IoResult wr = w.get();
    EXPECT_FALSE(wr.err) << wr.err.message();
    EXPECT_EQ(wr.n, n);

    // Once more with the client's writer idle: the answer goes out by the
    // reader or with the next write, before that write's bytes.
    ASSERT_EQ(SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED), 1);
    ASSERT_FALSE(server.Write(std::string("x")).err);
    uint8_t buf[64];
    IoResult got = client->Read(buf, sizeof buf);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.n, 1u);
    EXPECT_EQ(buf[0], 'x');
    ASSERT_FALSE(client->Write(std::string("y")).err);
    EXPECT_EQ(toString(readN(server, 1)), "y");
  }
}

TEST(TlsConn, ReaderBlockedWhileWriterWrites) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  std::atomic<bool> readDone{false};
  uint8_t got = 0;
  std::thread reader([&] {
    IoResult r = p.client->Read(&got, 1);
    EXPECT_FALSE(r.err) << r.err.message();
    readDone.store(true);
  });
  std::this_thread::sleep_for(50ms);  // let the reader block
  const size_t n = 4 << 20;
  Bytes data = pattern(n, 3);
  auto sink = std::async(std::launch::async, [&] { return readN(*p.server, n); });
  IoResult w = p.client->Write(data.data(), n);
  EXPECT_FALSE(w.err);
  EXPECT_TRUE(sink.get() == data);
  EXPECT_FALSE(readDone.load());
  ASSERT_FALSE(p.server->Write(std::string("!")).err);
  reader.join();
  EXPECT_EQ(got, '!');
}

TEST(TlsConn, CloseWakesReaderAndWriter) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  // The server reads nothing, so the writer fills the buffers and blocks;
  // it sends nothing, so the reader blocks.
  const size_t n = 64 << 20;
  Bytes data(n);
  auto writer = std::async(std::launch::async, [&] { return p.client->Write(data.data(), n); });
  auto reader = std::async(std::launch::async, [&] {
    uint8_t b;
    return p.client->Read(&b, 1);
  });
  EXPECT_EQ(writer.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(reader.wait_for(0ms), std::future_status::timeout);
  std::thread([&] { p.client->Close(); }).join();
  ASSERT_EQ(writer.wait_for(testing::kHang), std::future_status::ready);
  ASSERT_EQ(reader.wait_for(testing::kHang), std::future_status::ready);
  IoResult w = writer.get(), r = reader.get();
  EXPECT_EQ(w.err.kind(), ErrKind::kClosedPipe);
  EXPECT_LT(w.n, n);
  EXPECT_EQ(r.err.kind(), ErrKind::kClosedPipe);
  // Later calls fail alike, and closing again changes nothing.
  p.client->Close();
  uint8_t b;
  EXPECT_EQ(p.client->Read(&b, 1).err.kind(), ErrKind::kClosedPipe);
  EXPECT_EQ(p.client->Write(&b, 1).err.kind(), ErrKind::kClosedPipe);
  // The peer sees the end of the stream.
  Bytes rest = readN(*p.server, n);
  EXPECT_LT(rest.size(), n);
}

TEST(TlsConn, ReadDeadlinePasses) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  // A writer keeps the connection busy meanwhile.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    Bytes chunk(4096);
    while (!stop.load() && !p.client->Write(chunk.data(), chunk.size()).err) {
    }
  });
  std::thread sink([&] {
    uint8_t buf[16384];
    while (!p.server->Read(buf, sizeof buf).err) {
    }
  });

  auto start = Clock::now();
  p.client->SetReadDeadline(start + 200ms);
  uint8_t b;
  IoResult r = p.client->Read(&b, 1);
  EXPECT_TRUE(r.err.is_timeout()) << r.err.message();
  EXPECT_FALSE(r.err.is_eof());
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_LT(Clock::now() - start, 20s) << "no deadline at all";

  // A passed read deadline leaves the connection usable.
  p.client->SetReadDeadline(kNoDeadline);
  ASSERT_FALSE(p.server->Write(std::string("k")).err);
  r = p.client->Read(&b, 1);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(b, 'k');

  stop.store(true);
  p.client->Close();
  p.server->Close();
  writer.join();
  sink.join();
}

TEST(TlsConn, WriteDeadlinePasses) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  const size_t n = 64 << 20;
  Bytes data(n);
  auto start = Clock::now();
  p.client->SetWriteDeadline(start + 200ms);
  IoResult w = p.client->Write(data.data(), n);
  EXPECT_TRUE(w.err.is_timeout()) << w.err.message();
  EXPECT_LT(w.n, n);
  EXPECT_GE(Clock::now() - start, 200ms);
  // The record OpenSSL could not send stays stuck: no later write may follow it.
  p.client->SetWriteDeadline(kNoDeadline);
  EXPECT_TRUE(p.client->Write(data.data(), 1).err.is_timeout());
}

// Every connection keeps one deadline contract: a deadline set while a call
// is blocked counts for that call, not only for the next one.
TEST(Conns, DeadlineSetWhileACallWaits) {
  struct Kind {
    const char* name;
    std::function<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>()> make;
  };
  std::vector<Kind> kinds = {
      {"socket",
       [] {
         auto [a, b] = socketPair();
         return std::make_pair(std::unique_ptr<Conn>(std::move(a)),
                               std::unique_ptr<Conn>(std::move(b)));
       }},
      {"tls",
       [] {
         auto p = connectedPair();
         return std::make_pair(std::move(p.client), std::move(p.server));
       }},
  };
  struct Case {
    const char* name;
    bool write;
    Deadline first;  // before the call
  };
  std::vector<Case> cases = {
      {"read, none before", false, kNoDeadline},
      {"read, a far one before", false, Clock::now() + 1h},
      {"write, none before", true, kNoDeadline},
      {"write, a far one before", true, Clock::now() + 1h},
  };
  for (auto& k : kinds) {
    for (auto& c : cases) {
      auto [conn, peer] = k.make();
      ASSERT_TRUE(conn && peer) << k.name;
      // Set here, not in the call: a call that starts late on a loaded
      // machine would otherwise put it back over the one set below.
      if (c.write) {
        conn->SetWriteDeadline(c.first);
      } else {
        conn->SetReadDeadline(c.first);
      }
      auto call = std::async(std::launch::async, [&, &conn = conn] {
        if (c.write) {
          // The peer reads nothing: this blocks once the buffers are full.
          Bytes data(64 << 20);
          return conn->Write(data.data(), data.size()).err;
        }
        uint8_t b;
        return conn->Read(&b, 1).err;
      });
      EXPECT_EQ(call.wait_for(200ms), std::future_status::timeout) << k.name << ", " << c.name;
      if (c.write) {
        conn->SetWriteDeadline(Clock::now() + 20ms);
      } else {
        conn->SetReadDeadline(Clock::now() + 20ms);
      }
      if (call.wait_for(testing::kHang) != std::future_status::ready) {
        ADD_FAILURE() << k.name << ", " << c.name << ": still blocked";
        conn->Close();  // so that the call ends and the test goes on
      }
      Error e = call.get();
      EXPECT_TRUE(e.is_timeout()) << k.name << ", " << c.name << ": " << e.message();
      conn->Close();
      peer->Close();
    }
  }
}

TEST(TlsConn, EndOfStream) {
  // A plain FIN without close_notify.
  {
    auto p = connectedPair();
    ASSERT_TRUE(p.client && p.server);
    ASSERT_FALSE(p.server->Write(std::string("ab")).err);
    p.server->Close();
    EXPECT_EQ(toString(readN(*p.client, 2)), "ab");
    uint8_t b;
    EXPECT_TRUE(p.client->Read(&b, 1).err.is_eof());
  }
  // close_notify, and the other direction stays open.
  {
    auto p = connectedPair();
    ASSERT_TRUE(p.client && p.server);
    ASSERT_FALSE(p.server->Write(std::string("cd")).err);
    ASSERT_FALSE(p.server->CloseWrite());
    EXPECT_EQ(toString(readN(*p.client, 2)), "cd");
    uint8_t b;
    EXPECT_TRUE(p.client->Read(&b, 1).err.is_eof());
    EXPECT_EQ(p.server->Write(std::string("x")).err.kind(), ErrKind::kClosedPipe);
    ASSERT_FALSE(p.client->Write(std::string("back")).err);
    EXPECT_EQ(toString(readN(*p.server, 4)), "back");
  }
}

TEST(TlsConn, HasPendingSeesDecryptedBytes) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  Bytes hundred = pattern(100, 0);
  ASSERT_FALSE(p.server->Write(hundred.data(), hundred.size()).err);
  uint8_t b;
  ASSERT_EQ(p.client->Read(&b, 1).n, 1u);
  // 99 bytes sit inside OpenSSL, where no socket wait can see them.
  EXPECT_TRUE(p.client->HasPending());
  EXPECT_EQ(readN(*p.client, 99).size(), 99u);
  EXPECT_FALSE(p.client->HasPending());
}

bool readableWithin(int fd, Clock::duration d) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1,
                static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(d).count())) == 1;
}

// One end driven without waiting calls, as an event loop drives it: polls
// its handle, reads what is there, writes what is taken. Ends when all was
// sent and all expected arrived, or after a time.
struct Driven {
  Conn& c;
  const Bytes& out;
  size_t want;
  size_t sent = 0;
  Bytes in;
  Error err;

  bool step() {
    uint8_t buf[16384];
    for (;;) {
      IoResult r = c.TryRead(buf, sizeof buf);
      if (r.err) {
        err = r.err;
        return false;
      }
      if (r.n == 0) break;
      in.insert(in.end(), buf, buf + r.n);
    }
    while (sent < out.size() || c.WritePending()) {
      IoResult r = c.TryWrite(out.data() + sent, out.size() - sent);
      if (r.err) {
        err = r.err;
        return false;
      }
      sent += r.n;
      if (r.n == 0) break;
    }
    return true;
  }
  bool done() { return in.size() >= want && sent == out.size() && !c.WritePending(); }
  short events() {
    return static_cast<short>(POLLIN | (sent < out.size() || c.WritePending() ? POLLOUT : 0));
  }
};

TEST(TlsConnWithoutWaiting, BothWaysThroughFullBuffers) {
  auto p = connectedPair();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_GE(p.client->PollFd(), 0);
  const size_t n = 6 << 20;
  Bytes up = pattern(n, 3), down = pattern(n, 4);
  Driven a{*p.client, up, n}, b{*p.server, down, n};
  const Deadline end = after(60s);
  while (!(a.done() && b.done()) && Clock::now() < end) {
    pollfd fds[2] = {{a.c.PollFd(), a.events(), 0}, {b.c.PollFd(), b.events(), 0}};
    ASSERT_GE(::poll(fds, 2, 1000), 0);
    ASSERT_TRUE(a.step()) << a.err.message();
    ASSERT_TRUE(b.step()) << b.err.message();
  }
  EXPECT_TRUE(b.in == up) << "server got " << b.in.size();
  EXPECT_TRUE(a.in == down) << "client got " << a.in.size();
  // Nothing more: "nothing now", not an error.
  uint8_t x;
  IoResult r = p.client->TryRead(&x, 1);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  p.server->Close();
  ASSERT_TRUE(readableWithin(p.client->PollFd(), 5s));
  EXPECT_TRUE(p.client->TryRead(&x, 1).err.is_eof());
}

// The server's records reach the client only as the test passes them on,
// piece by piece.
struct Relayed {
  std::unique_ptr<Conn> client, server;
  std::unique_ptr<SocketConn> toClient, fromServer;  // the test's ends
};

// A TCP connection on loopback: the readiness rules of TCP sockets, which
// local socket pairs do not follow, are what the test is about.
std::pair<std::unique_ptr<SocketConn>, std::unique_ptr<SocketConn>> tcpPair() {
  auto [ln, err] = Listener::listenTcp("127.0.0.1", 0);
  EXPECT_FALSE(err) << err.message();
  if (err) return {};
  auto accepted = std::async(std::launch::async, [l = ln.get()] { return l->Accept(); });
  auto [a, derr] = dialTcp(Context::withTimeout(Context::background(), 5s),
                           "127.0.0.1:" + std::to_string(ln->port()));
  EXPECT_FALSE(derr) << derr.message();
  auto [b, aerr] = accepted.get();
  EXPECT_FALSE(aerr) << aerr.message();
  return {std::move(a), std::move(b)};
}

Relayed relayedPair() {
  auto [c1, c2] = tcpPair();
  auto [s1, s2] = socketPair();
  Relayed r;
  std::atomic<bool> stop{false};
  SocketConn* from = s2.get();
  SocketConn* to = c2.get();
  // During the handshake everything goes through at once, both ways.
  auto pump = [&stop](SocketConn* a, SocketConn* b) {
    uint8_t buf[4096];
    while (!stop) {
      a->SetReadDeadline(after(50ms));
      IoResult got = a->Read(buf, sizeof buf);
      if (got.n > 0 && b->Write(buf, got.n).err) return;
      if (got.err && !got.err.is_timeout()) return;
    }
  };
  std::thread t1(pump, from, to), t2(pump, to, from);
  const Cert& cert = sharedCert();
  std::thread srv([&, &s1 = s1] {
    auto res = serverHandshake(Context::withTimeout(Context::background(), 5s), std::move(s1),
                               serverFor(cert));
    r.server = std::move(res.first);
  });
  auto res = clientHandshake(Context::withTimeout(Context::background(), 5s), std::move(c1),
                             Client(cert.pin));
  r.client = std::move(res.first);
  srv.join();
  // What the server sent after its handshake (tickets) goes through too.
  std::this_thread::sleep_for(200ms);
  stop = true;
  t1.join();
  t2.join();
  from->SetReadDeadline(kNoDeadline);
  r.toClient = std::move(c2);
  r.fromServer = std::move(s2);
  return r;
}

TEST(TlsConnWithoutWaiting, SocketIsReadableOnlyOnceARecordIsWhole) {
  auto r = relayedPair();
  ASSERT_TRUE(r.client && r.server);
  uint8_t buf[20000];
  // Whatever the handshake left is taken; nothing is there now.
  while (r.client->TryRead(buf, sizeof buf).n > 0) {
  }
  // Two records: one whole, and a second of which only part arrives.
  Bytes one = pattern(3000, 5), two = pattern(12000, 6);
  ASSERT_FALSE(r.server->Write(one.data(), one.size()).err);
  ASSERT_FALSE(r.server->Write(two.data(), two.size()).err);
  Bytes wire(3000 + 12000 + 2 * 22);
  ASSERT_FALSE(readFull(*r.fromServer, wire.data(), wire.size()));
  const size_t cut = 3022 + 4000;
  ASSERT_FALSE(r.toClient->Write(wire.data(), cut).err);
  ASSERT_TRUE(readableWithin(r.client->PollFd(), 5s));
  IoResult got = r.client->TryRead(buf, sizeof buf);
  ASSERT_FALSE(got.err);
  EXPECT_TRUE(Bytes(buf, buf + got.n) == one);
  EXPECT_EQ(r.client->TryRead(buf, sizeof buf).n, 0u);
  // More of the second record, still not all of it: no wake-up for that.
  ASSERT_FALSE(r.toClient->Write(wire.data() + cut, 5000).err);
  EXPECT_FALSE(readableWithin(r.client->PollFd(), 200ms));
  // The rest: readable, and the whole record is there.
  ASSERT_FALSE(r.toClient->Write(wire.data() + cut + 5000, wire.size() - cut - 5000).err);
  ASSERT_TRUE(readableWithin(r.client->PollFd(), 5s));
  Bytes second;
  for (IoResult k; (k = r.client->TryRead(buf, sizeof buf)).n > 0;)
    second.insert(second.end(), buf, buf + k.n);
  EXPECT_TRUE(second == two);
  // A record cut short by the end of the stream is not waited for.
  ASSERT_FALSE(r.server->Write(one.data(), one.size()).err);
  ASSERT_FALSE(readFull(*r.fromServer, wire.data(), 3022));
  ASSERT_FALSE(r.toClient->Write(wire.data(), 100).err);
  EXPECT_EQ(r.client->TryRead(buf, sizeof buf).n, 0u);
  ASSERT_FALSE(r.toClient->CloseWrite());
  ASSERT_TRUE(readableWithin(r.client->PollFd(), 5s));
  EXPECT_TRUE(r.client->TryRead(buf, sizeof buf).err);
}

// The server's side without waiting and with small buffers, as a server
// runs it on a loop: the handshake goes by TryHandshake whenever the socket
// is ready, a record as large as TLS allows still comes through (the buffer
// grows to it), and after ReserveBuffers bulk data flows as on any tunnel.
TEST(TlsConnWithoutWaiting, ServerHandshakeAndSmallBuffers) {
  const Cert& cert = sharedCert();
  auto [a, b] = socketPair();
  std::unique_ptr<Conn> client;
  std::thread cli([&, a = std::move(a)]() mutable {
    auto r = clientHandshake(Context::withTimeout(Context::background(), testing::kHang),
                             std::move(a), Client(cert.pin));
    EXPECT_FALSE(r.second) << r.second.message();
    client = std::move(r.first);
  });
  auto [srv, err] = serverConn(std::move(b), serverFor(cert));
  ASSERT_FALSE(err);
  for (;;) {
    auto [done, herr] = srv->TryHandshake();
    ASSERT_FALSE(herr) << herr.message();
    if (done) break;
    pollfd pfd{srv->PollFd(), static_cast<short>(POLLIN | (srv->WritePending() ? POLLOUT : 0)), 0};
    ASSERT_EQ(poll(&pfd, 1, 60000), 1);
  }
  cli.join();
  ASSERT_TRUE(client);
  auto readAll = [&, &srv = srv](size_t n) {
    Bytes got;
    uint8_t buf[4096];
    while (got.size() < n) {
      IoResult r = srv->TryRead(buf, sizeof buf);
      if (r.err) break;
      if (r.n == 0) {
        pollfd pfd{srv->PollFd(), POLLIN, 0};
        if (poll(&pfd, 1, 60000) != 1) break;
      }
      got.insert(got.end(), buf, buf + r.n);
    }
    return got;
  };
  const Bytes big = pattern(16384, 9);  // one whole record
  ASSERT_FALSE(client->Write(big.data(), big.size()).err);
  EXPECT_TRUE(readAll(big.size()) == big);
  srv->ReserveBuffers();
  const Bytes bulk = pattern(4 << 20, 3);
  auto w = std::async(std::launch::async, [&] { return client->Write(bulk.data(), bulk.size()); });
  EXPECT_TRUE(readAll(bulk.size()) == bulk);
  EXPECT_FALSE(w.get().err);
}

}  // namespace
}  // namespace vd::tlsutil
