#pragma once

#include <cstddef>

#include "core/base/time.h"
#include "core/loop/event_loop.h"

namespace vd::mux {

// The most loops the multiplexer spreads tunnels over.
inline constexpr size_t kMaxMuxLoops = 4;

// The multiplexer's loops, shared by every session of the process: as many
// as the machine has cores, at most kMaxMuxLoops, each on a thread of its own
// started when it gets its first tunnel and kept for the life of the process.
// Tunnels on loops of their own do their TLS work on cores of their own.
size_t muxLoopCount();
EventLoop& muxLoop(size_t i);
// The multiplexer's loop the caller runs on (a new stream's handler runs on
// its tunnel's); from any other thread, the first one.
EventLoop& thisLoop();

// Tunnels still on a loop (each holds itself and its session). Shutdown
// waits for them, bounded: true when none is left by d.
size_t tunnelTasks();
bool waitTunnelTasks(Deadline d);

// For Tunnel and Session only:
// The tunnels of every session on each of the multiplexer's loops, counted
// while the loop holds them: a new tunnel goes where there are fewest.
int loopTunnels(size_t i);
void countLoopTunnel(size_t i, int delta);

// A tunnel's hold on its loop, counted in tunnelTasks() until it is let go.
void tunnelTaskStarted();
void tunnelTaskEnded();

}  // namespace vd::mux
