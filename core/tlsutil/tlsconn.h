#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "core/base/owned.h"
#include "core/net/conn.h"
#include "core/net/socket.h"
#include "core/sync/context.h"
#include "core/sync/mutex.h"
#include "core/tlsutil/socketbio.h"

namespace vd::tlsutil {

using SslPtr = Owned<SSL, SSL_free>;
using SslCtxPtr = Owned<SSL_CTX, SSL_CTX_free>;

// The lock around the SSL calls. They only do crypto work on buffers, so a
// task that finds it taken watches it for a moment before it sleeps (a
// sleep and a wake-up cost more than the wait), and a long holder can see
// that somebody waits.
class CAPABILITY("mutex") SslMutex {
 public:
  void lock() ACQUIRE();
  void unlock() RELEASE() { mu_.unlock(); }
  bool waited() const { return waiting_.load(std::memory_order_relaxed) > 0; }
  // For a callback the analysis cannot see called under the lock.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
  std::atomic<int> waiting_{0};
};

class SCOPED_CAPABILITY SslLock {
 public:
  explicit SslLock(SslMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~SslLock() RELEASE() { mu_.unlock(); }
  SslLock(const SslLock&) = delete;
  SslLock& operator=(const SslLock&) = delete;

 private:
  SslMutex& mu_;
};

// A TLS connection over one socket, safe for one reading and one writing task
// at once. OpenSSL allows no two calls on one SSL object at a time, and in TLS
// 1.3 a read may write, so every SSL call runs under mu_. OpenSSL works on
// buffers only (socketbio.h): the socket calls and the waits for the socket
// happen outside mu_, so mu_ is only ever held for the crypto work and the
// reader and the writer hardly hold each other up; a writer stuck on a full
// send buffer never holds up the reader.
//
// Deadlines are absolute and apply to calls that start after they are set
// and to calls already waiting, which follow a deadline set or moved
// meanwhile. After a write timed out the connection is only good for Close.
class TlsConn : public Conn {
 public:
  // How much the connection holds for its records from the start: kFull for
  // a tunnel, kSmall for one that may never get that far (a server's
  // connection before its hello), which grows its input buffer only as far
  // as the record under way needs and lets OpenSSL free its own buffers
  // while they are empty, until ReserveBuffers.
  enum class Buffers { kFull, kSmall };
  // Takes both. The SSL object must not have a BIO yet.
  TlsConn(std::unique_ptr<SocketConn> sock, SslPtr ssl, Buffers buffers = Buffers::kFull);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // The handshake in the role the SSL object was set up for, bounded by the
  // context's deadline and cancellation.
  Error Handshake(const Context::Ptr& ctx);
  // The handshake without waiting, for a caller that watches PollFd: true
  // once it is done; false while it waits for the peer (readable) or for
  // the socket to take what it sent (WritePending).
  Result<bool> TryHandshake();
  // The buffers of kFull, for a connection that now carries a tunnel. Takes
  // effect at the next receive; a call from any task.
  void ReserveBuffers();

  IoResult Read(uint8_t* p, size_t n) override;
  IoResult Write(const uint8_t* p, size_t n) override;
  using Conn::Write;
  // Without waiting: records are received and sent as far as the socket
  // allows at once; a write takes up to 64 KiB while nothing of an earlier
  // one waits. A read that finds no whole record tells the socket how many
  // bytes the record still needs, so that it is not woken for less.
  int PollFd() const override { return sock_->fd(); }
  IoResult TryRead(uint8_t* p, size_t n) override;
  IoResult TryWrite(const uint8_t* p, size_t n) override;
  bool WritePending() override;
  // Marks the connection dead and shuts the socket down both ways, which wakes
  // every blocked call. Sends no close_notify. The handle and the SSL object
  // are released only by the destructor.
  void Close() override;
  // Sends close_notify, then shuts the socket's sending side. Reading goes on.
  Error CloseWrite() override;
  bool CanHalfClose() const override { return true; }
  void SetReadDeadline(Deadline d) override;
  void SetWriteDeadline(Deadline d) override;
  // Bytes received and not yet handed out: a decrypted record not fully
  // read, or received bytes not yet decrypted (a record still incomplete).
  // A caller that watches PollFd looks at this first: bytes that came with
  // the last ones it took are not shown by the handle again.
  bool HasPending() override { return pending_.load(std::memory_order_acquire); }
  void SetUnsentLimit(int bytes) override { sock_->SetUnsentLimit(bytes); }
  std::string RemoteAddr() const override { return sock_->RemoteAddr(); }
  std::string LocalAddr() const override { return sock_->LocalAddr(); }

