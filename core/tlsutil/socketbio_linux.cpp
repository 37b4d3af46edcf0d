#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "core/tlsutil/socketbio.h"

namespace vd::tlsutil {

namespace {

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

SockResult sockRecv(int fd, uint8_t* p, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r > 0) return {SockStatus::kOk, static_cast<size_t>(r)};
    if (r == 0) return {SockStatus::kEof};
    if (errno == EINTR) continue;
    if (wouldBlock(errno)) return {SockStatus::kAgain};
    return {SockStatus::kError, 0, errno};
  }
}

SockResult sockSend(int fd, const uint8_t* p, size_t n) {
  for (;;) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r >= 0) return {SockStatus::kOk, static_cast<size_t>(r)};
    if (errno == EINTR) continue;
    if (wouldBlock(errno)) return {SockStatus::kAgain};
    return {SockStatus::kError, 0, errno};
  }
}

SockReady waitReadOrWrite(int fd, Deadline d, int cancelFd) {
  pollfd fds[2] = {{fd, POLLIN | POLLOUT, 0}, {cancelFd, POLLIN, 0}};
  int r = ::poll(fds, cancelFd >= 0 ? 2 : 1, pollTimeoutMs(d));
  // A signal or an early wake-up: the caller tries the socket and comes back.
  if (r < 0) return {errno == EINTR ? WaitResult::kReady : WaitResult::kError};
  if (cancelFd >= 0 && (fds[1].revents & POLLIN)) return {WaitResult::kCanceled};
  if (r == 0 && hasDeadline(d) && Clock::now() >= d) return {WaitResult::kTimeout};
  const short ev = fds[0].revents;
  const bool broken = (ev & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  return {WaitResult::kReady, broken || (ev & POLLIN) != 0, broken || (ev & POLLOUT) != 0};
}

}  // namespace vd::tlsutil
