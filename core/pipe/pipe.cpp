#include "core/pipe/pipe.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vd {

namespace {

constexpr size_t kChunk = 256 * 1024;
// Reads of one direction in one turn; then the loop's other work goes first.
constexpr int kReadsPerTurn = 4;

// One copy buffer per loop thread: a pipe keeps only the bytes its
// destination has not taken yet.
uint8_t* scratch() {
  static thread_local std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
  return buf.get();
}

class Pipe;

// The pipes running on this loop thread, so that its owner can end them
// before the loop goes.
std::unordered_set<Pipe*>& pipesHere() {
  static thread_local std::unordered_set<Pipe*> pipes;
  return pipes;
}

class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  Pipe(EventLoop& loop, ConnPtr client, ConnPtr upstream, PipePlan plan)
      : loop_(loop), plan_(std::move(plan)) {
    side_[0].conn = std::move(client);
    side_[1].conn = std::move(upstream);
    up_.src = &side_[0];
    up_.dst = &side_[1];
    up_.pend = std::move(plan_.toUpstream);
    down_.src = &side_[1];
    down_.dst = &side_[0];
    down_.pend = std::move(plan_.toClient);
    if (plan_.request) {
      left_ = plan_.body == BodyKind::kLength ? plan_.length : 0;
      bodyDone_ = plan_.body == BodyKind::kNone || (plan_.body == BodyKind::kLength && left_ == 0);
    }
  }

  // On the loop's thread.
  void begin() {
    self_ = shared_from_this();
    pipesHere().insert(this);
    std::weak_ptr<Pipe> weak = weak_from_this();
    for (int i = 0; i < 2; i++) {
      Side& s = side_[i];
      // Called under the session's lock on any task: only passes the news
      // on, once until the loop has taken it, and not at all once the loop
      // has gone.
      auto flag = std::make_shared<std::atomic<bool>>(false);
      s.byCallback = s.conn->SetReadyCallback([weak, flag, poster = loop_.poster()] {
        if (flag->exchange(true)) return;
        poster->post([weak, flag] {
          flag->store(false);
          if (auto p = weak.lock()) p->pokeAll();
        });
      });
      if (s.byCallback) continue;
      int fd = s.conn->PollFd();
      if (fd >= 0) s.watch = loop_.watch(fd, 0, [this, i](uint32_t ready) { onReady(i, ready); });
      if (s.watch == 0) {
        // Nothing would ever wake the pipe for it.
        closeBoth();
        return;
      }
    }
    pokeAll();
  }

 private:
  struct Side {
    ConnPtr conn;
    bool byCallback = false;  // a multiplexer stream, which has no handle
    EventLoop::Id watch = 0;
    uint32_t want = 0;
  };
  struct Dir {
    Side* src = nullptr;
    Side* dst = nullptr;
    std::string pend;  // read, not yet taken by dst
    size_t off = 0;
    bool srcEnd = false;  // src ended cleanly
    bool done = false;
    bool waiting() const { return off < pend.size(); }
  };

  void onReady(int side, uint32_t ready) {
    std::shared_ptr<Pipe> keep = self_;
    if (!keep) return;
    // The client is the source going up and the destination coming down.
    Dir& asSrc = side == 0 ? up_ : down_;
    Dir& asDst = side == 0 ? down_ : up_;
    if (ready & kReadable) pump(asSrc);
    if (!closed_ && (ready & kWritable)) pump(asDst);
    if (!closed_) updateWants();
  }

  void pokeAll() {
    std::shared_ptr<Pipe> keep = self_;
    if (!keep) return;
    pump(up_);
    if (!closed_) pump(down_);
    if (!closed_) updateWants();
  }

  // Takes from the bytes the client sent before the pipe began, then from
  // the connection.
  IoResult readSrc(Dir& d, uint8_t* p, size_t n) {
    if (&d == &up_ && earlyOff_ < plan_.early.size()) {
      size_t k = std::min(n, plan_.early.size() - earlyOff_);
      std::memcpy(p, plan_.early.data() + earlyOff_, k);
      earlyOff_ += k;
      if (earlyOff_ == plan_.early.size()) std::string().swap(plan_.early);
      return {k, Error()};
    }
    return d.src->conn->TryRead(p, n);
  }

