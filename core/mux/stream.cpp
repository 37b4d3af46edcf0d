/*
 * Implements one multiplexed stream's blocking and non-blocking reads and writes on top of its
 * session. Writes copy the caller's bytes into chunks outside the lock. Then, under the session's
 * lock, they wait for or check the peer's window and queue each chunk as a DATA frame. Reads take
 * one piece of delivered data from the sequencer under the lock and copy it out after the lock is
 * released. Wake-ups gathered while the lock is held are fired only once it is released. Close
 * resets the stream unless both directions have ended, and removes it from the session.
 */
#include "core/mux/stream.h"

#include <algorithm>
#include <cstring>

#include "core/mux/session.h"

namespace vd::mux {

Stream::Stream(std::shared_ptr<Session> s, uint32_t id) : s_(std::move(s)), mu_(s_->mu_), id_(id) {}

Stream::~Stream() {
  // Nobody else can reach the stream now; what it still holds leaves the
  // session's count.
  if (seq_.cost() > 0) s_->inBufTotal_.fetch_sub(seq_.cost(), std::memory_order_relaxed);
}

void Stream::waitRead(MutexLock& lk) {
  // The timed wait's result is ignored: readSome's loop calls readEndLocked again, and that
  // reports the timeout once the deadline has passed.
  if (hasDeadline(readDL_)) {
    (void)cv_.waitUntil(lk, readDL_);
  } else {
    cv_.wait(lk);
  }
}

void Stream::waitWrite(MutexLock& lk) { cv_.wait(lk); }

IoResult Stream::Write(const uint8_t* p, size_t n) { return writeChunks(p, n, true); }

IoResult Stream::TryWrite(const uint8_t* p, size_t n) { return writeChunks(p, n, false); }

IoResult Stream::writeChunks(const uint8_t* p, size_t n, bool wait) {
  size_t done = 0;
  Error err;
  Session::Wakes w;
  std::vector<SharedBytes> chunks;
  bool full = false;
  while (done < n && !err && !full) {
    // Copied before the lock is taken: the buffers are ours alone until queued.
    chunks.clear();
    // Builds up to kWriteBatch chunks of at most kMaxChunk each. For example, 2.5 × kMaxChunk
    // bytes from done = 0 give two full chunks and one of half a chunk.
    for (size_t off = done; off < n && chunks.size() < kWriteBatch; off += chunks.back()->size()) {
      const size_t k = std::min(kMaxChunk, n - off);
      chunks.push_back(std::make_shared<const Bytes>(p + off, p + off + k));
    }
    MutexLock lk(s_->mu_);
    mu_.assertHeld();
    Session::Gathering gather(*s_, w);
    // left counts the batch's bytes not queued yet, the current chunk included, so the window wait
    // can be sized to all of them.
    size_t left = 0;
    for (const auto& chunk : chunks) left += chunk->size();
    for (auto& chunk : chunks) {
      if (wait) {
        if ((err = s_->awaitWindowLocked(*this, lk, w, left))) break;
      } else {
        bool more, noRoom;
        if ((err = s_->windowLocked(*this, more, noRoom))) break;
        if (!more) {
          // TryWrite stops the whole call here and returns what it queued so far with no error.
          full = true;
          break;
        }
      }
      // The last sequence number is kept for the FIN.
      if (seqOut_ == UINT32_MAX) {
        // Chunks queued earlier in this call stay counted in done.
        s_->resetLocalLocked(*this);
        err = errReset();
        break;
      }
      const size_t k = chunk->size();
      s_->enqueueLocked(*this, kFlagData, std::move(chunk));
      flow_.sent += k;
      done += k;
      left -= k;
    }
    gather.end();
    lk.unlock();
    s_->fireWakes(w);
  }
  return {done, err};
}

Error Stream::CloseWrite() {
  MutexLock lk(s_->mu_);
  mu_.assertHeld();
  // A second call, or a call after a reset, does nothing and still reports no error.
  if (finSent_ || reset_) return Error();
  finSent_ = true;
  s_->enqueueLocked(*this, kFlagFin, nullptr);
  s_->maybeDoneLocked(*this);
  return Error();
}

Error Stream::readEndLocked() const {
  s_->mu_.assertHeld();
  if (finRecv_) return errEof();
  if (reset_ || closed_ || s_->closed_) return errReset();
  if (hasDeadline(readDL_) && Clock::now() >= readDL_) return errTimeout();
  return Error();
}

IoResult Stream::Read(uint8_t* p, size_t n) { return readSome(p, n, true); }

IoResult Stream::TryRead(uint8_t* p, size_t n) { return readSome(p, n, false); }

IoResult Stream::readSome(uint8_t* p, size_t n, bool wait) {
  if (n == 0) return {};
  Session::Wakes w;
  StreamSequencer::Piece piece;
  {
    MutexLock lk(s_->mu_);
    mu_.assertHeld();
    // Data is checked before the end state, so bytes buffered before a FIN or reset are still read
    // out first.
    while (!seq_.readable()) {
      Error e = readEndLocked();
      // TryRead returns 0 and no error where Read would wait.
      if (e || !wait) return {0, e};
      waitRead(lk);
    }
    Session::Gathering gather(*s_, w);
    // A piece lies within a single received buffer, so one Read may return fewer than n bytes even
    // when more are buffered.
    piece = s_->readLocked(*this, n);
  }
  s_->fireWakes(w);
  // Received buffers never change, so the copy needs no lock.
  std::memcpy(p, piece.chunk->data() + piece.off, piece.len);
  return {piece.len, Error()};
}

void Stream::Close() {
  // Declared before lk, so it is destroyed after the lock is released.
  std::function<void()> ready;  // let go of after the lock
  MutexLock lk(s_->mu_);
  mu_.assertHeld();
  if (closed_) return;
  closed_ = true;
  // A stream whose FINs went both ways ends quietly; otherwise the peer is told with an RST.
  if (!reset_ && !(finSent_ && finRecv_)) {
    reset_ = true;
    s_->dropOutLocked(*this);
    s_->queueCtrlLocked(controlFrame(kRst, id_, 0));
  }
  s_->dropPendingLocked(*this);
  s_->eraseLocked(*this);
  s_->wakeStreamLocked(*this);
  // Moves the callback out so that Close removes it and its captures are released without the lock
  // held.
  ready.swap(ready_);
}

uint64_t Stream::PeerConsumed() const {
  MutexLock lk(mu_);
  return flow_.peerConsumed();
}

bool Stream::SetReadyCallback(std::function<void()> fn) {
  {
    MutexLock lk(mu_);
    ready_.swap(fn);
  }
  // The old one's captures go without the lock: they may hold the last
  // reference to this stream, and so to its session.
  fn = nullptr;
  return true;
}

void Stream::SetReadDeadline(Deadline d) {
  MutexLock lk(s_->mu_);
  mu_.assertHeld();
  readDL_ = d;
  // Wakes a waiting reader so it waits again with the new deadline.
  s_->wakeStreamLocked(*this);
}

}  // namespace vd::mux
