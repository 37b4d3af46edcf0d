#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/speed/directtest.h"

namespace vd {

int64_t handOver(std::unique_ptr<SocketConn> conn) {
  if (!conn) return -1;
  // A second handle on the same socket; the connection object then closes
  // only its own one and leaves the socket with its options as dialed.
  int fd = ::fcntl(conn->fd(), F_DUPFD_CLOEXEC, 0);
  return fd;
}

void closeHandle(int64_t handle) {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

std::optional<uint64_t> ackedBytes(int64_t handle) {
  if (handle < 0) return std::nullopt;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(static_cast<int>(handle), IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
    return std::nullopt;
  // Older systems fill only the start of the record.
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return std::nullopt;
  return info.tcpi_bytes_acked;
}

}  // namespace vd
