#pragma once
// What the test drivers and benchmarks that start tunnels share: their
// "-name value" options with the server's key and session id, and a tunnel
// started the way the core starts one (TCP, pinned TLS, hello).

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "core/base/encoding.h"
#include "core/mux/hello.h"
#include "core/net/socket.h"
#include "core/sync/context.h"
#include "core/tlsutil/tlsutil.h"

namespace vd::standin {

struct TunnelOpts {
  std::map<std::string, std::string> opt;
  Bytes key;
  SessionId sid{};

  bool has(const std::string& name) const { return opt.count(name) > 0; }
  std::string get(const std::string& name, const std::string& dflt = "") const {
    auto it = opt.find(name);
    return it == opt.end() ? dflt : it->second;
  }
};

// Pairs of "-name value"; -addr and -key are required, -sid is 32 hex digits.
inline bool parseTunnelOpts(int argc, char** argv, TunnelOpts& out) {
  for (int i = 1; i + 1 < argc; i += 2) out.opt[argv[i]] = argv[i + 1];
  if (argc % 2 == 0 || !out.has("-addr") || !out.has("-key")) return false;
  auto key = hexDecode(out.get("-key"));
  if (!key) return false;
  out.key = std::move(*key);
  if (out.has("-sid")) {
    auto b = hexDecode(out.get("-sid"));
    if (!b || b->size() != out.sid.size()) return false;
    std::copy(b->begin(), b->end(), out.sid.begin());
  }
  return true;
}

struct StartedTunnel {
  std::unique_ptr<Conn> conn;  // set when the hello succeeded
  int code = 0;                // the hello's reply code
  std::string stage;           // "dial", "tls" or "hello" when err is set
  Error err;
};

inline StartedTunnel startTunnel(const Context::Ptr& ctx, const std::string& addr,
                                 const tlsutil::ClientConfigPtr& tls, const Bytes& key,
                                 const SessionId& sid, const std::string& label,
                                 std::chrono::milliseconds helloTimeout = mux::kHelloTimeout) {
  StartedTunnel t;
  auto [tcp, derr] = dialTcp(ctx, addr);
  if (derr) {
    t.stage = "dial";
    t.err = derr;
    return t;
  }
  auto [conn, terr] = tlsutil::clientHandshake(ctx, std::move(tcp), tls);
  if (terr) {
    t.stage = "tls";
    t.err = terr;
    return t;
  }
  std::tie(t.code, t.err) = mux::ClientHello(*conn, label, key, sid, helloTimeout);
  if (t.err) {
    t.stage = "hello";
    conn->Close();
    return t;
  }
  t.conn = std::move(conn);
  return t;
}

}  // namespace vd::standin
