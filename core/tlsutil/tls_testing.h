#pragma once

// Test helpers: both ends of a TLS connection in one process.

#include <gtest/gtest.h>

#include <thread>

#include "core/net/socket.h"
#include "core/tlsutil/tlsconn.h"
#include "core/tlsutil/tlsutil.h"

namespace vd::tlsutil::testpair {

// One certificate for the whole test program: key generation is not free.
inline const Cert& sharedCert() {
  static const Cert c = [] {
    auto [cert, err] = MakeCert();
    EXPECT_FALSE(err) << err.message();
    return cert;
  }();
  return c;
}

inline ServerConfigPtr serverFor(const Cert& c, ServerOptions opts = ServerOptions()) {
  auto [cfg, err] = MakeServerConfig(c.certPem, c.keyPem, opts);
  EXPECT_FALSE(err) << err.message();
  return cfg;
}

struct Pair {
  std::unique_ptr<Conn> client, server;
  Error clientErr, serverErr;
  TlsConn* c() { return static_cast<TlsConn*>(client.get()); }
  TlsConn* s() { return static_cast<TlsConn*>(server.get()); }
};

// Runs both handshakes over a local socket pair.
inline Pair handshakePair(const ClientConfigPtr& cc, const ServerConfigPtr& sc,
                          Clock::duration timeout = std::chrono::seconds(5)) {
  auto [a, b] = socketPair();
  Pair p;
  std::thread srv([&, b = std::move(b)]() mutable {
    auto r =
        serverHandshake(Context::withTimeout(Context::background(), timeout), std::move(b), sc);
    p.server = std::move(r.first);
    p.serverErr = r.second;
  });
  auto r = clientHandshake(Context::withTimeout(Context::background(), timeout), std::move(a), cc);
  p.client = std::move(r.first);
  p.clientErr = r.second;
  srv.join();
  return p;
}

// A connected pair with the shared certificate, both sides up.
inline Pair connectedPair() {
  const Cert& c = sharedCert();
  Pair p = handshakePair(Client(c.pin), serverFor(c));
  EXPECT_FALSE(p.clientErr) << p.clientErr.message();
  EXPECT_FALSE(p.serverErr) << p.serverErr.message();
  return p;
}

}  // namespace vd::tlsutil::testpair
