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

#include "core/base/bufio.h"
#include "core/base/context.h"
#include "core/base/encoding.h"
#include "core/base/socket.h"
#include "core/mux/frame.h"
#include "core/mux/hello.h"
#include "core/tlsutil/tlsutil.h"

namespace {

using namespace vd;

int report(const std::string& stage, const Error& err, int code, int pongs) {
  nlohmann::json j = {{"stage", stage}, {"error", err ? err.message() : ""}, {"code", code},
                      {"pongs", pongs}};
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
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  if (argc % 2 == 0 || !opt.count("-addr") || !opt.count("-key")) return usage();
  auto key = hexDecode(opt["-key"]);
  if (!key) return usage();
  mux::SessionId sid{};
  if (opt.count("-sid")) {
    auto b = hexDecode(opt["-sid"]);
    if (!b || b->size() != sid.size()) return usage();
    std::copy(b->begin(), b->end(), sid.begin());
  }
  auto timeout = std::chrono::milliseconds(opt.count("-timeout-ms") ? std::atol(opt["-timeout-ms"].c_str()) : 15000);
  int pings = opt.count("-pings") ? std::atoi(opt["-pings"].c_str()) : 0;

  auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
  auto [tcp, derr] = dialTcp(ctx, opt["-addr"]);
  if (derr) return report("dial", derr, 0, 0);
  auto [conn, terr] = tlsutil::clientHandshake(ctx, std::move(tcp), tlsutil::Client(opt["-pin"]));
  if (terr) return report("tls", terr, 0, 0);
  auto [code, herr] = mux::ClientHello(*conn, opt["-label"], *key, sid, timeout);
  if (herr) return report("hello", herr, code, 0);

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
