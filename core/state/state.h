#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/session_id.h"
#include "core/base/time.h"
#include "core/json/jsonw.h"
#include "core/state/config.h"
#include "core/state/events.h"
#include "core/state/lasttest.h"
#include "core/sync/event.h"
#include "core/sync/mutex.h"

namespace vd {

// A channel with room for one signal. Senders never block; any number of
// sends before the receiver wakes count as one.
class KickChannel {
 public:
  void send();
  // Waits until a signal is there (and takes it), the deadline passes or the
  // channel is interrupted. True when a signal was taken.
  bool wait(Deadline d);
  // Wakes the receiver for shutdown.
  void interrupt();

 private:
  Mutex mu_;
  CondVar cv_;
  bool full_ GUARDED_BY(mu_) = false;
  bool interrupted_ GUARDED_BY(mu_) = false;
};

// What the parts of one core share: the data directory, the session id, the
// configuration, the last test result, the event output, and the kick and
// quit signals. main makes the one of the run and hands it by reference to
// every part that needs it (a test makes its own); it outlives every task
// that uses it.
class State {
 public:
  // Without a data directory (unknown, or it failed the safety check) no
  // file of the core is read or written.
  State(Folder dataDir, const SessionId& sessionID);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Every file of the core is opened through it.
  const Folder& dataDir() const { return dataDir_; }
  // Path of a file in the data directory, for texts; empty when there is none.
  std::string dataFile(std::string_view name) const;
  // Drawn once per run: the session id of every multiplexer session of this
  // core.
  const SessionId& sessionID() const { return sessionID_; }

  ConfigStore& config() { return config_; }
  const ConfigStore& config() const { return config_; }
  LastTestStore& lastTest() { return lastTest_; }
  const LastTestStore& lastTest() const { return lastTest_; }
  Events& events() { return events_; }
  void emit(const std::string& name, JValue members = JValue::map()) {
    events_.emit(name, std::move(members));
  }

  // The state event.
  void emitState();
  // Its "server" member; null without a server.
  JValue serverInfo() const;

  // Wakes the link manager for an immediate pass.
  void kick() { kicks_.send(); }
  KickChannel& kicks() { return kicks_; }
  // Starts the end of the core; only the first call has an effect.
  void shutdown();
  bool quitting() const { return quit_->isSet(); }
  // Raised exactly once, by shutdown.
  const std::shared_ptr<Event>& quit() const { return quit_; }

 private:
  const Folder dataDir_;
  const SessionId sessionID_;
  ConfigStore config_;
  LastTestStore lastTest_;
  Events events_;
  KickChannel kicks_;
  const std::shared_ptr<Event> quit_ = Event::make();
};

}  // namespace vd
