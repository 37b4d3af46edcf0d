#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/conn.h"
#include "core/base/context.h"
#include "core/base/ipaddr.h"

namespace vd {

enum class WaitResult { kReady, kTimeout, kCanceled, kError };

// Waits until the socket handle is readable (wantWrite false) or writable, the
// deadline passes or cancelFd (-1: none) becomes readable. A hang-up or error
// on the socket counts as ready: the next call reports it.
WaitResult waitFd(int fd, bool wantWrite, Deadline d, int cancelFd = -1);

// A TCP (or local stream) socket as a connection. Owns the handle; the handle
// is released only in the destructor, so Close from another task can never
// make a blocked call use a reused handle.
class SocketConn : public Conn {
 public:
  explicit SocketConn(int fd);
  ~SocketConn() override;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  IoResult Read(uint8_t* p, size_t n) override;
  IoResult Write(const uint8_t* p, size_t n) override;
  using Conn::Write;
  void Close() override;
  Error CloseWrite() override;
  bool CanHalfClose() const override { return true; }
  void SetReadDeadline(Deadline d) override { readDl_.store(d.time_since_epoch().count()); }
  void SetWriteDeadline(Deadline d) override { writeDl_.store(d.time_since_epoch().count()); }
  std::string RemoteAddr() const override;
  std::string LocalAddr() const override;

  int fd() const { return fd_; }
  bool closed() const { return closed_.load(); }
  Deadline readDeadline() const { return Deadline(Clock::duration(readDl_.load())); }
  Deadline writeDeadline() const { return Deadline(Clock::duration(writeDl_.load())); }
  Error setNoDelay(bool on);
  // Bytes written but not yet sent that the system may hold for this socket;
  // beyond them a write waits (or would block). Acknowledged-but-unread
  // space is not affected: the connection keeps its full sending window.
  Error setUnsentLimit(int bytes);
  void SetUnsentLimit(int bytes) override { (void)setUnsentLimit(bytes); }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<Clock::rep> readDl_{0};
  std::atomic<Clock::rep> writeDl_{0};
};

struct DialOptions {
  // "tcp" (both families), "tcp4" or "tcp6".
  std::string network = "tcp";
  // Connect time-out; zero means only the context bounds the dial.
  Clock::duration timeout = std::chrono::seconds(10);
  // TCP keep-alive period in seconds; 0 switches keep-alive off.
  int keepAliveSec = 30;
  bool noDelay = true;
  // Local address to bind before connecting (port chosen by the system).
  std::optional<IpAddr> localAddr;
  // Interface index the socket is pinned to; 0 for none.
  int bindIfIndex = 0;
};

// Resolves and connects to "host:port". The host may be a name, an IPv4
// address or an IPv6 address in brackets. Errors read like
// "dial tcp 10.0.0.1:443: connect: connection refused".
std::pair<std::unique_ptr<SocketConn>, Error> dialTcp(const Context::Ptr& ctx,
                                                      const std::string& address,
                                                      const DialOptions& opts = DialOptions());

// Resolves a host name (or literal) to addresses of the family (0: both, 4, 6).
// A name holding NUL or control bytes never resolves. Bounded by ctx.
Error resolveHost(const Context::Ptr& ctx, const std::string& host, int family,
                  std::vector<IpAddr>& out);

class Listener {
 public:
  ~Listener();
  // Listens on ip:port (port 0: any free port), with SO_REUSEADDR.
  static std::pair<std::unique_ptr<Listener>, Error> listenTcp(const std::string& ip, uint16_t port);
  // Blocks until a connection arrives or the listener is closed.
  std::pair<std::unique_ptr<SocketConn>, Error> Accept();
  uint16_t port() const { return port_; }
  // Makes a blocked Accept return an error. The handle stays until destruction.
  void Close();

 private:
  Listener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  const int fd_;
  const uint16_t port_;
  std::atomic<bool> closed_{false};
};

// Two connected local stream sockets, for tests and in-process pipes.
std::pair<std::unique_ptr<SocketConn>, std::unique_ptr<SocketConn>> socketPair();

}  // namespace vd
