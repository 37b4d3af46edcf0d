#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/base/bytes.h"
#include "core/base/time.h"
#include "core/mux/frame.h"
#include "core/net/conn.h"

namespace vd::mux {

class Session;

// Chunks a Write queues under one lock.
inline constexpr size_t kWriteBatch = 16;
// Written data a stream may have beyond what the peer announced as consumed
// (plus one chunk).
inline constexpr uint64_t kStreamWindow = 4u << 20;
// A WINDOW goes out at least once per this many bytes read.
inline constexpr uint64_t kWindowStep = 131072;
// What one stream may hold from the peer (delivered and out of order), each
// buffered frame counted as its data plus kBufferEntryCost. A peer that keeps
// to our WINDOW announcements stays far below it; beyond it the stream is
// reset locally and an RST tells the peer.
inline constexpr size_t kMaxStreamBuffer = 16u << 20;
inline constexpr size_t kBufferEntryCost = 64;
// One ordered, flow-controlled byte stream of a session. Used as an ordinary
// connection; one task may read while another writes.
class Stream final : public Conn, public std::enable_shared_from_this<Stream> {
 public:
  ~Stream() override;
  IoResult Read(uint8_t* p, size_t n) override;
  // Returns once the data is queued, not when it is sent.
  IoResult Write(const uint8_t* p, size_t n) override;
  using Conn::Write;
  // Resets the stream unless both directions have ended.
  void Close() override;
  // Queues a FIN. Never fails.
  Error CloseWrite() override;
  bool CanHalfClose() const override { return true; }
  void SetReadDeadline(Deadline d) override;
  // Writes only wait for the peer's window; they have no deadline.
  void SetWriteDeadline(Deadline) override {}

  // Without waiting, for a caller on an event loop (a proxy's pipe): what
  // Read would return, or 0 and no error where it would wait. A passed read
  // deadline is reported, but nothing wakes the caller for it.
  IoResult TryRead(uint8_t* p, size_t n) override;
  // Queues what the peer's window lets through now, in the chunks Write
  // makes; 0 and no error when the window is full.
  IoResult TryWrite(const uint8_t* p, size_t n) override;
  // fn runs after every change that may let a TryRead or TryWrite that
  // found nothing to do go on, or that ends the stream: data, the peer's FIN
  // or RST, a larger window, a reset or close of the stream or session, a
  // new read deadline. It runs on whichever task made the change, with the
  // session's lock held: it only passes the news on (posts to a loop, sets
  // a flag) and never calls into the multiplexer. Null removes it; so does
  // Close. Always true: a stream offers it.
  bool SetReadyCallback(std::function<void()> fn) override;

  uint32_t id() const { return id_; }
  // Data bytes of ours the peer has announced as consumed (its WINDOW
  // count), never more than were written.
  uint64_t PeerConsumed() const;

 private:
  friend class Session;
  friend class Tunnel;
  friend class ServerSession;
  friend class TestPeer;

  Stream(std::shared_ptr<Session> s, uint32_t id);
  void waitRead(std::unique_lock<std::mutex>& lk);
  void waitWrite(std::unique_lock<std::mutex>& lk);
  // What a read finds with nothing buffered: an error that ends it, or none
  // (it would wait).
  Error readEndLocked() const;
  // Takes one buffered chunk's bytes into p (rq_ not empty).
  IoResult takeLocked(std::unique_lock<std::mutex>& lk, uint8_t* p, size_t n);
  // Queues chunks of p while the window lets it; `wait` waits for the window.
  IoResult writeChunks(const uint8_t* p, size_t n, bool wait);

  const std::shared_ptr<Session> s_;
  const uint32_t id_;
  // Everything below is guarded by s_->mu_.
  uint32_t seqOut_ = 0;
  std::deque<Frame> outq_;
  bool inReady_ = false;
  uint64_t sent_ = 0;
  uint64_t peerWin_ = 0;
  uint32_t seqIn_ = 0;
  std::map<uint32_t, Frame> pending_;
  std::deque<SharedBytes> rq_;
  size_t rqOff_ = 0;      // bytes of rq_.front() already read
  size_t inBuf_ = 0;      // buffered from the peer, counted as for kMaxStreamBuffer
  uint64_t consumed_ = 0;
  uint64_t lastWin_ = 0;
  bool finSent_ = false;
  bool finRecv_ = false;
  bool reset_ = false;
  bool closed_ = false;
  bool awaitOpen_ = false;  // made by the peer; its first frame names the target
  // The WINDOW of this stream waiting in the session's ctrl_, if any: a newer
  // count goes into it instead of behind it. Set only while the stream is in
  // the table, so the frame's sender can always find the stream.
  Frame* winQueued_ = nullptr;
  uint64_t wakeGen_ = 0;  // the session's gathering that holds its wake-up
  bool waitsRoom_ = false;  // in the session's roomWaiters_
  int windowWaiters_ = 0;  // Writes waiting for the peer's window
  uint64_t winWake_ = 0;   // the peerWin_ that wakes the first of them
  Deadline readDL_ = kNoDeadline;
  // This stream's Read and Write wait here, under s_->mu_: a frame for one
  // stream wakes only its own callers, not those of every idle stream.
  std::condition_variable cv_;
  std::function<void()> ready_;  // SetReadyCallback's
};

}  // namespace vd::mux
