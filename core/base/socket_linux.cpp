/*
 * Implements the socket layer on Linux. Every socket is kept non-blocking, and a blocking Read,
 * Write, connect or wait loops on a single system call and then sleeps in poll. That poll watches
 * the socket, an optional cancel handle and a wake handle that a DeadlineSlot signals when its
 * deadline changes mid-wait. dialTcp checks the network and port, puts an optional time-out over
 * the context, and resolves the name on a spawned thread that the caller waits for under that
 * context. It then tries the addresses in order and returns the first connection or the first
 * error. Close only shuts a socket down; the handle number stays taken until the destructor closes
 * it.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "core/base/socket.h"
#include "core/base/thread.h"

#ifndef SO_BINDTOIFINDEX
// Defined only when the system headers lack the option, so the setsockopt below compiles; a kernel
// that does not know it answers ENOPROTOOPT, and dialTcp then falls back to the by-name option.
#define SO_BINDTOIFINDEX 62
#endif

namespace vd {

namespace {

// Families other than IPv4 and IPv6, such as the local sockets of socketPair, give an empty
// string.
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

// Any family other than 4 is written as IPv6 with 16 address bytes. The zeroing leaves the flow
// label and scope id at 0. The returned length is the one bind and connect need for that family.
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

// Rejects NUL and other control bytes, so getaddrinfo never sees a name cut short at an embedded
// NUL (e.g. "a\0b"), and anything empty or longer than 255 bytes.
bool validHostText(const std::string& host) {
  if (host.empty() || host.size() > 253 + 2) return false;
  for (unsigned char c : host)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// The state of one name lookup, shared between the waiting caller and the
// worker that runs the blocking system call.
struct Lookup {
  std::mutex mu;
  std::shared_ptr<Event> finished = Event::make();
  int rc = 0;                   // guarded by mu
  std::vector<IpAddr> addrs;    // guarded by mu
};

}  // namespace

DeadlineSlot::DeadlineSlot() = default;
DeadlineSlot::~DeadlineSlot() = default;

void DeadlineSlot::set(Deadline d) {
  dl_.store(d.time_since_epoch().count());
  // Either the waiter counted itself before this load and gets woken, or it
  // reads the new deadline itself after it counted itself.
  if (waiting_.load() > 0) {
    // wake_ is created lazily by SlotWait under this same lock, so it is read here under mu_ too.
    std::lock_guard<std::mutex> lk(mu_);
    if (wake_) wake_->signal();
  }
}

// The one call waiting under a slot, for as long as it waits.
struct SlotWait {
  // With no slot, fd stays -1 and waitSocket polls no wake handle. The wake handle is made on the
  // first wait under a slot and reused afterwards.
  explicit SlotWait(DeadlineSlot* s) : slot(s) {
    if (!slot) return;
    {
      std::lock_guard<std::mutex> lk(slot->mu_);
      if (!slot->wake_) slot->wake_ = std::make_unique<WakeFd>();
      fd = slot->wake_->fd();
    }
    slot->waiting_.fetch_add(1);
  }
  ~SlotWait() {
    if (slot) slot->waiting_.fetch_sub(1);
  }
  // Drains the wake handle so the next poll does not return at once. It is called only after that
  // handle fired, so slot and wake_ are set.
  void clear() {
    std::lock_guard<std::mutex> lk(slot->mu_);
    slot->wake_->clear();
  }
  DeadlineSlot* const slot;
  int fd = -1;
};

// The socket is always at index 0, so a cancelAt or wakeAt of 0 means that handle is absent.
// Example: cancelFd 7 and no slot give fds {socket, 7}, cancelAt 1 and wakeAt 0. A hang-up or
// error marks the socket both readable and writable, so the next read or write reports it.
SocketReady waitSocket(int fd, bool wantRead, bool wantWrite, const WaitUntil& until) {
  SlotWait sw(until.slot);
  for (;;) {
    // Read again on every pass: a wake-up means it changed.
    const Deadline d = until.deadline();
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {fd, static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0)), 0};
    const nfds_t cancelAt = until.cancelFd >= 0 ? n : 0;
    if (until.cancelFd >= 0) fds[n++] = {until.cancelFd, POLLIN, 0};
    const nfds_t wakeAt = sw.fd >= 0 ? n : 0;
    if (sw.fd >= 0) fds[n++] = {sw.fd, POLLIN, 0};
    int r = ::poll(fds, n, pollTimeoutMs(d));
    if (r < 0) {
      if (errno == EINTR) continue;
      return {WaitResult::kError};
    }
    if (cancelAt && (fds[cancelAt].revents & POLLIN)) return {WaitResult::kCanceled};
    if (wakeAt && (fds[wakeAt].revents & POLLIN)) sw.clear();
    const short ev = fds[0].revents;
    if (ev) {
      const bool broken = (ev & (POLLHUP | POLLERR | POLLNVAL)) != 0;
      return {WaitResult::kReady, broken || (ev & POLLIN) != 0, broken || (ev & POLLOUT) != 0};
    }
    // Loops when only the wake handle fired (the deadline is read again), or when poll timed out
    // just short of the deadline.
    if (r == 0 && hasDeadline(d) && Clock::now() >= d) return {WaitResult::kTimeout};
  }
}

WaitResult waitFd(int fd, bool wantWrite, Deadline d, int cancelFd) {
  WaitUntil until;
  until.fixed = d;
  until.cancelFd = cancelFd;
  // wantWrite false waits for readability only.
  return waitSocket(fd, !wantWrite, wantWrite, until).result;
}

// Non-blocking, so recv and send never block; all waiting happens in poll, where deadlines and
// Close can end it. If F_GETFL fails, the flags stay as they were.
SocketConn::SocketConn(int fd) : fd_(fd) {
  int flags = fcntl(fd_, F_GETFL, 0);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

// The only place the handle is closed, so a concurrent Close never frees the number under a
// blocked call.
SocketConn::~SocketConn() {
  if (fd_ >= 0) ::close(fd_);
}

// Waits only when TryRead reports nothing ready and no error. A read deadline already past returns
// a time-out without polling. This wait has no cancel handle; a Close shuts the socket down, poll
// reports it, and the next TryRead returns a closed-pipe error.
IoResult SocketConn::Read(uint8_t* p, size_t n) {
  if (n == 0) return {};
  for (;;) {
    IoResult r = TryRead(p, n);
    if (r.n > 0 || r.err) return r;
    WaitUntil until;
    until.slot = &readSlot_;
    if (hasDeadline(readSlot_.get()) && Clock::now() >= readSlot_.get()) return {0, errTimeout()};
    WaitResult w = waitSocket(fd_, true, false, until).result;
    if (w == WaitResult::kTimeout) return {0, errTimeout()};
    if (w == WaitResult::kError) return {0, errFromErrno(errno, "poll")};
  }
}

// Sends until all n bytes are out; on error or time-out the result still carries the count already
// sent. MSG_NOSIGNAL makes a vanished peer an EPIPE error instead of a SIGPIPE.
IoResult SocketConn::Write(const uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (closed_.load()) return {done, errClosedPipe()};
    ssize_t r = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitUntil until;
      until.slot = &writeSlot_;
      if (hasDeadline(writeSlot_.get()) && Clock::now() >= writeSlot_.get()) return {done, errTimeout()};
      WaitResult w = waitSocket(fd_, false, true, until).result;
      if (w == WaitResult::kTimeout) return {done, errTimeout()};
      if (w == WaitResult::kError) return {done, errFromErrno(errno, "poll")};
      continue;
    }
    // errno is saved before closed_ is read. A send failing because Close shut the socket down is
    // reported as a closed pipe rather than the raw error.
    int e = errno;
    if (closed_.load()) return {done, errClosedPipe()};
    return {done, errFromErrno(e, "write")};
  }
  return {done, Error()};
}

// One non-blocking attempt: an empty result with no error means nothing was ready. A zero-byte
// recv is end of stream, unless Close caused it, which gives a closed pipe.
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

// One send, which may take fewer than n bytes; it returns an empty result when the socket buffer
// is full.
IoResult SocketConn::TryWrite(const uint8_t* p, size_t n) {
  if (n == 0) return {};
  for (;;) {
    if (closed_.load()) return {0, errClosedPipe()};
    ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (r >= 0) return {static_cast<size_t>(r), Error()};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    int e = errno;
    return {0, closed_.load() ? errClosedPipe() : errFromErrno(e, "write")};
  }
}

// The exchange lets only the first call shut down. shutdown wakes blocked polls with a hang-up
// without releasing the handle number.
void SocketConn::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

// Half close: the peer reads end of stream while this side can still read.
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

// TCP_NOTSENT_LOWAT: poll reports writable only while fewer unsent bytes are queued than this.
Error SocketConn::setUnsentLimit(int bytes) {
  if (setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) != 0)
    return errFromErrno(errno, "setsockopt");
  return Error();
}

// SO_RCVLOWAT: poll reports readable only once this many bytes are queued.
Error SocketConn::setRecvLowWater(int bytes) {
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) != 0)
    return errFromErrno(errno, "setsockopt");
  return Error();
}

Error resolveHost(const Context::Ptr& ctx, const std::string& host, int family,
                  std::vector<IpAddr>& out) {
  out.clear();
  // Literals skip the resolver. With family 4, an IPv6 literal that has an IPv4 form is turned
  // into it, and one without is refused. Family 6 refuses an IPv4 literal, and family 0 keeps any
  // literal as it is.
  if (auto lit = parseIp(host)) {
    if (family == 4 && !lit->to4()) return errOther("no suitable address found");
    if (family == 4 && lit->family == 6) lit = IpAddr::v4(*lit->to4());
    if (family == 6 && lit->family != 6) return errOther("no suitable address found");
    out.push_back(*lit);
    return Error();
  }
  if (!validHostText(host)) return errOther("lookup " + host + ": no such host");

  auto lk = std::make_shared<Lookup>();
  // The host is copied into the worker, which may outlive this call.
  bool started = spawn([lk, host, family] {
    addrinfo hints{};
    hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<IpAddr> addrs;
    if (rc == 0) {
      for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        IpAddr ip;
        if (ai->ai_family == AF_INET) {
          ip.family = 4;
          std::memcpy(ip.b.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
        } else if (ai->ai_family == AF_INET6) {
          ip.family = 6;
          std::memcpy(ip.b.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
        } else {
          continue;
        }
        // An address the resolver lists twice is kept once, at its first position.
        bool dup = false;
        for (auto& a : addrs) dup = dup || a == ip;
        if (!dup) addrs.push_back(ip);
      }
      freeaddrinfo(res);
    }
    {
      std::lock_guard<std::mutex> lock(lk->mu);
      lk->rc = rc;
      lk->addrs = std::move(addrs);
    }
    lk->finished->set();
  });
  if (!started) return errOther("lookup " + host + ": no thread for the lookup");

  // Ends when the lookup finished, the context was canceled or its deadline passed. With no error
  // on the context yet, the give-up is reported as canceled.
  waitAny({lk->finished, ctx->cancelEvent()}, ctx->deadline());
  if (!lk->finished->isSet()) {
    Error e = ctx->err();
    return e ? e : errCanceled();
  }
  std::lock_guard<std::mutex> lock(lk->mu);
  // A resolver failure and an empty answer give the same "no such host" error.
  if (lk->rc != 0 || lk->addrs.empty()) return errOther("lookup " + host + ": no such host");
  out = lk->addrs;
  return Error();
}

Result<std::unique_ptr<SocketConn>> dialTcp(const Context::Ptr& ctxIn,
                                                      const std::string& address,
                                                      const DialOptions& opts) {
  const std::string prefix = "dial " + opts.network + " " + address + ": ";
  // Prefixes every error and keeps its kind, e.g. "dial tcp example:99999: unknown port".
  auto fail = [&](const Error& e) {
    return std::make_pair(std::unique_ptr<SocketConn>(), Error(e.kind(), prefix + e.message()));
  };
  int family = 0;
  if (opts.network == "tcp4") family = 4;
  else if (opts.network == "tcp6") family = 6;
  else if (opts.network != "tcp") return fail(errOther("unknown network " + opts.network));

  std::string host, portText;
  if (!splitHostPort(address, host, portText)) return fail(errOther("missing port in address"));
  char* end = nullptr;
  // Example: "443" passes, while "", "44x" and "70000" are refused as unknown ports.
  unsigned long port = std::strtoul(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || port > 65535) return fail(errOther("unknown port"));

  Context::Ptr ctx = ctxIn;
  // One time-out covers the lookup and all connect attempts together.
  if (opts.timeout > Clock::duration::zero()) ctx = Context::withTimeout(ctxIn, opts.timeout);

  std::vector<IpAddr> addrs;
  if (Error e = resolveHost(ctx, host, family, addrs)) return fail(e);

  Error first;
  // Addresses are tried in resolver order, and the first failure is the one reported. A context
  // time-out found between attempts is reported as errTimeout.
  for (const IpAddr& ip : addrs) {
    if (Error e = ctx->err()) return fail(e.is_timeout() ? errTimeout() : e);
    int af = ip.family == 4 ? AF_INET : AF_INET6;
    int fd = ::socket(af, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (!first) first = errFromErrno(errno, "socket");
      continue;
    }
    // Wrapped at once, so the handle is closed on every path that leaves this address behind.
    auto conn = std::make_unique<SocketConn>(fd);
    Error step;
    if (opts.bindIfIndex > 0) {
      int idx = opts.bindIfIndex;
      if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, sizeof idx) != 0) {
        if (errno != ENOPROTOOPT) {
          // The system refused the pin (a missing interface: ENODEV).
          step = errFromErrno(errno, "setsockopt");
        } else {
          // Kernels before 5.0 know only the by-name form.
          char name[IF_NAMESIZE] = {0};
          if (!if_indextoname(static_cast<unsigned>(idx), name))
            step = errFromErrno(errno, "setsockopt");
          else if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, std::strlen(name)) != 0)
            step = errFromErrno(errno, "setsockopt");
        }
      }
    }
    if (!step && opts.localAddr) {
      sockaddr_storage ls;
      socklen_t llen = toSockaddr(*opts.localAddr, 0, ls);
      if (opts.localAddr->family != ip.family)
        step = errOther("mismatched local address type");
      else if (::bind(fd, reinterpret_cast<sockaddr*>(&ls), llen) != 0)
        step = errFromErrno(errno, "bind");
    }
    // The keep-alive options are best effort: their results are not checked.
    if (!step && opts.keepAliveSec > 0) {
      int one = 1, secs = opts.keepAliveSec;
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    if (!step && opts.noDelay) step = conn->setNoDelay(true);
    if (!step) {
      sockaddr_storage rs;
      socklen_t rlen = toSockaddr(ip, static_cast<uint16_t>(port), rs);
      int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&rs), rlen);
      // A non-blocking connect normally answers EINPROGRESS, and an interrupted one keeps going,
      // so both wait for writability.
      if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
        step = errFromErrno(errno, "connect");
      } else if (rc != 0) {
        // A cancel or time-out ends the whole dial rather than moving on to the next address.
        WaitResult w = waitFd(fd, true, ctx->deadline(), ctx->cancelEvent()->pollFd());
        if (w == WaitResult::kCanceled) return fail(errCanceled());
        if (w == WaitResult::kTimeout) return fail(errTimeout());
        // Once the socket is writable, SO_ERROR holds the outcome of the connect.
        int soerr = 0;
        socklen_t slen = sizeof soerr;
        if (w == WaitResult::kError) soerr = errno;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &slen) != 0) soerr = errno;
        if (soerr != 0) step = errFromErrno(soerr, "connect");
      }
    }
    if (!step) return {std::move(conn), Error()};
    if (!first) first = step;
  }
  if (!first) first = errOther("no suitable address found");
  return fail(first);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// The listening socket stays blocking, so Accept sleeps inside accept4. Failures after socket()
// close the handle before returning. The SO_REUSEADDR result is not checked.
Result<std::unique_ptr<Listener>> Listener::listenTcp(const std::string& ipText,
                                                                uint16_t port) {
  auto ip = parseIp(ipText);
  if (!ip) return {nullptr, errOther("listen: bad address " + ipText)};
  int af = ip->family == 4 ? AF_INET : AF_INET6;
  int fd = ::socket(af, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, errFromErrno(errno, "listen tcp")};
  int one = 1;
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
  // With port 0, the port the system chose is read back from the bound address.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  uint16_t actual = bound.ss_family == AF_INET
                        ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                        : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return {std::unique_ptr<Listener>(new Listener(fd, actual)), Error()};
}

// Accepted sockets are non-blocking and close-on-exec. After Close, the shut-down socket makes
// accept fail, and closed_ turns that failure into a closed-pipe error.
Result<std::unique_ptr<SocketConn>> Listener::Accept() {
  for (;;) {
    if (closed_.load()) return {nullptr, errClosedPipe()};
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return {std::make_unique<SocketConn>(fd), Error()};
    if (errno == EINTR) continue;
    if (closed_.load()) return {nullptr, errClosedPipe()};
    return {nullptr, errFromErrno(errno, "accept")};
  }
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

// On failure both ends are null.
std::pair<std::unique_ptr<SocketConn>, std::unique_ptr<SocketConn>> socketPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {nullptr, nullptr};
  return {std::make_unique<SocketConn>(sv[0]), std::make_unique<SocketConn>(sv[1])};
}

}  // namespace vd
