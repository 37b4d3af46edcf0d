#pragma once

namespace vd {

// A pollable handle that becomes readable once signal() was called and stays
// readable. Lets socket waits end when a cancellation fires.
class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  // -1 when the handle could not be made; waits then rely on their deadline.
  int fd() const { return fd_; }
  void signal();
  // Makes the handle unreadable again, for reuse as a wake-up.
  void clear();

 private:
  int fd_ = -1;
};

}  // namespace vd
