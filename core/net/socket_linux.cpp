/*
 * Implements the socket declarations on Linux. Connection handles are made non-blocking, so a
 * blocking Read or Write first tries the system call, then polls in waitSocket until the handle is
 * ready, the slot's deadline passes or a cancel handle fires. A DeadlineSlot shares its deadline
 * with that poll through an atomic and a wake handle: set signals the handle, so a moved deadline
 * is read again on the next pass. dialTcp parses the target, resolves it under the context, then
 * runs beginConnect and a wait for each address in turn. Close only shuts a socket down; the
 * handle is closed by the destructor alone.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/net/resolve.h"
#include "core/net/socket.h"
#include "core/sync/mutex.h"

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace vd {

namespace {

// Formats an IPv4 or IPv6 socket address as host and port through joinHostPort. Any other family,
// such as the local sockets of socketPair, gives an empty string.
std::string sockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN];
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
    return joinHostPort(buf, std::to_string(ntohs(sa->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
    return joinHostPort(buf, std::to_string(ntohs(sa->sin6_port)));
  }
  return std::string();
}

// Fills ss with the address and a port in network byte order, and returns the length that connect
// or bind must be given. Any family other than 4 is written as IPv6.
socklen_t toSockaddr(const IpAddr& ip, uint16_t port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (ip.family == 4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, ip.b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(port);
  std::memcpy(&sa->sin6_addr, ip.b.data(), 16);
  return sizeof(sockaddr_in6);
}

}  // namespace

DeadlineSlot::DeadlineSlot() = default;
DeadlineSlot::~DeadlineSlot() = default;

void DeadlineSlot::set(Deadline d) {
  dl_.store(d.time_since_epoch().count());
  // Either the waiter counted itself before this load and gets woken, or it
  // reads the new deadline itself after it counted itself.
  if (waiting_.load() > 0) {
    // The lock keeps this from racing with SlotWait making the handle. A slot never waited under
    // has no handle and nothing to wake.
    MutexLock lk(mu_);
    if (wake_) wake_->signal();
  }
}

// The one call waiting under a slot, for as long as it waits.
struct SlotWait {
  // Makes the wake handle at the first wait and counts the call as waiting only after that. So
  // set, once it sees the count, always finds a handle to signal.
  explicit SlotWait(DeadlineSlot* s) : slot(s) {
    if (!slot) return;
    {
      MutexLock lk(slot->mu_);
      if (!slot->wake_) slot->wake_ = std::make_unique<WakeFd>();
      fd = slot->wake_->fd();
    }
    slot->waiting_.fetch_add(1);
  }
  // Uncounting lets set skip the lock again once nobody waits.
  ~SlotWait() {
    if (slot) slot->waiting_.fetch_sub(1);
  }
  // Drains the signal so that the next poll blocks again instead of returning at once. It is only
  // reached when a slot exists, since sw.fd is otherwise -1.
  void clear() {
    MutexLock lk(slot->mu_);
    slot->wake_->clear();
  }
  DeadlineSlot* const slot;
  int fd = -1;
};

SocketReady waitSocket(int fd, bool wantRead, bool wantWrite, const WaitUntil& until) {
  SlotWait sw(until.slot);
  for (;;) {
    // Read again on every pass: a wake-up means it changed.
    const Deadline d = until.deadline();
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {fd, static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0};
    // Index 0 is always the socket, so 0 serves as "not polled" for the cancel and wake entries.
    const nfds_t cancelAt = until.cancelFd >= 0 ? n : 0;
    if (until.cancelFd >= 0) fds[n++] = {until.cancelFd, POLLIN, 0};
    const nfds_t wakeAt = sw.fd >= 0 ? n : 0;
    if (sw.fd >= 0) fds[n++] = {sw.fd, POLLIN, 0};
    // EINTR restarts the pass, which rereads the deadline.
    int r = ::poll(fds, n, pollTimeoutMs(d));
    if (r < 0) {
      if (errno == EINTR) continue;
      return {WaitResult::kError};
    }
    // Cancellation wins over any readiness seen in the same poll.
    if (cancelAt && (fds[cancelAt].revents & POLLIN)) return {WaitResult::kCanceled};
    // A wake-up only means the deadline moved. With the socket not ready, the loop goes round and
    // polls with the new deadline.
    if (wakeAt && (fds[wakeAt].revents & POLLIN)) sw.clear();
    const short ev = fds[0].revents;
    if (ev) {
      // Reporting both directions ready lets the caller's next recv or send return the actual
      // failure.
      const bool broken = (ev & (POLLHUP | POLLERR | POLLNVAL)) != 0;
      return {WaitResult::kReady, broken || (ev & POLLIN) != 0, broken || (ev & POLLOUT) != 0};
    }
    // A poll that ends before the deadline, for example after a wake-up that moved it later, just
    // polls again.
    if (r == 0 && hasDeadline(d) && Clock::now() >= d) return {WaitResult::kTimeout};
  }
}

// Exactly one direction is waited for: the read flag is the opposite of wantWrite.
WaitResult waitFd(int fd, bool wantWrite, Deadline d, int cancelFd) {
  WaitUntil until;
  until.fixed = d;
  until.cancelFd = cancelFd;
  return waitSocket(fd, !wantWrite, wantWrite, until).result;
}

// Reads and writes rely on this to return EAGAIN instead of blocking outside poll's deadline
// handling. If F_GETFL fails, the flags are left as they are.
SocketConn::SocketConn(int fd) : fd_(fd) {
  int flags = fcntl(fd_, F_GETFL, 0);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

SocketConn::~SocketConn() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult SocketConn::Read(uint8_t* p, size_t n) {
  if (n == 0) return {};
  for (;;) {
    IoResult r = TryRead(p, n);
    if (r.n > 0 || r.err) return r;
    WaitUntil until;
    until.slot = &readSlot_;
    // The deadline is checked only after a try, so data already there is still returned past the
    // deadline, but nothing is waited for.
    if (hasDeadline(readSlot_.get()) && Clock::now() >= readSlot_.get()) return {0, errTimeout()};
    WaitResult w = waitSocket(fd_, true, false, until).result;
    if (w == WaitResult::kTimeout) return {0, errTimeout()};
    // errno is read straight after the poll failed, before any other call can change it.
    if (w == WaitResult::kError) return {0, errFromErrno(errno, "poll")};
  }
}

// Sends until all n bytes are gone and returns the count sent with any error. For example, 1000
// bytes with 600 accepted and then a timeout give {600, timeout}.
IoResult SocketConn::Write(const uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (closed_.load()) return {done, errClosedPipe()};
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE for the
    // process.
    ssize_t r = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitUntil until;
      until.slot = &writeSlot_;
      if (hasDeadline(writeSlot_.get()) && Clock::now() >= writeSlot_.get())
        return {done, errTimeout()};
      WaitResult w = waitSocket(fd_, false, true, until).result;
      if (w == WaitResult::kTimeout) return {done, errTimeout()};
      if (w == WaitResult::kError) return {done, errFromErrno(errno, "poll")};
      continue;
    }
    // errno is saved before closed_ is read. A send that failed because Close shut the socket down
    // reports a closed pipe, not the system's error.
    int e = errno;
    if (closed_.load()) return {done, errClosedPipe()};
    return {done, errFromErrno(e, "write")};
  }
  return {done, Error()};
}

// Returns {} (no bytes, no error) when nothing is waiting. r == 0 is end of stream, or a closed
// pipe when this side's Close caused it.
IoResult SocketConn::TryRead(uint8_t* p, size_t n) {
  if (n == 0) return {};
  for (;;) {
    if (closed_.load()) return {0, errClosedPipe()};
    ssize_t r = ::recv(fd_, p, n, 0);
    if (r > 0) return {static_cast<size_t>(r), Error()};
    if (r == 0) return {0, closed_.load() ? errClosedPipe() : errEof()};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    int e = errno;
    return {0, closed_.load() ? errClosedPipe() : errFromErrno(e, "read")};
  }
}

IoResult SocketConn::TryWrite(const uint8_t* p, size_t n) {
  if (n == 0) return {};
  for (;;) {
    if (closed_.load()) return {0, errClosedPipe()};
    ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
    // Unlike Write, a partial send is returned as it is; the caller sends the rest.
    if (r >= 0) return {static_cast<size_t>(r), Error()};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    int e = errno;
    return {0, closed_.load() ? errClosedPipe() : errFromErrno(e, "write")};
  }
}

// exchange lets only the first Close act. shutdown wakes blocked calls but keeps the handle number
// taken until the destructor.
void SocketConn::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

// Half-closes: the peer reads end of stream while this side can still read.
Error SocketConn::CloseWrite() {
  if (closed_.load()) return errClosedPipe();
  if (::shutdown(fd_, SHUT_WR) != 0) return errFromErrno(errno, "shutdown");
  return Error();
}

std::string SocketConn::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::string();
  return sockaddrText(ss);
}

std::string SocketConn::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::string();
  return sockaddrText(ss);
}

Error SocketConn::setNoDelay(bool on) {
  int v = on ? 1 : 0;
  if (setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0)
    return errFromErrno(errno, "setsockopt");
  return Error();
}

Error SocketConn::setUnsentLimit(int bytes) {
  if (setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) != 0)
    return errFromErrno(errno, "setsockopt");
  return Error();
}

Error SocketConn::setRecvLowWater(int bytes) {
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) != 0)
    return errFromErrno(errno, "setsockopt");
  return Error();
}

// Maps the network to a family and splits the address. The port must be decimal with nothing after
// it and at most 65535, so "h:80x", "h:" and "h:70000" all fail as unknown port.
Error parseDialTarget(const std::string& address, const DialOptions& opts, DialTarget& out) {
  if (opts.network == "tcp4") out.family = 4;
  else if (opts.network == "tcp6") out.family = 6;
  else if (opts.network == "tcp") out.family = 0;
  else return errOther("unknown network " + opts.network);
  std::string portText;
  if (!splitHostPort(address, out.host, portText)) return errOther("missing port in address");
  char* end = nullptr;
  unsigned long port = std::strtoul(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || port > 65535) return errOther("unknown port");
  out.port = static_cast<uint16_t>(port);
  return Error();
}

// Keeps e's kind, so a timeout is still recognisable; only the text gets the prefix.
Error dialError(const DialOptions& opts, const std::string& address, const Error& e) {
  return Error(e.kind(), "dial " + opts.network + " " + address + ": " + e.message());
}

Result<std::unique_ptr<SocketConn>> beginConnect(const IpAddr& ip, uint16_t port,
                                                 const DialOptions& opts, bool& pending) {
  pending = false;
  // The allowed check runs before a socket exists, so a refused address costs no handle.
  if (opts.allowed && !opts.allowed(ip)) return {nullptr, errOther("connect: address refused")};
  int af = ip.family == 4 ? AF_INET : AF_INET6;
  int fd = ::socket(af, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, errFromErrno(errno, "socket")};
  // Once the handle is wrapped here, every early return below closes it through the destructor.
  auto conn = std::make_unique<SocketConn>(fd);
  if (opts.bindIfIndex > 0) {
    int idx = opts.bindIfIndex;
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, sizeof idx) != 0) {
      // The system refused the pin (a missing interface: ENODEV).
      if (errno != ENOPROTOOPT) return {nullptr, errFromErrno(errno, "setsockopt")};
      // Kernels before 5.0 know only the by-name form.
      char name[IF_NAMESIZE] = {0};
      // For the by-name form, a failing index lookup reports if_indextoname's errno.
      if (!if_indextoname(static_cast<unsigned>(idx), name))
        return {nullptr, errFromErrno(errno, "setsockopt")};
      if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, std::strlen(name)) != 0)
        return {nullptr, errFromErrno(errno, "setsockopt")};
    }
  }
  if (opts.localAddr) {
    // The local address must match the target's family. Port 0 in toSockaddr lets the system pick
    // one.
    if (opts.localAddr->family != ip.family)
      return {nullptr, errOther("mismatched local address type")};
    sockaddr_storage ls;
    socklen_t llen = toSockaddr(*opts.localAddr, 0, ls);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ls), llen) != 0)
      return {nullptr, errFromErrno(errno, "bind")};
  }
  // Both the idle time and the probe interval get keepAliveSec, so 30 starts probes after 30
  // seconds idle and then sends one every 30 seconds.
  if (opts.keepAliveSec > 0) {
    int one = 1, secs = opts.keepAliveSec;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  if (opts.noDelay) {
    if (Error e = conn->setNoDelay(true)) return {nullptr, e};
  }
  sockaddr_storage rs;
  socklen_t rlen = toSockaddr(ip, port, rs);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&rs), rlen) != 0) {
    // EINPROGRESS and EINTR leave the connect running: pending tells the caller to wait for
    // writability and then ask connectResult.
    if (errno != EINPROGRESS && errno != EINTR) return {nullptr, errFromErrno(errno, "connect")};
    pending = true;
  }
  return {std::move(conn), Error()};
}

Error connectResult(const SocketConn& c) {
  int soerr = 0;
  socklen_t slen = sizeof soerr;
  // SO_ERROR holds the outcome of a finished non-blocking connect. If getsockopt itself fails, its
  // own errno is reported instead.
  if (getsockopt(c.fd(), SOL_SOCKET, SO_ERROR, &soerr, &slen) != 0) soerr = errno;
  return soerr != 0 ? errFromErrno(soerr, "connect") : Error();
}

Result<std::unique_ptr<SocketConn>> dialTcp(const Context::Ptr& ctxIn, const std::string& address,
                                            const DialOptions& opts) {
  // Every failure goes through dialError, so all errors read "dial <network> <address>: ...".
  auto fail = [&](const Error& e) {
    return std::make_pair(std::unique_ptr<SocketConn>(), dialError(opts, address, e));
  };
  DialTarget target;
  if (Error e = parseDialTarget(address, opts, target)) return fail(e);

  Context::Ptr ctx = ctxIn;
  // The timeout context bounds resolving and every connect together, not each address alone.
  if (opts.timeout > Clock::duration::zero()) ctx = Context::withTimeout(ctxIn, opts.timeout);

  std::vector<IpAddr> addrs;
  if (Error e = resolveHost(ctx, target.host, target.family, addrs)) return fail(e);

  Error first;
  // Addresses are tried in the resolver's order, each waited for in full before the next. If none
  // connects, the first failure is the one reported.
  for (const IpAddr& ip : addrs) {
    // A deadline hit between attempts is reported as a plain timeout.
    if (Error e = ctx->err()) return fail(e.is_timeout() ? errTimeout() : e);
    bool pending = false;
    auto [conn, step] = beginConnect(ip, target.port, opts, pending);
    if (!step && pending) {
      WaitResult w = waitFd(conn->fd(), true, ctx->deadline(), ctx->cancelEvent()->pollFd());
      if (w == WaitResult::kCanceled) return fail(errCanceled());
      if (w == WaitResult::kTimeout) return fail(errTimeout());
      // A poll failure takes its errno. Otherwise the socket became writable, and SO_ERROR says
      // whether the connect succeeded.
      step = w == WaitResult::kError ? errFromErrno(errno, "connect") : connectResult(*conn);
    }
    if (!step) return {std::move(conn), Error()};
    if (!first) first = step;
  }
  // first stays empty only when the address list was empty.
  if (!first) first = errOther("no suitable address found");
  return fail(first);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Listener>> Listener::listenTcp(const std::string& ipText, uint16_t port) {
  auto ip = parseIp(ipText);
  if (!ip) return {nullptr, errOther("listen: bad address " + ipText)};
  int af = ip->family == 4 ? AF_INET : AF_INET6;
  // The listening handle stays blocking: Accept sleeps in accept4 until a connection comes or
  // Close's shutdown wakes it.
  int fd = ::socket(af, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, errFromErrno(errno, "listen tcp")};
  int one = 1;
  // Lets the port be bound again while old connections on it linger. A failure to set the option
  // is ignored.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss;
  socklen_t len = toSockaddr(*ip, port, ss);
  std::string where = "listen tcp " + joinHostPort(ipText, std::to_string(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    Error e = errFromErrno(errno, where + ": bind");
    ::close(fd);
    return {nullptr, e};
  }
  if (::listen(fd, 4096) != 0) {
    Error e = errFromErrno(errno, where);
    ::close(fd);
    return {nullptr, e};
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  // Reads back the bound port, so a request for port 0 records the port the system chose.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  uint16_t actual = bound.ss_family == AF_INET
                        ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                        : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return {std::unique_ptr<Listener>(new Listener(fd, actual)), Error()};
}

Result<std::unique_ptr<SocketConn>> Listener::Accept() {
  for (;;) {
    if (closed_.load()) return {nullptr, errClosedPipe()};
    // Accepted sockets come out non-blocking and close-on-exec in one call.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return {std::make_unique<SocketConn>(fd), Error()};
    if (errno == EINTR) continue;
    // An accept failure that follows Close is reported as a closed pipe, not as the system's
    // error.
    if (closed_.load()) return {nullptr, errClosedPipe()};
    return {nullptr, errFromErrno(errno, "accept")};
  }
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

std::pair<std::unique_ptr<SocketConn>, std::unique_ptr<SocketConn>> socketPair() {
  int sv[2];
  // A failing socketpair gives two null pointers and no error.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {nullptr, nullptr};
  return {std::make_unique<SocketConn>(sv[0]), std::make_unique<SocketConn>(sv[1])};
}

}  // namespace vd
