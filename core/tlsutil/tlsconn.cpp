#include "core/tlsutil/tlsconn.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/sync/thread.h"
#include "core/tlsutil/tlserror.h"

namespace vd::tlsutil {

namespace {

// Received bytes wait here for OpenSSL: one socket call takes whatever has
// arrived, many records at a time.
constexpr size_t kInBuffer = 256 * 1024;
// A connection with small buffers starts with this much and grows only to
// the largest TLS record (header, 2^14 bytes and 256 of protection).
constexpr size_t kSmallInBuffer = 2048;
constexpr size_t kLargestRecord = 5 + 16384 + 256;
// A write encrypts this much at a time and hands it to the socket in one call.
constexpr size_t kWritePiece = 64 * 1024;

int connIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

const char* opName(int op) {
  static const char* const names[] = {"read", "write", "handshake", "close"};
  return names[op];
}

// How long a task watches a taken SSL lock before it sleeps: about one
// record's crypto work.
constexpr auto kLockSpin = std::chrono::microseconds(20);

}  // namespace

void SslMutex::lock() {
  if (mu_.try_lock()) return;
  waiting_.fetch_add(1, std::memory_order_relaxed);
  const Clock::time_point end = Clock::now() + kLockSpin;
  bool got = false;
  for (unsigned i = 1; !(got = mu_.try_lock()); i++) {
    if (i % 32 == 0 && Clock::now() >= end) break;
    cpuRelax();
  }
  if (!got) mu_.lock();
  waiting_.fetch_sub(1, std::memory_order_relaxed);
}

TlsConn::TlsConn(std::unique_ptr<SocketConn> sock, SslPtr ssl, Buffers buffers)
    : sock_(std::move(sock)),
      ssl_(std::move(ssl)),
      in_(buffers == Buffers::kFull ? kInBuffer : kSmallInBuffer),
      small_(buffers == Buffers::kSmall) {
  // Tunnels carry small frames that must not wait for more (fails harmlessly
  // on a local socket pair).
  (void)sock_->setNoDelay(true);
  if (small_) {
    SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
  } else {
    out_.reserve(kWritePiece + 4096);
  }
  if (BIO* bio = newBufferBio(&in_, &out_)) SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_ex_data(ssl_.get(), connIndex(), this);
}

TlsConn::~TlsConn() = default;

TlsConn* TlsConn::fromSsl(SSL* ssl) {
  return static_cast<TlsConn*>(SSL_get_ex_data(ssl, connIndex()));
}

Error TlsConn::Handshake(const Context::Ptr& ctx) {
  if (Error e = ctx->err()) return e;
  size_t moved = 0;
  WaitUntil until;
  until.fixed = ctx->deadline();
  until.cancelFd = ctx->cancelEvent()->pollFd();
  return drive(Op::kHandshake, nullptr, 0, moved, until);
}

Result<bool> TlsConn::TryHandshake() {
  for (;;) {
    if (dead_.load()) return {false, errClosedPipe()};
    int rc, sslErr = SSL_ERROR_NONE;
    Error fail;
    uint64_t gen;
    {
      SslLock lock(mu_);
      ERR_clear_error();
      rc = SSL_do_handshake(ssl_.get());
      if (rc <= 0) {
        sslErr = SSL_get_error(ssl_.get(), rc);
        if (sslErr != SSL_ERROR_WANT_READ && sslErr != SSL_ERROR_WANT_WRITE)
          fail = failure(Op::kHandshake, sslErr);
      }
      pending_.store(in_.held() > 0 || SSL_has_pending(ssl_.get()) == 1, std::memory_order_release);
      gen = rxGen_;
    }
    if (fail) {
      // The alert that tells the peer why, if the socket takes it.
      flushAfterRead();
      return {false, fail};
    }
    {
      MutexLock tx(txMu_);
      if (Error e = sendLocked(false, WaitUntil())) return {false, e};
    }
    if (rc == 1) return {true, Error()};
    if (sslErr != SSL_ERROR_WANT_READ) continue;  // the buffer never refuses bytes
    Rx got;
    if (Error e = receiveNow(gen, got, "handshake")) return {false, e};
    if (got != Rx::kGot) return {false, Error()};
  }
}

void TlsConn::ReserveBuffers() {
  if (!small_.exchange(false)) return;
  SslLock lock(mu_);
  SSL_clear_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
  out_.reserve(kWritePiece + 4096);
}

Error TlsConn::receiveNow(uint64_t seen, Rx& got, const char* what) {
  got = Rx::kAgain;
  {
    MutexLock lk(rxGateMu_);
    if (rxBusy_) return Error();  // somebody receives: not driven by one task alone
    rxBusy_ = true;
  }
  struct Turn {
    TlsConn& c;
    ~Turn() { c.giveRxTurn(); }
  } turn{*this};
  Error err;
  got = receiveOnce(seen, err, what);
  if (got == Rx::kFailed) return err;
  if (got == Rx::kAgain) {
    // Nothing can be decrypted before the record under way is whole: the
    // socket need not say it is readable before then.
    const int want = static_cast<int>(edge_.missing());
    if (want != lowWater_ && !sock_->setRecvLowWater(want)) lowWater_ = want;
  }
  return Error();
}

void TlsConn::SetReadDeadline(Deadline d) {
  sock_->SetReadDeadline(d);
  // A task waiting for another's receive looks at its deadline again.
  { MutexLock g(rxGateMu_); }
  rxGateCv_.notifyAll();
}

void TlsConn::SetWriteDeadline(Deadline d) {
  sock_->SetWriteDeadline(d);
  { MutexLock g(rxGateMu_); }
  rxGateCv_.notifyAll();
}

TlsConn::Decrypted TlsConn::decrypt(uint8_t* p, size_t n) {
  Decrypted d;
  {
    SslLock lock(mu_);
    if (readErr_) {
      d.fail = readErr_;
      return d;
    }
    // Every whole record already received, as far as p has room.
    while (d.got < n) {
      // The error queue is per thread; stale entries would mislead SSL_get_error.
      ERR_clear_error();
      size_t k = 0;
      int rc = SSL_read_ex(ssl_.get(), p + d.got, n - d.got, &k);
      if (rc > 0) {
        d.got += k;
        // A writer waits (an ACK, say): what is here is enough for now.
        if (mu_.waited()) break;
        continue;
      }
      d.sslErr = SSL_get_error(ssl_.get(), rc);
      if (d.sslErr != SSL_ERROR_WANT_READ && d.sslErr != SSL_ERROR_WANT_WRITE) {
        // After bytes were handed out the failure waits for the next call.
        (d.got > 0 ? readErr_ : d.fail) = failure(Op::kRead, d.sslErr);
      }
      break;
    }
    pending_.store(in_.held() > 0 || SSL_has_pending(ssl_.get()) == 1, std::memory_order_release);
    d.gen = rxGen_;
    // A key update or an alert the read made.
    d.produced = !out_.empty() && !sending_;
  }
  if (d.produced) flushAfterRead();
  return d;
}

IoResult TlsConn::Read(uint8_t* p, size_t n) {
  if (n == 0) return {};
  WaitUntil until;
  until.slot = &sock_->readSlot();
  for (;;) {
    if (dead_.load()) return {0, errClosedPipe()};
    Decrypted d = decrypt(p, n);
    if (d.got > 0) return {d.got, Error()};
    if (d.fail) return {0, d.fail};
    if (d.sslErr == SSL_ERROR_WANT_READ) {
      if (Error e = receive(d.gen, until, "read")) return {0, e};
    }
  }
}

IoResult TlsConn::TryRead(uint8_t* p, size_t n) {
  if (n == 0) return {};
  for (;;) {
    if (dead_.load()) return {0, errClosedPipe()};
    Decrypted d = decrypt(p, n);
    if (d.got > 0) return {d.got, Error()};
    if (d.fail) return {0, d.fail};
    if (d.sslErr != SSL_ERROR_WANT_READ) return {};
    Rx got;
    if (Error e = receiveNow(d.gen, got, "read")) return {0, e};
    if (got != Rx::kGot) return {};
  }
}

IoResult TlsConn::Write(const uint8_t* p, size_t n) {
  if (writeClosed_.load()) return {0, errClosedPipe()};
  if (writeBroken_.load()) return {0, errTimeout()};
  WaitUntil until;
  until.slot = &sock_->writeSlot();
  size_t done = 0;
  while (done < n) {
    size_t k = 0;
    Error e = drive(Op::kWrite, p + done, std::min(n - done, kWritePiece), k, until);
    if (e) {
      // Part of a record may have gone out: nothing else may follow it.
      if (e.is_timeout()) writeBroken_.store(true);
      return {done, e};
    }
    done += k;
  }
  return {done, Error()};
}

IoResult TlsConn::TryWrite(const uint8_t* p, size_t n) {
  if (dead_.load() || writeClosed_.load()) return {0, errClosedPipe()};
  if (writeBroken_.load()) return {0, errTimeout()};
  MutexLock tx(txMu_);
  // What an earlier call left goes first; nothing new is taken behind it.
  if (Error e = sendLocked(false, WaitUntil())) return {0, e};
  if (txPos_ < tx_.size()) return {};
  if (n == 0) return {};
  size_t moved = 0;
  Error fail;
  {
    SslLock lock(mu_);
    if (!out_.empty()) return {};
    ERR_clear_error();
    int rc = SSL_write_ex(ssl_.get(), p, std::min(n, kWritePiece), &moved);
    if (rc <= 0) {
      moved = 0;
      int sslErr = SSL_get_error(ssl_.get(), rc);
      // The buffers refuse nothing, so only a failure ends a write here.
      if (sslErr != SSL_ERROR_WANT_READ && sslErr != SSL_ERROR_WANT_WRITE)
        fail = failure(Op::kWrite, sslErr);
    }
  }
  // What the call made (records, or the alert that tells the peer why).
  Error e = sendLocked(false, WaitUntil());
  if (fail) return {0, fail};
  return {moved, e};
}

bool TlsConn::WritePending() {
  MutexLock tx(txMu_);
  if (txErr_) return false;
  if (txPos_ < tx_.size()) return true;
  SslLock lock(mu_);
  return !out_.empty();
}

void TlsConn::Close() {
  dead_.store(true);
  sock_->Close();
}

Error TlsConn::CloseWrite() {
  if (dead_.load()) return errClosedPipe();
  if (writeClosed_.exchange(true)) return Error();
  size_t moved = 0;
  WaitUntil until;
  until.slot = &sock_->writeSlot();
  if (Error e = drive(Op::kShutdown, nullptr, 0, moved, until)) return e;
  return sock_->CloseWrite();
}

bool TlsConn::sessionReused() const {
  SslLock lock(mu_);
  return SSL_session_reused(ssl_.get()) == 1;
}

Error TlsConn::drive(Op op, const uint8_t* buf, size_t n, size_t& moved, const WaitUntil& until) {
  moved = 0;
  for (;;) {
    if (dead_.load()) return errClosedPipe();
    int sslErr = SSL_ERROR_NONE;
    Error fail;
    uint64_t gen;
    {
      SslLock lock(mu_);
      ERR_clear_error();
      int rc = 0;
      switch (op) {
        case Op::kWrite: rc = SSL_write_ex(ssl_.get(), buf, n, &moved); break;
        case Op::kHandshake: rc = SSL_do_handshake(ssl_.get()); break;
        case Op::kShutdown:
          // 0: our close_notify is out, the peer's is not in yet. Enough.
          rc = SSL_shutdown(ssl_.get());
          if (rc == 0) rc = 1;
          break;
        case Op::kRead: break;
      }
      if (rc <= 0) {
        moved = 0;
        sslErr = SSL_get_error(ssl_.get(), rc);
        if (sslErr != SSL_ERROR_WANT_READ && sslErr != SSL_ERROR_WANT_WRITE)
          fail = failure(op, sslErr);
      }
      pending_.store(in_.held() > 0 || SSL_has_pending(ssl_.get()) == 1, std::memory_order_release);
      gen = rxGen_;
    }
    if (fail) {
      // The alert that tells the peer why, if the socket takes it.
      flushAfterRead();
      return fail;
    }
    // What the call made goes out before the call counts as done.
    if (Error e = flush(until)) return e;
    if (sslErr == SSL_ERROR_NONE) return Error();
    if (sslErr == SSL_ERROR_WANT_READ) {
      if (Error e = receive(gen, until, opName(static_cast<int>(op)))) return e;
    }
    // WANT_WRITE: the buffer never refuses bytes and was just emptied; again.
  }
}

bool TlsConn::takeRxTurn(const WaitUntil& until) {
  MutexLock lk(rxGateMu_);
  for (;;) {
    if (!rxBusy_) {
      rxBusy_ = true;
      return true;
    }
    // Another task receives: what it brings in may be what this one needs.
    // It waits on the socket, so a Close wakes it and it lets go.
    const Deadline d = until.deadline();
    if (!hasDeadline(d)) {
      rxGateCv_.wait(lk);
    } else if (Clock::now() >= d) {
      return false;
    } else {
      (void)rxGateCv_.waitUntil(lk, d);
    }
  }
}

void TlsConn::giveRxTurn() {
  {
    MutexLock lk(rxGateMu_);
    rxBusy_ = false;
  }
  rxGateCv_.notifyAll();
}

TlsConn::Rx TlsConn::receiveOnce(uint64_t seen, Error& err, const char* what) {
  if (dead_.load()) {
    err = errClosedPipe();
    return Rx::kFailed;
  }
  if (rxErr_) {
    err = rxErr_;
    return Rx::kFailed;
  }
  uint8_t* room;
  size_t roomLen;
  {
    SslLock lock(mu_);
    if (rxGen_ != seen) return Rx::kGot;
    if (in_.eof) {
      err = errEof();
      return Rx::kFailed;
    }
    // OpenSSL asks for more only when no whole record is left, so at most
    // the start of one record moves.
    if (in_.pos > 0) {
      std::memmove(in_.buf.data(), in_.buf.data() + in_.pos, in_.held());
      in_.end -= in_.pos;
      in_.pos = 0;
    }
    // Only the task with the turn fills the buffer, so only it may move it.
    if (!small_.load()) {
      if (in_.buf.size() < kInBuffer) in_.buf.resize(kInBuffer);
    } else if (const size_t record = in_.held() + edge_.missing();
               record > in_.buf.size() && record <= kLargestRecord) {
      in_.buf.resize(record);
    }
    room = in_.buf.data() + in_.end;
    roomLen = in_.buf.size() - in_.end;
  }
  if (roomLen == 0) {
    err = rxErr_ = Error(ErrKind::kTls, "tls: Datensatz zu groß");
    return Rx::kFailed;
  }
  SockResult r = sockRecv(sock_->fd(), room, roomLen);
  if (r.status == SockStatus::kOk || r.status == SockStatus::kEof) {
    if (r.status == SockStatus::kOk) edge_.feed(room, r.n);
    SslLock lock(mu_);
    if (r.status == SockStatus::kOk) {
      in_.end += r.n;
      pending_.store(true, std::memory_order_release);
    } else {
      in_.eof = true;
    }
    rxGen_++;
    return Rx::kGot;
  }
  if (r.status == SockStatus::kError) {
    // Our own Close makes the calls blocked at that moment fail somehow.
    err = dead_.load() ? errClosedPipe() : (rxErr_ = errFromErrno(r.err, what));
    return Rx::kFailed;
  }
  return Rx::kAgain;
}

Error TlsConn::receive(uint64_t seen, const WaitUntil& until, const char* what) {
  if (!takeRxTurn(until)) return errTimeout();
  struct Turn {
    TlsConn& c;
    ~Turn() { c.giveRxTurn(); }
  } turn{*this};
  const int fd = sock_->fd();
  for (;;) {
    Error err;
    switch (receiveOnce(seen, err, what)) {
      case Rx::kGot: return Error();
      case Rx::kFailed: return err;
      case Rx::kAgain: break;
    }
    // Nothing there yet. Bytes a read made and the socket did not take go
    // out once it takes them.
    const bool out = txStuck();
    SocketReady w = waitSocket(fd, true, out, until);
    switch (w.result) {
      case WaitResult::kReady: break;
      case WaitResult::kTimeout: return errTimeout();
      case WaitResult::kCanceled: return errCanceled();
      case WaitResult::kError: return errFromErrno(errno, "poll");
    }
    if (out && w.writable) flushAfterRead();
  }
}

Error TlsConn::flush(const WaitUntil& until) {
  MutexLock tx(txMu_);
  return sendLocked(true, until);
}

Error TlsConn::sendLocked(bool wait, const WaitUntil& until) {
  const int fd = sock_->fd();
  auto stop = [this](Error e) {
    SslLock lock(mu_);
    sending_ = false;
    return e;
  };
  for (;;) {
    if (txPos_ == tx_.size()) {
      tx_.clear();
      txPos_ = 0;
      SslLock lock(mu_);
      if (out_.empty()) {
        sending_ = false;
        return Error();
      }
      // Swapped, not copied: OpenSSL goes on filling the other buffer.
      tx_.swap(out_);
      sending_ = true;
    }
    if (txErr_) return stop(txErr_);
    SockResult r = sockSend(fd, tx_.data() + txPos_, tx_.size() - txPos_);
    if (r.status == SockStatus::kOk) {
      txPos_ += r.n;
      continue;
    }
    if (r.status != SockStatus::kAgain) {
      txErr_ = dead_.load() ? errClosedPipe() : errFromErrno(r.err, "write");
      return stop(txErr_);
    }
    if (!wait) return stop(Error());
    switch (waitSocket(fd, false, true, until).result) {
      case WaitResult::kReady: break;
      case WaitResult::kTimeout: return stop(errTimeout());
      case WaitResult::kCanceled: return stop(errCanceled());
      case WaitResult::kError: return stop(errFromErrno(errno, "poll"));
    }
    if (dead_.load()) return stop(errClosedPipe());
  }
}

void TlsConn::flushAfterRead() {
  for (;;) {
    if (txMu_.tryLock()) {
      // A failure sticks for the writer to report.
      (void)sendLocked(false, WaitUntil());
      txMu_.unlock();
      return;
    }
    {
      // A sender holds the lock. It either looks at out_ again or is about
      // to let go, without waiting for anything.
      SslLock lock(mu_);
      if (sending_ || out_.empty()) return;
    }
    std::this_thread::yield();
  }
}

bool TlsConn::txStuck() {
  // Whoever holds it sends.
  if (!txMu_.tryLock()) return false;
  bool stuck = false;
  if (!txErr_) {
    if (txPos_ < tx_.size()) {
      stuck = true;
    } else {
      SslLock lock(mu_);
      stuck = !out_.empty() && !sending_;
    }
  }
  txMu_.unlock();
  return stuck;
}

Error TlsConn::failure(Op op, int sslErr) {
  // Our own Close makes the calls blocked at that moment fail somehow.
  if (dead_.load()) return errClosedPipe();
  switch (sslErr) {
    case SSL_ERROR_ZERO_RETURN:
      // close_notify, or (SSL_OP_IGNORE_UNEXPECTED_EOF) a plain FIN.
      return errEof();
    case SSL_ERROR_SYSCALL:
      // The buffers fail no call, so this is the end of the stream.
      if (ERR_peek_error() != 0) return tlsLibraryError();
      return errEof();
    case SSL_ERROR_SSL:
      if (op == Op::kHandshake && !verifyError_.empty()) return Error(ErrKind::kTls, verifyError_);
      return tlsLibraryError();
    default: return Error(ErrKind::kTls, "tls: unerwarteter Zustand");
  }
}

}  // namespace vd::tlsutil
