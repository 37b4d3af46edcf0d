/*
 * Thin non-blocking wrappers over recv and send that retry on EINTR and turn each outcome into a
 * SockStatus, with errno kept only for kError.
 */
#include <errno.h>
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
    // A zero return from recv means the peer shut its sending side.
    if (r == 0) return {SockStatus::kEof};
    if (errno == EINTR) continue;
    if (wouldBlock(errno)) return {SockStatus::kAgain};
    return {SockStatus::kError, 0, errno};
  }
}

SockResult sockSend(int fd, const uint8_t* p, size_t n) {
  for (;;) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r >= 0) return {SockStatus::kOk, static_cast<size_t>(r)};
    if (errno == EINTR) continue;
    if (wouldBlock(errno)) return {SockStatus::kAgain};
    return {SockStatus::kError, 0, errno};
  }
}

}  // namespace vd::tlsutil
