/*
 * Holds process-wide globals and a one-slot wake-up channel. kick() sets a flag that wait()
 * consumes, and shutdown() raises quitCh and interrupts that wait.
 */
#include "core/state/process.h"

#include "core/base/files.h"

namespace vd {

std::string dataDir;
std::array<uint8_t, 16> sessionID{};
KickChannel kickCh;
const std::shared_ptr<Event> quitCh = Event::make();

std::string dataFile(std::string_view name) {
  if (dataDir.empty()) return std::string();
  return joinPath(dataDir, name);
}

void KickChannel::send() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    full_ = true;
  }
  cv_.notify_all();
}

bool KickChannel::wait(Deadline d) {
  std::unique_lock<std::mutex> lock(mu_);
  auto ready = [&] { return full_ || interrupted_; };
  if (hasDeadline(d))
    cv_.wait_until(lock, d, ready);
  else
    cv_.wait(lock, ready);
  // A pending signal is taken even after an interrupt. interrupted_ is never cleared, so every
  // later wait returns at once.
  if (full_) {
    full_ = false;
    return true;
  }
  return false;
}

void KickChannel::interrupt() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    interrupted_ = true;
  }
  cv_.notify_all();
}

void kick() { kickCh.send(); }

void shutdown() {
  quitCh->set();
  kickCh.interrupt();
}

bool quitting() { return quitCh->isSet(); }

}  // namespace vd
