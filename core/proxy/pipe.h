#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/loop/event_loop.h"
#include "core/net/conn.h"
#include "core/proxy/http_head.h"

namespace vd {

// What a pipe carries from the client to upstream.
struct PipePlan {
  // Sent to the client before anything from upstream (a proxy's answer).
  std::string toClient;
  // Sent upstream before anything from the client (a rewritten request head).
  std::string toUpstream;
  // Bytes the client sent already, read before the client's own (what came
  // behind a request head).
  std::string early;
  // A forwarded request: the client's side carries only the request's body,
  // as the client framed it, and then ends without a half-close; upstream's
  // end (or a body cut short or broken) ends both. Without it, a tunnel:
  // bytes flow both ways until both directions have ended.
  bool request = false;
  BodyKind body = BodyKind::kNone;
  uint64_t length = 0;  // for BodyKind::kLength
};

// Moves bytes between a client and its upstream on one event loop, both ways,
// without a thread of its own. In a tunnel a direction that ends cleanly
// half-closes its destination when that can half-close; a failure closes
// both; once both directions have ended, both are closed.
//
// Connections offer readiness by a callback (SetReadyCallback: streams of the
// multiplexer) or by a handle (PollFd); nothing would wake the pipe for one
// that offers neither, so both sides are closed at once. Returns at once; the
// pipe runs on `loop` and keeps itself alive until it ends.
void startPipe(EventLoop& loop, ConnPtr client, ConnPtr upstream, PipePlan plan);

// On a loop's thread: ends every pipe running there, both sides closed. For
// the loop's owner, before the loop goes.
void endPipesHere();

// A tunnel between client and upstream.
inline void pipeBoth(EventLoop& loop, ConnPtr client, ConnPtr upstream) {
  startPipe(loop, std::move(client), std::move(upstream), PipePlan());
}

}  // namespace vd
