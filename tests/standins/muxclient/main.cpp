// vd-muxclient -addr HOST:PORT -pin PIN -key HEX [-sid HEX32] [-read-idle-ms N]
//
// One client session of the multiplexer, its tunnels dialled the way the core
// dials them (TCP, pinned TLS, hello). Reads one JSON command per line on
// standard input and answers each with one JSON line:
//   {"op":"tunnel"}                            {"ev":"tunnel","i":I,"code":C,"error":E}
//   {"op":"open","target":T}                   {"ev":"open","id":N,"error":E}
//   {"op":"write","id":N,"hex":H}              {"ev":"write","n":K,"error":E,"kind":K}
//   {"op":"read","id":N,"max":M,"ms":T}        {"ev":"read","hex":H,"error":E,"kind":K}
//   {"op":"closewrite"|"close","id":N}         {"ev":"ok"}
//   {"op":"kill","i":I}                        {"ev":"ok"}
//   {"op":"state"}     {"ev":"state","streams":S,"tunnels":[{"dead":B,"stalled":B}]}
// A hello answered with 1 while the session has streams drops them first,
// as the tunnel manager does. The key is never printed.
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "core/base/encoding.h"
#include "core/json/json_get.h"
#include "core/mux/hello.h"
#include "core/mux/session.h"
#include "core/net/socket.h"
#include "core/sync/context.h"
#include "core/tlsutil/tlsutil.h"
#include "support/tunnel.h"

namespace {

using namespace vd;

// Maps an error to the short label sent as "kind": a success gives an empty string, and any kind
// not listed here gives "other".
std::string kindOf(const Error& e) {
  switch (e.kind()) {
    case ErrKind::kNone: return "";
    case ErrKind::kEof: return "eof";
    case ErrKind::kTimeout: return "timeout";
    case ErrKind::kReset: return "reset";
    case ErrKind::kClosedPipe: return "closed_pipe";
    case ErrKind::kSessionClosed: return "session_closed";
    default: return "other";
  }
}

// Prints the whole reply on one line, replacing invalid UTF-8 rather than throwing. It flushes so
// a driver reading the pipe sees each answer as soon as it is written, not when the buffer fills.
void say(const Json& j) {
  std::printf("%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  std::fflush(stdout);
}

// Exit code 2 is also how main ends the process on a bad command: an unknown op, an unknown stream
// id, bad hex or a tunnel index out of range.
int usage() {
  std::fprintf(
      stderr,
      "usage: vd-muxclient -addr HOST:PORT -pin PIN -key HEX [-sid HEX32] [-read-idle-ms N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  standin::TunnelOpts o;
  if (!standin::parseTunnelOpts(argc, argv, o)) return usage();
  auto session = mux::NewSession(o.sid);
  // Only the read idle time is set; the other timing fields keep their defaults, and a value atol
  // cannot parse becomes 0.
  if (o.has("-read-idle-ms")) {
    mux::Timing t;
    t.readIdle = std::chrono::milliseconds(std::atol(o.get("-read-idle-ms").c_str()));
    session->setTiming(t);
  }
  auto tls = tlsutil::Client(o.get("-pin"));
  // Streams are keyed by id so later commands can find them. Entries are never removed, even after
  // "close", so a closed stream can still be named.
  std::map<uint32_t, std::shared_ptr<mux::Stream>> streams;
  std::vector<std::shared_ptr<mux::Tunnel>> tunnels;

  std::string line;
  while (std::getline(std::cin, line)) {
    Json c = jParse(line);
    std::string op = jStr(c, "op");
    // A missing "id" becomes 0; a null result makes the calling command exit through usage.
    auto st = [&]() -> std::shared_ptr<mux::Stream> {
      auto it = streams.find(static_cast<uint32_t>(jInt(c, "id").value_or(0)));
      return it == streams.end() ? nullptr : it->second;
    };
    if (op == "tunnel") {
      // Each tunnel command gets its own ten-second budget for the dial, TLS and hello.
      auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
      Json out = {{"ev", "tunnel"}, {"i", -1}, {"code", 0}, {"error", ""}};
      auto t = standin::startTunnel(ctx, o.get("-addr"), tls, o.key, o.sid, "Linux · Test");
      if (t.err) {
        out["error"] = t.err.message();
      } else {
        // Code 1 means the server made a fresh session, so the streams of the old one cannot go on
        // there and are reset before the tunnel joins.
        if (t.code == 1 && session->StreamCount() > 0) session->ResetStreams();
        tunnels.push_back(session->AddTunnel(ConnPtr(std::move(t.conn))));
        // The answered index is the tunnel's position in the vector; nothing is ever erased, so it
        // stays valid for "kill".
        out["i"] = tunnels.size() - 1;
        out["code"] = t.code;
      }
      say(out);
    } else if (op == "open") {
      auto [s, err] = session->Open(jStr(c, "target"));
      if (s) streams[s->id()] = s;
      say({{"ev", "open"}, {"id", s ? s->id() : 0}, {"error", err.message()}});
    } else if (op == "write") {
      auto s = st();
      auto data = hexDecode(jStr(c, "hex"));
      if (!s || !data) return usage();
      IoResult r = s->Write(data->data(), data->size());
      say({{"ev", "write"}, {"n", r.n}, {"error", r.err.message()}, {"kind", kindOf(r.err)}});
    } else if (op == "read") {
      auto s = st();
      if (!s) return usage();
      // Without "max" up to 65536 bytes are read, and without "ms" the wait is 5000 ms. Only the
      // first r.n bytes are hex-encoded, so a timeout with no data answers "".
      Bytes buf(static_cast<size_t>(jInt(c, "max").value_or(65536)));
      s->SetReadDeadline(after(std::chrono::milliseconds(jInt(c, "ms").value_or(5000))));
      IoResult r = s->Read(buf.data(), buf.size());
      say({{"ev", "read"},
           {"hex", hexEncode(buf.data(), r.n)},
           {"error", r.err.message()},
           {"kind", kindOf(r.err)}});
    } else if (op == "closewrite" || op == "close") {
      auto s = st();
      if (!s) return usage();
      if (op == "close") {
        s->Close();
      } else {
        (void)s->CloseWrite();  // queues the end; a stream's never fails
      }
      say({{"ev", "ok"}});
    } else if (op == "kill") {
      // A missing "i" is -1, which becomes the largest size_t and fails the bound check.
      size_t i = static_cast<size_t>(jInt(c, "i").value_or(-1));
      if (i >= tunnels.size()) return usage();
      tunnels[i]->Kill();
      say({{"ev", "ok"}});
    } else if (op == "state") {
      Json ts = Json::array();
      for (auto& t : tunnels) ts.push_back({{"dead", t->Dead()}, {"stalled", t->IsStalled()}});
      say({{"ev", "state"}, {"streams", session->StreamCount()}, {"tunnels", ts}});
    } else {
      return usage();
    }
  }
  // At the end of standard input the session is closed, then tunnel tasks get up to five seconds
  // to finish before the exit.
  session->Close();
  mux::waitTunnelTasks(after(std::chrono::seconds(5)));
  return 0;
}
