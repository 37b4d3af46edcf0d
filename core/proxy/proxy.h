#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "core/base/bufio.h"
#include "core/base/conn.h"
#include "core/base/error.h"
#include "core/base/socket.h"
#include "core/base/time.h"

namespace vd {

class Engine;
struct RequestHead;

// The local proxy on 127.0.0.1: HTTP CONNECT, plain HTTP forwarding and
// SOCKS5 CONNECT on one port, plus the PAC file and a status page.

// Copies both ways until both directions have ended, then closes both. A
// direction that ends cleanly half-closes its destination when that can
// half-close; a failure closes both. The calling task carries one direction.
void pipeBoth(ConnPtr client, ConnPtr upstream);

// A client connection together with the buffered reader that looked at its
// first bytes: reads drain the buffer first, so nothing peeked or sent behind
// a request head is lost. Every other operation is the client's own.
class PrefConn : public Conn {
 public:
  static constexpr size_t kBufSize = 16 * 1024;
  explicit PrefConn(ConnPtr c) : c_(std::move(c)), r_(*c_, kBufSize) {}

  BufReader& reader() { return r_; }
  IoResult Read(uint8_t* p, size_t n) override { return r_.Read(p, n); }
  IoResult Write(const uint8_t* p, size_t n) override { return c_->Write(p, n); }
  using Conn::Write;
  void Close() override { c_->Close(); }
  // Half-closes the client when it can; otherwise does nothing, and that is
  // no error.
  Error CloseWrite() override { return c_->CanHalfClose() ? c_->CloseWrite() : Error(); }
  bool CanHalfClose() const override { return true; }
  void SetReadDeadline(Deadline d) override { c_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { c_->SetWriteDeadline(d); }
  bool HasPending() override { return r_.Buffered() > 0 || c_->HasPending(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }

 private:
  ConnPtr c_;
  BufReader r_;
};

// The local proxy of one core: it routes every connection through the engine.
class LocalProxy {
 public:
  explicit LocalProxy(Engine& engine) : engine_(engine) {}
  LocalProxy(const LocalProxy&) = delete;
  LocalProxy& operator=(const LocalProxy&) = delete;

  // Listens (the configured port, else any free one), stores the port and
  // starts the accept loop, which runs for the rest of the process.
  Error start();
  // The port on 127.0.0.1: 0 until the proxy listens, then fixed.
  int listenPort() const { return listenPort_.load(); }

  // Serves one client connection from its first byte to its end.
  void serve(ConnPtr client);

  // How long a new client may take to send its request (30 s); tests shorten
  // it.
  void setHeadTimeout(Clock::duration d) { headTimeout_.store(d.count()); }

 private:
  void acceptLoop(Listener& ln);
  void serveSocks(const std::shared_ptr<PrefConn>& client);
  void forward(const std::shared_ptr<PrefConn>& client, const RequestHead& req);
  Result<ConnPtr> dialUpstream(const std::string& target);

  Engine& engine_;
  std::atomic<int> listenPort_{0};
  std::atomic<Clock::rep> headTimeout_{
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(30)).count()};
};

// The PAC script for a proxy port, and the whole PAC answer.
std::string pacScript(int port);
std::string pacResponse(int port);
extern const char kStatusResponse[];

}  // namespace vd
