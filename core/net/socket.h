#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/net/conn.h"
#include "core/net/ipaddr.h"
#include "core/sync/context.h"
#include "core/sync/mutex.h"
#include "core/sync/wakefd.h"

namespace vd {

enum class WaitResult { kReady, kTimeout, kCanceled, kError };

// A connection's deadline for one direction. Setting it wakes the call that
// waits under it, so a deadline set or moved while a call is blocked takes
// effect at once, as for a call that starts later. One call at a time waits
// under a slot (the connection's one reader, or its one writer); the handle
// that wakes it is made at its first wait.
class DeadlineSlot {
 public:
  DeadlineSlot();
  ~DeadlineSlot();
  DeadlineSlot(const DeadlineSlot&) = delete;
  DeadlineSlot& operator=(const DeadlineSlot&) = delete;

  void set(Deadline d);
  Deadline get() const { return Deadline(Clock::duration(dl_.load())); }

 private:
  friend struct SlotWait;
  std::atomic<Clock::rep> dl_{0};
  std::atomic<int> waiting_{0};
  Mutex mu_;
  std::unique_ptr<WakeFd> wake_ GUARDED_BY(mu_);  // made once, kept
};

// What a wait for a socket ends at: a fixed deadline, or the deadline of a
// slot (followed when it changes), and a handle that cancels (-1: none).
struct WaitUntil {
  Deadline fixed = kNoDeadline;
  DeadlineSlot* slot = nullptr;
  int cancelFd = -1;
  Deadline deadline() const { return slot ? slot->get() : fixed; }
};

// Waits until the socket handle is readable (wantRead) or writable
// (wantWrite), its deadline passes or the cancel handle becomes readable. A
// hang-up or error on the socket counts as ready both ways: the next call
// reports it.
struct SocketReady {
  WaitResult result;
  bool readable = false, writable = false;
};
SocketReady waitSocket(int fd, bool wantRead, bool wantWrite, const WaitUntil& until);

// The same for one direction (wantWrite false: readable) and a fixed deadline.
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
  void SetReadDeadline(Deadline d) override { readSlot_.set(d); }
  void SetWriteDeadline(Deadline d) override { writeSlot_.set(d); }
  std::string RemoteAddr() const override;
  std::string LocalAddr() const override;
  int PollFd() const override { return fd_; }
  IoResult TryRead(uint8_t* p, size_t n) override;
  IoResult TryWrite(const uint8_t* p, size_t n) override;

  int fd() const { return fd_; }
  bool closed() const { return closed_.load(); }
  Deadline readDeadline() const { return readSlot_.get(); }
  Deadline writeDeadline() const { return writeSlot_.get(); }
  // For a layer on top that waits for the socket itself (TLS): its reads and
  // writes wait under these, so they follow the deadlines as ours do.
  DeadlineSlot& readSlot() { return readSlot_; }
  DeadlineSlot& writeSlot() { return writeSlot_; }
  Error setNoDelay(bool on);
  // Bytes written but not yet sent that the system may hold for this socket;
  // beyond them a write waits (or would block). Acknowledged-but-unread
  // space is not affected: the connection keeps its full sending window.
  Error setUnsentLimit(int bytes);
  void SetUnsentLimit(int bytes) override { (void)setUnsentLimit(bytes); }
  // Received bytes below which the socket does not count as readable (a
  // wait goes on; a read without waiting still takes what is there). A
  // layer that knows how much it needs before it can do anything (the rest
  // of a TLS record) is then woken once instead of for every piece.
  Error setRecvLowWater(int bytes);

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
  DeadlineSlot readSlot_;
  DeadlineSlot writeSlot_;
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
  // The addresses the dial may connect to, checked on each one a name gives
  // (or the literal) right before its connect; the others fail as "connect:
  // address refused". Empty: all.
  std::function<bool(const IpAddr&)> allowed;
};

// Resolves and connects to "host:port". The host may be a name, an IPv4
// address or an IPv6 address in brackets. Errors read like
// "dial tcp 10.0.0.1:443: connect: connection refused".
Result<std::unique_ptr<SocketConn>> dialTcp(const Context::Ptr& ctx, const std::string& address,
                                            const DialOptions& opts = DialOptions());

// The steps of a dial, for one that waits for its connects elsewhere (on an
// event loop: ConnectJob).
struct DialTarget {
  std::string host;
  uint16_t port = 0;
  int family = 0;  // of the addresses to try: 0 both, 4, 6
};
// Checks the options' network and splits "host:port".
Error parseDialTarget(const std::string& address, const DialOptions& opts, DialTarget& out);
// A socket made and set up as opts say, its connect to ip:port begun without
// waiting. pending: the connect goes on; the handle becomes writable once it
// is done, and connectResult tells how it went.
Result<std::unique_ptr<SocketConn>> beginConnect(const IpAddr& ip, uint16_t port,
                                                 const DialOptions& opts, bool& pending);
Error connectResult(const SocketConn& c);
// A dial's error as dialTcp reports it: "dial tcp host:port: " and e's text.
Error dialError(const DialOptions& opts, const std::string& address, const Error& e);

class Listener {
 public:
  ~Listener();
  // Listens on ip:port (port 0: any free port), with SO_REUSEADDR.
  static Result<std::unique_ptr<Listener>> listenTcp(const std::string& ip, uint16_t port);
  // Blocks until a connection arrives or the listener is closed.
  Result<std::unique_ptr<SocketConn>> Accept();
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
