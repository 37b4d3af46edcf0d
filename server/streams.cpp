#include <thread>

#include "core/base/context.h"
#include "core/base/socket.h"
#include "core/base/thread.h"
#include "core/proxy/pipe.h"
#include "server/server.h"

namespace vd::server {

namespace {

using namespace std::chrono_literals;

constexpr size_t kPiece = 64 * 1024;
constexpr auto kDialLimit = 10s;

void relay(const std::shared_ptr<mux::Stream>& st, const std::string& target, EventLoop& loop) {
  auto [tcp, err] = dialTcp(Context::withTimeout(Context::background(), kDialLimit), target);
  if (err) {
    st->Close();
    return;
  }
  // Both ways on the loop of the tunnel that opened the stream: what that
  // tunnel delivers is sent on in the same turn, with no thread to wake.
  // The pipe half-closes each side when the other ends cleanly and resets
  // the stream unless both ended so.
  pipeBoth(loop, st, ConnPtr(std::move(tcp)));
}

// Sends until the client closes the stream.
void down(const std::shared_ptr<mux::Stream>& st) {
  Bytes buf(kPiece, 0x5a);
  while (!st->Write(buf.data(), buf.size()).err) {
  }
  st->Close();
}

// Takes everything the client writes; reading announces the windows.
void up(const std::shared_ptr<mux::Stream>& st) {
  Bytes buf(kPiece);
  for (;;) {
    IoResult r = st->Read(buf.data(), buf.size());
    if (r.err) {
      if (r.err.is_eof()) (void)st->CloseWrite();  // queues the end; never fails
      break;
    }
  }
  st->Close();
}

}  // namespace

void serveStream(std::shared_ptr<mux::Stream> st, const std::string& target, const Quirks& quirks) {
  const bool refuseSpecial = quirks.refuseSpecial;
  EventLoop* loop = &mux::thisLoop();
  bool ok = spawn([st, target, loop, refuseSpecial] {
    if (refuseSpecial && target.rfind("velquin:", 0) == 0) {
      st->Close();
    } else if (target == "velquin:down") {
      down(st);
    } else if (target == "velquin:up") {
      up(st);
    } else {
      std::string host, port;
      if (splitHostPort(target, host, port) && !host.empty() && !port.empty()) {
        relay(st, target, *loop);
      } else {
        st->Close();
      }
    }
  });
  if (!ok) st->Close();
}

}  // namespace vd::server