  // Moves what d can move now. Returns with closed_ set when the pipe ended.
  void pump(Dir& d) {
    Conn& dst = *d.dst->conn;
    const bool body = plan_.request && &d == &up_;
    for (int reads = 0;;) {
      if (d.done) return;
      while (d.waiting() || dst.WritePending()) {
        bool any = d.waiting();
        IoResult w =
            dst.TryWrite(any ? reinterpret_cast<const uint8_t*>(d.pend.data()) + d.off : nullptr,
                         any ? d.pend.size() - d.off : 0);
        if (w.err) return closeBoth();
        d.off += w.n;
        if (!d.waiting()) {
          std::string().swap(d.pend);
          d.off = 0;
        }
        if (w.n == 0) return;  // until dst is writable
      }
      if (body && bodyDone_) {
        // The request is complete; what the client sends behind it is not
        // read.
        d.done = true;
        return;
      }
      if (d.srcEnd) return endDirection(d);
      if (reads++ == kReadsPerTurn) return repoke();
      uint8_t* buf = scratch();
      size_t cap = kChunk;
      if (body && plan_.body == BodyKind::kLength)
        cap = static_cast<size_t>(std::min<uint64_t>(cap, left_));
      IoResult r = readSrc(d, buf, cap);
      if (r.n == 0) {
        if (!r.err) return;  // until src is readable
        // A body cut short cannot complete its request.
        if (r.err.is_eof() && !body) {
          d.srcEnd = true;
          continue;
        }
        return closeBoth();
      }
      size_t k = r.n;
      if (body) {
        if (plan_.body == BodyKind::kLength) {
          left_ -= k;
          bodyDone_ = left_ == 0;
        } else {
          k = extent_.feed(buf, r.n);
          if (extent_.failed()) return closeBoth();
          bodyDone_ = extent_.done();
        }
      }
      IoResult w = dst.TryWrite(buf, k);
      if (w.err) return closeBoth();
      if (w.n < k) d.pend.assign(reinterpret_cast<const char*>(buf) + w.n, k - w.n);
    }
  }

  // d's source ended cleanly and all it sent went on.
  void endDirection(Dir& d) {
    // A forwarded request ends with upstream's answer.
    if (plan_.request) return closeBoth();
    Conn& dst = *d.dst->conn;
    // A half-close that fails would leave the far side waiting for an end
    // that never comes.
    if (!dst.CanHalfClose() || dst.CloseWrite()) return closeBoth();
    d.done = true;
    Dir& other = &d == &up_ ? down_ : up_;
    if (other.done) closeBoth();
  }

  void repoke() {
    loop_.post([weak = weak_from_this()] {
      if (auto p = weak.lock()) p->pokeAll();
    });
  }

  bool wantsRead(const Dir& d) const {
    if (d.done || d.srcEnd || d.waiting() || d.dst->conn->WritePending()) return false;
    return !(plan_.request && &d == &up_ && bodyDone_);
  }

  void updateWants() {
    for (int i = 0; i < 2; i++) {
      Side& s = side_[i];
      if (s.watch == 0) continue;
      const Dir& asSrc = i == 0 ? up_ : down_;
      const Dir& asDst = i == 0 ? down_ : up_;
      uint32_t want = 0;
      if (wantsRead(asSrc)) want |= kReadable;
      if (!asDst.done && (asDst.waiting() || s.conn->WritePending())) want |= kWritable;
      if (want == s.want) continue;
      if (!loop_.setWant(s.watch, want)) return closeBoth();
      s.want = want;
    }
  }

  void closeBoth() {
    if (closed_) return;
    closed_ = true;
    for (Side& s : side_) {
      if (s.watch) loop_.unwatch(s.watch);
      s.watch = 0;
      if (s.byCallback) s.conn->SetReadyCallback(nullptr);
      s.conn->Close();
    }
    pipesHere().erase(this);
    // The entry point that got here still holds the pipe until it returns.
    self_.reset();
  }

  friend void vd::endPipesHere();

  EventLoop& loop_;
  PipePlan plan_;
  Side side_[2];  // the client, upstream
  Dir up_, down_;
  size_t earlyOff_ = 0;
  uint64_t left_ = 0;  // of a body of known length
  bool bodyDone_ = false;
  ChunkedExtent extent_;
  bool closed_ = false;
  std::shared_ptr<Pipe> self_;  // set while the pipe runs
};

}  // namespace

void endPipesHere() {
  std::vector<std::shared_ptr<Pipe>> pipes;
  for (Pipe* p : pipesHere()) pipes.push_back(p->shared_from_this());
  for (auto& p : pipes) p->closeBoth();
}

void startPipe(EventLoop& loop, ConnPtr client, ConnPtr upstream, PipePlan plan) {
  auto p = std::make_shared<Pipe>(loop, std::move(client), std::move(upstream), std::move(plan));
  if (loop.inLoopThread()) {
    p->begin();
    return;
  }
  loop.post([p] { p->begin(); });
}

}  // namespace vd
