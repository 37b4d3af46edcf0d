/*
 * Holds the shared state of one core: the data directory, the configuration and last-test stores,
 * events, and the kick and quit signals. KickChannel keeps at most one pending signal under its
 * mutex, and a wait takes that signal. shutdown raises quit before interrupting the kick channel.
 * emitState reads the configuration and the last test result into one state event.
 */
#include "core/state/state.h"

#include "core/base/files.h"
#include "core/base/release.h"

namespace vd {

void KickChannel::send() {
  {
    MutexLock lock(mu_);
    full_ = true;
  }
  cv_.notifyAll();
}

bool KickChannel::wait(Deadline d) {
  MutexLock lock(mu_);
  // The loop guards against spurious wake-ups. An interruption ends the wait but does not count as
  // a signal.
  while (!full_ && !interrupted_) {
    if (!hasDeadline(d)) {
      cv_.wait(lock);
    } else if (!cv_.waitUntil(lock, d)) {
      break;
    }
  }
  // A signal that is pending is taken even when the channel is also interrupted or the wait timed
  // out.
  if (full_) {
    full_ = false;
    return true;
  }
  // interrupted_ is never cleared, so every later wait without a signal returns false at once.
  return false;
}

void KickChannel::interrupt() {
  {
    MutexLock lock(mu_);
    interrupted_ = true;
  }
  cv_.notifyAll();
}

State::State(Folder dataDir, const SessionId& sessionID)
    : dataDir_(std::move(dataDir)), sessionID_(sessionID), config_(dataDir_), lastTest_(dataDir_) {}

std::string State::dataFile(std::string_view name) const { return dataDir_.pathOf(name); }

void State::shutdown() {
  // quit is raised before the receiver is woken, so a woken receiver sees quitting() as true.
  quit_->set();
  kicks_.interrupt();
}

JValue State::serverInfo() const {
  ServerPtr s = config_.read([](const Config& c) { return c.Server; });
  if (!s) return JValue();
  JValue m = JValue::map();
  m.set("host", s->Host);
  m.set("port", s->Port);
  if (s->Hetzner) {
    m.set("hetzner", s->Hetzner->toJson());
    // An empty Build counts as up to date. Only a recorded build that differs from kServerBuild
    // makes the server outdated.
    m.set("outdated", !s->Hetzner->Build.empty() && s->Hetzner->Build != kServerBuild);
  }
  return m;
}

void State::emitState() {
  // Both fields come from a single read, so they describe the same configuration.
  auto [drasso, pmode] =
      config_.read([](const Config& c) { return std::make_pair(c.Drasso, c.PMode); });
  JValue m = JValue::map();
  m.set("drasso", drasso);
  m.set("pmode", pmode);
  m.set("server", serverInfo());
  m.set("version", kCoreVersion);
  if (TestResultPtr last = lastTest_.get()) m.set("lasttest", last->toJson());
  emit("state", std::move(m));
}

}  // namespace vd
