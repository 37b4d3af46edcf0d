#include "core/tlsutil/tlsconn.h"

#include <cerrno>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/tlsutil/socketbio.h"
#include "core/tlsutil/tlserror.h"

namespace vd::tlsutil {

namespace {

int connIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

}  // namespace

TlsConn::TlsConn(std::unique_ptr<SocketConn> sock, SSL* ssl) : sock_(std::move(sock)), ssl_(ssl) {
  // Tunnels carry small frames that must not wait for more (fails harmlessly
  // on a local socket pair).
  sock_->setNoDelay(true);
  if (BIO* bio = newSocketBio(sock_->fd())) SSL_set_bio(ssl_, bio, bio);
  // A write that could not finish is retried from a later position of the
  // same bytes; partial writes let the loop in Write go record by record.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_ex_data(ssl_, connIndex(), this);
}

TlsConn::~TlsConn() { SSL_free(ssl_); }

TlsConn* TlsConn::fromSsl(SSL* ssl) { return static_cast<TlsConn*>(SSL_get_ex_data(ssl, connIndex())); }

Error TlsConn::Handshake(const Context::Ptr& ctx) {
  if (Error e = ctx->err()) return e;
  size_t moved = 0;
  return drive(Op::kHandshake, nullptr, 0, moved, ctx->deadline(), ctx->cancelEvent()->pollFd());
}

IoResult TlsConn::Read(uint8_t* p, size_t n) {
  if (n == 0) return {};
  size_t got = 0;
  if (Error e = drive(Op::kRead, p, n, got, sock_->readDeadline(), -1)) return {0, e};
  return {got, Error()};
}

IoResult TlsConn::Write(const uint8_t* p, size_t n) {
  if (writeClosed_.load()) return {0, errClosedPipe()};
  if (writeBroken_.load()) return {0, errTimeout()};
  size_t done = 0;
  while (done < n) {
    size_t k = 0;
    // SSL_write_ex only reads the buffer.
    Error e = drive(Op::kWrite, const_cast<uint8_t*>(p + done), n - done, k,
                    sock_->writeDeadline(), -1);
    done += k;
    if (e) {
      // OpenSSL still holds the record it could not send: nothing else may
      // be written after it.
      if (e.is_timeout()) writeBroken_.store(true);
      return {done, e};
    }
  }
  return {done, Error()};
}

void TlsConn::Close() {
  dead_.store(true);
  sock_->Close();
}

Error TlsConn::CloseWrite() {
  if (dead_.load()) return errClosedPipe();
  if (writeClosed_.exchange(true)) return Error();
  size_t moved = 0;
  if (Error e = drive(Op::kShutdown, nullptr, 0, moved, sock_->writeDeadline(), -1)) return e;
  return sock_->CloseWrite();
}

bool TlsConn::HasPending() {
  std::lock_guard<std::mutex> lock(mu_);
  return SSL_has_pending(ssl_) == 1;
}

bool TlsConn::sessionReused() {
  std::lock_guard<std::mutex> lock(mu_);
  return SSL_session_reused(ssl_) == 1;
}

Error TlsConn::drive(Op op, uint8_t* buf, size_t n, size_t& moved, Deadline d, int cancelFd) {
  moved = 0;
  for (;;) {
    if (dead_.load()) return errClosedPipe();
    int sslErr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The error queue is per thread; stale entries would mislead SSL_get_error.
      ERR_clear_error();
      int rc = 0;
      switch (op) {
        case Op::kRead: rc = SSL_read_ex(ssl_, buf, n, &moved); break;
        case Op::kWrite: rc = SSL_write_ex(ssl_, buf, n, &moved); break;
        case Op::kHandshake: rc = SSL_do_handshake(ssl_); break;
        case Op::kShutdown:
          // 0: our close_notify is out, the peer's is not in yet. Enough.
          rc = SSL_shutdown(ssl_);
          if (rc == 0) rc = 1;
          break;
      }
      if (rc > 0) return Error();
      moved = 0;
      sslErr = SSL_get_error(ssl_, rc);
      if (sslErr != SSL_ERROR_WANT_READ && sslErr != SSL_ERROR_WANT_WRITE) return failure(op, sslErr);
    }
    // OpenSSL asked for the socket, so nothing it holds can serve the call:
    // wait outside the lock, so the other direction's calls go on meanwhile.
    switch (waitFd(sock_->fd(), sslErr == SSL_ERROR_WANT_WRITE, d, cancelFd)) {
      case WaitResult::kReady: break;
      case WaitResult::kTimeout: return errTimeout();
      case WaitResult::kCanceled: return errCanceled();
      case WaitResult::kError: return errFromErrno(errno, "poll");
    }
  }
}

Error TlsConn::failure(Op op, int sslErr) {
  // Our own Close makes the calls blocked at that moment fail somehow.
  if (dead_.load()) return errClosedPipe();
  switch (sslErr) {
    case SSL_ERROR_ZERO_RETURN:
      // close_notify, or (SSL_OP_IGNORE_UNEXPECTED_EOF) a plain FIN.
      return errEof();
    case SSL_ERROR_SYSCALL: {
      if (ERR_peek_error() != 0) return tlsLibraryError();
      int e = socketBioErrno(SSL_get_rbio(ssl_));
      if (e != 0) {
        const char* what = op == Op::kRead    ? "read"
                           : op == Op::kWrite ? "write"
                           : op == Op::kHandshake ? "handshake" : "close";
        return errFromErrno(e, what);
      }
      return errEof();
    }
    case SSL_ERROR_SSL:
      if (op == Op::kHandshake && !verifyError_.empty()) return Error(ErrKind::kTls, verifyError_);
      return tlsLibraryError();
    default:
      return Error(ErrKind::kTls, "tls: unerwarteter Zustand");
  }
}

}  // namespace vd::tlsutil
