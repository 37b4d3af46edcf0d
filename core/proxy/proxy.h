#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "core/base/error.h"
#include "core/base/time.h"
#include "core/loop/event_loop.h"
#include "core/net/bufio.h"
#include "core/net/conn.h"
#include "core/net/socket.h"
#include "core/proxy/pipe.h"
#include "core/sync/event.h"

namespace vd {

class Engine;
struct RequestHead;

// The local proxy on 127.0.0.1: HTTP CONNECT, plain HTTP forwarding and
// SOCKS5 CONNECT on one port, plus the PAC file and a status page.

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
  // The buffer counts as pending: a caller on a loop reads until "nothing
  // now" before it waits for the handle.
  int PollFd() const override { return c_->PollFd(); }
  IoResult TryRead(uint8_t* p, size_t n) override {
    if (r_.Buffered() > 0) return {r_.TakeBuffered(p, n), Error()};
    return c_->TryRead(p, n);
  }
  IoResult TryWrite(const uint8_t* p, size_t n) override { return c_->TryWrite(p, n); }
  bool WritePending() override { return c_->WritePending(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }

 private:
  ConnPtr c_;
  BufReader r_;
};

// The local proxy of one core: it routes every connection through the engine.
// Connections, and the dials for them, live on a few event loops of the
// proxy's own; nothing of the proxy waits on the network.
class LocalProxy {
 public:
  explicit LocalProxy(Engine& engine);
  // Ends the accept loop, then every connection and dial on the loops, then
  // the loops (a core's proxy lasts as long as its process; tests end
  // theirs).
  ~LocalProxy();
  LocalProxy(const LocalProxy&) = delete;
  LocalProxy& operator=(const LocalProxy&) = delete;

  // Listens (the configured port, else any free one), stores the port and
  // starts the accept loop, which runs for the rest of the process.
  Error start();
  // The port on 127.0.0.1: 0 until the proxy listens, then fixed.
  int listenPort() const { return listenPort_.load(); }

  // Serves one client connection from its first byte to its end, on one of
  // the proxy's loops; returns at once.
  void serve(ConnPtr client);

  // How long a new client may take to send its request (30 s); tests shorten
  // it.
  void setHeadTimeout(Clock::duration d) { headTimeout_.store(d.count()); }

 private:
  class Client;

  void acceptLoop(Listener& ln);

  Engine& engine_;
  std::atomic<int> listenPort_{0};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<Listener> listener_;  // set by start()
  std::shared_ptr<Event> acceptEnded_;  // set by start() once the accept loop runs
  std::atomic<Clock::rep> headTimeout_{
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(30)).count()};
  LoopThreads loops_;
};

// The PAC script for a proxy port, and the whole PAC answer.
std::string pacScript(int port);
std::string pacResponse(int port);
extern const char kStatusResponse[];

}  // namespace vd
