#pragma once

// A loopback port that refuses every connection for as long as the object
// lives. A port whose listener was closed is not enough for a test that dials
// it again and again: the system may hand the same port to another test's
// listener, or to one of the dials as its own source port, which then
// connects to itself. A port held bound without listening is taken by no
// other bind and picked by no dial, and answers every connection with a
// reset.

#include <cstdint>

namespace vd::testing {

class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  // 0 when no port could be bound.
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace vd::testing
