// vd-probe -addr HOST:PORT -pin PIN -key HEX [-sid HEX32] [-label TEXT]
//          [-timeout-ms N] [-pings N]
//
// Starts one tunnel the way the core does (dial, pinned TLS, hello), then
// sends N PINGs and waits for their PONGs. Prints one JSON line:
//   {"stage": "dial"|"tls"|"hello"|"ping"|"done", "error": "...", "code": C, "pongs": P}
// where stage is the step that failed, or "done". The key is never printed.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/encoding.h"
#include "core/mux/frame.h"
#include "core/mux/hello.h"
#include "core/net/bufio.h"
#include "core/net/socket.h"
#include "core/sync/context.h"
#include "core/tlsutil/tlsutil.h"
#include "support/tunnel.h"

namespace {

using namespace vd;

int report(const std::string& stage, const Error& err, int code, int pongs) {
  nlohmann::json j = {
      {"stage", stage}, {"error", err ? err.message() : ""}, {"code", code}, {"pongs", pongs}};
  std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: vd-probe -addr HOST:PORT -pin PIN -key HEX [-sid HEX32] [-label TEXT] "
               "[-timeout-ms N] [-pings N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  standin::TunnelOpts o;
  if (!standin::parseTunnelOpts(argc, argv, o)) return usage();
  auto timeout = std::chrono::milliseconds(
      o.has("-timeout-ms") ? std::atol(o.get("-timeout-ms").c_str()) : 15000);
  int pings = o.has("-pings") ? std::atoi(o.get("-pings").c_str()) : 0;

  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
  auto t = standin::startTunnel(ctx, o.get("-addr"), tlsutil::Client(o.get("-pin")), o.key, o.sid,
                                o.get("-label"), timeout);
  if (t.err) return report(t.stage, t.err, t.code, 0);
  auto& conn = t.conn;
  int code = t.code;

  BufReader in(*conn, 64 * 1024);
  BufWriter out(*conn, 64 * 1024);
  int pongs = 0;
  for (int i = 0; i < pings; i++) {
    mux::Frame ping;
    ping.Type = mux::kPing;
    ping.Num = mux::nanosSinceStart();
    Error e = writeFrame(out, ping);
    if (!e) e = out.Flush();
    conn->SetReadDeadline(after(timeout));
    while (!e) {
      mux::Frame f;
      e = readFrame(in, f);
      if (!e && f.Type == mux::kPong && f.Num == ping.Num) break;
    }
    if (e) return report("ping", e, code, pongs);
    pongs++;
  }
  conn->Close();
  return report("done", Error(), code, pongs);
}