  // Whether the handshake resumed an earlier session.
  bool sessionReused() const;

  // For the certificate check, which runs inside the handshake (under mu_):
  // its text replaces the library's when the handshake fails.
  static TlsConn* fromSsl(SSL* ssl);
  void setVerifyError(std::string msg) {
    mu_.assertHeld();
    verifyError_ = std::move(msg);
  }

 private:
  enum class Op { kRead, kWrite, kHandshake, kShutdown };
  // One pass over the records received so far.
  struct Decrypted {
    size_t got = 0;
    int sslErr = 0;  // SSL_ERROR_NONE
    Error fail;
    uint64_t gen = 0;  // rxGen_ at the end
    bool produced = false;
  };
  Decrypted decrypt(uint8_t* p, size_t n);
  // One receive from the socket, by the task that has the turn.
  enum class Rx { kGot, kAgain, kFailed };
  Rx receiveOnce(uint64_t seen, Error& err, const char* what);
  // receiveOnce without waiting for the turn (kAgain when another task has
  // it); on kAgain the socket is told how much the record still needs.
  Error receiveNow(uint64_t seen, Rx& got, const char* what);
  // A write-side call (write, close_notify, handshake): runs the SSL call,
  // sends what it produced and receives what it asks for until it succeeds
  // or fails for good.
  Error drive(Op op, const uint8_t* buf, size_t n, size_t& moved, const WaitUntil& until)
      EXCLUDES(mu_);
  // The error of a failed SSL call; runs under mu_ right after it.
  Error failure(Op op, int sslErr) REQUIRES(mu_);
  // Receives more bytes for OpenSSL, waiting for them at most until the
  // deadline. Returns at once when bytes arrived since the caller saw
  // rxGen_ == seen.
  Error receive(uint64_t seen, const WaitUntil& until, const char* what) EXCLUDES(mu_);
  // The turn to receive from the socket; false when the deadline passed
  // while another task had it.
  bool takeRxTurn(const WaitUntil& until) EXCLUDES(mu_);
  void giveRxTurn();
  // Sends what OpenSSL produced until all of it is out or the deadline passes.
  Error flush(const WaitUntil& until) EXCLUDES(mu_);
  // The same under txMu_; without wait only what the socket takes at once.
  Error sendLocked(bool wait, const WaitUntil& until) REQUIRES(txMu_) EXCLUDES(mu_);
  // Whether flush(false) left bytes that wait for the socket to take them.
  bool txStuck();
  // After an SSL call that may have produced bytes, on a reading task: sends
  // them unless a sender is at work and will take them along.
  void flushAfterRead();

  std::unique_ptr<SocketConn> sock_;

  mutable SslMutex mu_;
  const SslPtr ssl_ GUARDED_BY(mu_);          // calls
  InBuffer in_;                               // guarded by mu_, except the room the receiver fills;
                                              // resized only by the task with the receive turn
  std::vector<uint8_t> out_ GUARDED_BY(mu_);  // bytes OpenSSL made, not yet taken for sending
  bool sending_ GUARDED_BY(mu_) = false;      // a sender will look at out_ again
  uint64_t rxGen_ GUARDED_BY(mu_) = 0;        // counts the receptions
  Error readErr_ GUARDED_BY(mu_);             // a read failure after bytes were handed out
  std::string verifyError_ GUARDED_BY(mu_);
  std::atomic<bool> pending_{false};

  // The turn of the one task that receives from the socket, held across its
  // wait. Only another task that needs received bytes to go on ever waits
  // for it, under its own deadline: a deadline setter wakes it to look again.
  Mutex rxGateMu_;
  CondVar rxGateCv_;
  bool rxBusy_ GUARDED_BY(rxGateMu_) = false;
  Error rxErr_;       // guarded by the turn: a failed receive sticks
  RecordEdge edge_;   // guarded by the turn
  int lowWater_ = 1;  // guarded by the turn: what the socket was told

  // Held by the one task sending to the socket. A writer holds it across its
  // wait; a reader only takes it when it is free and never waits with it.
  Mutex txMu_;
  std::vector<uint8_t> tx_ GUARDED_BY(txMu_);  // taken from out_, being sent
  size_t txPos_ GUARDED_BY(txMu_) = 0;
  Error txErr_ GUARDED_BY(txMu_);  // a failed send sticks

  std::atomic<bool> small_{false};  // Buffers::kSmall until ReserveBuffers
  std::atomic<bool> dead_{false};
  std::atomic<bool> writeClosed_{false};  // CloseWrite ran
  std::atomic<bool> writeBroken_{false};  // a write timed out
};

}  // namespace vd::tlsutil
