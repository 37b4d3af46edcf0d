#include "core/base/bufio.h"
#include "core/mux/frame.h"
#include "tests/standins/server/server.h"

namespace vd::standin {

// For now a tunnel only answers PINGs; every other frame is read and dropped.
void serveTunnel(Conn& conn, const mux::HelloIn& hello, ServerState& state) {
  BufReader in(conn, 64 * 1024);
  BufWriter out(conn, 64 * 1024);
  for (;;) {
    mux::Frame f;
    if (readFrame(in, f)) return;
    if (f.Type != mux::kPing) continue;
    mux::Frame pong;
    pong.Type = mux::kPong;
    pong.Num = f.Num;
    if (writeFrame(out, pong) || out.Flush()) return;
  }
}

}  // namespace vd::standin
