#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "core/base/bytes.h"
#include "core/base/time.h"
#include "core/mux/frame.h"
#include "core/mux/stream_flow.h"
#include "core/mux/stream_sequencer.h"
#include "core/net/conn.h"
#include "core/sync/mutex.h"

namespace vd::mux {

class Session;

// Chunks a Write queues under one lock.
inline constexpr size_t kWriteBatch = 16;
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
  friend class TestPeer;

  Stream(std::shared_ptr<Session> s, uint32_t id);
  void waitRead(MutexLock& lk) REQUIRES(mu_);
  void waitWrite(MutexLock& lk) REQUIRES(mu_);
  // What a read finds with nothing buffered: an error that ends it, or none
  // (it would wait).
  Error readEndLocked() const REQUIRES(mu_);
  // Read and TryRead: `wait` waits for data or the end.
  IoResult readSome(uint8_t* p, size_t n, bool wait);
  // Queues chunks of p while the window lets it; `wait` waits for the window.
  IoResult writeChunks(const uint8_t* p, size_t n, bool wait);

  const std::shared_ptr<Session> s_;
  // The session's lock (s_->mu_), under another name: the session is not
  // known here. Who holds one holds the other; the session's methods say so
  // where they take a stream from their tables (mu_.assertHeld()).
  Mutex& mu_;
  const uint32_t id_;
  uint32_t seqOut_ GUARDED_BY(mu_) = 0;
  std::deque<Frame> outq_ GUARDED_BY(mu_);
  bool inReady_ GUARDED_BY(mu_) = false;
  StreamFlow flow_ GUARDED_BY(mu_);
  StreamSequencer seq_ GUARDED_BY(mu_);
  bool finSent_ GUARDED_BY(mu_) = false;
  bool finRecv_ GUARDED_BY(mu_) = false;
  bool reset_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  // Made by the peer; its first frame names the target.
  bool awaitOpen_ GUARDED_BY(mu_) = false;
  // The WINDOW of this stream waiting in the session's ctrl_, if any: a newer
  // count goes into it instead of behind it. Set only while the stream is in
  // the table, so the frame's sender can always find the stream.
  Frame* winQueued_ GUARDED_BY(mu_) = nullptr;
  // The session's gathering that holds its wake-up.
  uint64_t wakeGen_ GUARDED_BY(mu_) = 0;
  bool waitsRoom_ GUARDED_BY(mu_) = false;  // in the session's roomWaiters_
  Deadline readDL_ GUARDED_BY(mu_) = kNoDeadline;
  // This stream's Read and Write wait here, under mu_: a frame for one
  // stream wakes only its own callers, not those of every idle stream.
  CondVar cv_;
  std::function<void()> ready_ GUARDED_BY(mu_);  // SetReadyCallback's
};

}  // namespace vd::mux
