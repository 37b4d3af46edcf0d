#pragma once

#include <memory>
#include <optional>

#include "core/speed/measure.h"
#include "core/state/events.h"
#include "core/state/lasttest.h"

namespace vd::mux {
class Session;
}

namespace vd {

class Engine;

// The bonded speed test: streams of the live multiplexer session to the
// server's special targets, which send ("velquin:down") and take
// ("velquin:up") data.

inline constexpr int kBondedDownStreams = 6;
inline constexpr int kBondedUpStreams = 4;

// None when no session is live.
std::optional<TestResult> bondedTest(Engine& engine);
// The test over a given session.
TestResult bondedTestOn(Events& events, const std::shared_ptr<mux::Session>& s);

// The tunnels' smallest smoothed round trip in milliseconds; while none has
// one, the time from opening a "velquin:down" stream to its first answer
// (data, end or reset; at most 3 s).
double bondedPing(const std::shared_ptr<mux::Session>& s);
// The phase loads. Both close their streams when the phase ends, so a server
// that stops sending or taking data cannot hold the phase. Uploads count what
// the server has announced as consumed, not what was handed to the session.
Load bondedDownLoad(std::shared_ptr<mux::Session> s, int streams = kBondedDownStreams);
Load bondedUpLoad(std::shared_ptr<mux::Session> s, int streams = kBondedUpStreams);

}  // namespace vd
