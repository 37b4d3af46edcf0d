#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/event.h"
#include "core/base/time.h"

namespace vd {

// Process-wide state of the core, set up once at start.

// The data directory. Empty while unknown or when it failed the safety check:
// then no file of the core is read or written.
extern std::string dataDir;
// Path of a file in the data directory, or empty when there is none.
std::string dataFile(std::string_view name);

// 16 random bytes drawn once per run: the session id of every multiplexer
// session of this process.
extern std::array<uint8_t, 16> sessionID;

// A channel with room for one signal. Senders never block; any number of
// sends before the receiver wakes count as one.
class KickChannel {
 public:
  void send();
  // Waits until a signal is there (and takes it), the deadline passes or the
  // process quits. True when a signal was taken.
  bool wait(Deadline d);
  // Wakes the receiver for shutdown.
  void interrupt();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;         // guarded by mu_
  bool interrupted_ = false;  // guarded by mu_
};

extern KickChannel kickCh;
// Wakes the link manager for an immediate pass.
void kick();

// Raised exactly once, by shutdown.
extern const std::shared_ptr<Event> quitCh;
// Starts the end of the core; only the first call has an effect.
void shutdown();
bool quitting();

}  // namespace vd
