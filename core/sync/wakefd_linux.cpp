#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "core/sync/wakefd.h"

namespace vd {

WakeFd::WakeFd() { fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeFd::signal() {
  if (fd_ < 0) return;
  uint64_t one = 1;
  // The counter never reaches its limit with one write per signal; a full
  // counter would still leave the fd readable, which is all that matters.
  ssize_t r = ::write(fd_, &one, sizeof one);
  (void)r;
}

void WakeFd::clear() {
  if (fd_ < 0) return;
  uint64_t n;
  // Non-blocking: nothing to take is as good as taken.
  ssize_t r = ::read(fd_, &n, sizeof n);
  (void)r;
}

}  // namespace vd
