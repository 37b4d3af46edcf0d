#include <atomic>
#include <cstring>

#include "core/loop/connect_job.h"
#include "core/net/socket.h"
#include "core/proxy/pipe.h"
#include "server/server.h"
#include "server/targets.h"

namespace vd::server {

namespace {

using namespace std::chrono_literals;

constexpr auto kDialLimit = 10s;
// Name lookups under way for relayed streams, of the whole process: each
// holds a thread until the resolver answers. A stream beyond them is reset.
constexpr int kMaxNameDials = 64;
std::atomic<int> gNameDials{0};

// The far end of a speed-test stream, piped to the stream on its loop like
// a relayed target. "velquin:down" (endless): offers bytes without end, in
// pieces small enough that a stream that is not read holds little more
// than its window. "velquin:up": takes everything and ends once the
// client's side has ended. What the client sends is dropped in both.
class SpeedTarget final : public Conn {
 public:
  explicit SpeedTarget(bool endless) : endless_(endless) {}

  IoResult TryRead(uint8_t* p, size_t n) override {
    if (!endless_) return {0, writeEnded_ ? errEof() : Error()};
    const size_t k = std::min(n, kPiece);
    std::memset(p, 0x5a, k);
    return {k, Error()};
  }
  IoResult TryWrite(const uint8_t* p, size_t n) override { return {n, Error()}; }
  Error CloseWrite() override {
    writeEnded_ = true;
    if (ready_) ready_();  // its end can go to the client now
    return Error();
  }
  bool CanHalfClose() const override { return true; }
  bool SetReadyCallback(std::function<void()> fn) override {
    ready_ = std::move(fn);
    return true;
  }
  void Close() override {}
  // Only ever driven by the pipe.
  IoResult Read(uint8_t* p, size_t n) override { return TryRead(p, n); }
  IoResult Write(const uint8_t* p, size_t n) override { return TryWrite(p, n); }
  using Conn::Write;
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}

 private:
  static constexpr size_t kPiece = 32 * 1024;
  const bool endless_;
  bool writeEnded_ = false;
  std::function<void()> ready_;
};

// Connects the target on the loop, skipping every address a stream may not
// reach, then relays both ways there. The stream is reset when no address
// is left or none answers.
void relay(const std::shared_ptr<mux::Stream>& st, const std::string& target, EventLoop& loop,
           bool localTargets) {
  std::string host, port;
  const bool name = splitHostPort(target, host, port) && !parseIp(host);
  if (name && gNameDials.fetch_add(1) >= kMaxNameDials) {
    gNameDials--;
    st->Close();
    return;
  }
  DialOptions opts;
  opts.timeout = kDialLimit;
  if (!localTargets) opts.allowed = targetAllowed;
  // The job lives in its own callback until it has called it.
  auto job = std::make_shared<std::shared_ptr<ConnectJob>>();
  *job = ConnectJob::start(loop, target, opts,
                           [st, job, name, &loop](Result<std::unique_ptr<SocketConn>> r) mutable {
                             if (name) gNameDials--;
                             job->reset();
                             if (r.second) {
                               st->Close();
                               return;
                             }
                             // The pipe half-closes each side when the other
                             // ends cleanly and resets the stream unless both
                             // ended so.
                             pipeBoth(loop, st, ConnPtr(std::move(r.first)));
                           });
}

}  // namespace

void serveStream(std::shared_ptr<mux::Stream> st, const std::string& target, const Quirks& quirks) {
  // On the loop of the tunnel that opened the stream: what that tunnel
  // delivers is sent on in the same turn, with no thread to wake.
  EventLoop& loop = mux::thisLoop();
  if (!loop.inLoopThread()) {
    loop.post([st, target, quirks] { serveStream(st, target, quirks); });
    return;
  }
  const bool special = target.rfind("velquin:", 0) == 0;
  if (special && quirks.refuseSpecial) {
    st->Close();
  } else if (target == "velquin:down" || target == "velquin:up") {
    pipeBoth(loop, st, std::make_shared<SpeedTarget>(target == "velquin:down"));
  } else {
    std::string host, port;
    if (!special && splitHostPort(target, host, port) && !host.empty() && !port.empty()) {
      relay(st, target, loop, quirks.localTargets);
    } else {
      st->Close();
    }
  }
}

}  // namespace vd::server
