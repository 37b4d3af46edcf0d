#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/conn.h"
#include "core/base/context.h"
#include "core/base/socket.h"

typedef struct ssl_st SSL;

namespace vd::tlsutil {

// A TLS connection over one socket, safe for one reading and one writing task
// at once. OpenSSL allows no two calls on one SSL object at a time, and in TLS
// 1.3 a read may write, so every SSL call runs non-blocking under mu_ and the
// waits for the socket happen outside it: a writer stuck on a full send buffer
// never holds up the reader.
//
// Deadlines are absolute and apply to calls that start after they are set;
// a call already waiting keeps the deadline it started with. After a write
// timed out the connection is only good for Close.
class TlsConn : public Conn {
 public:
  // Takes both. The SSL object must not have a BIO yet.
  TlsConn(std::unique_ptr<SocketConn> sock, SSL* ssl);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // The handshake in the role the SSL object was set up for, bounded by the
  // context's deadline and cancellation.
  Error Handshake(const Context::Ptr& ctx);

  IoResult Read(uint8_t* p, size_t n) override;
  IoResult Write(const uint8_t* p, size_t n) override;
  using Conn::Write;
  // Marks the connection dead and shuts the socket down both ways, which wakes
  // every blocked call. Sends no close_notify. The handle and the SSL object
  // are released only by the destructor.
  void Close() override;
  // Sends close_notify, then shuts the socket's sending side. Reading goes on.
  Error CloseWrite() override;
  bool CanHalfClose() const override { return true; }
  void SetReadDeadline(Deadline d) override { sock_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { sock_->SetWriteDeadline(d); }
  // Bytes received and held by OpenSSL (a decrypted record not fully read,
  // or a record still incomplete).
  bool HasPending() override;
  std::string RemoteAddr() const override { return sock_->RemoteAddr(); }
  std::string LocalAddr() const override { return sock_->LocalAddr(); }

  // Whether the handshake resumed an earlier session.
  bool sessionReused();

  // For the certificate check, which runs inside the handshake (under mu_):
  // its text replaces the library's when the handshake fails.
  static TlsConn* fromSsl(SSL* ssl);
  void setVerifyError(std::string msg) { verifyError_ = std::move(msg); }

 private:
  enum class Op { kRead, kWrite, kHandshake, kShutdown };
  // Runs one SSL call until it succeeds or fails for good, waiting for the
  // socket after WANT_READ/WANT_WRITE. moved gets the bytes it moved.
  Error drive(Op op, uint8_t* buf, size_t n, size_t& moved, Deadline d, int cancelFd);
  // The error of a failed call; runs under mu_ right after it.
  Error failure(Op op, int sslErr);

  std::unique_ptr<SocketConn> sock_;
  std::mutex mu_;
  SSL* const ssl_;            // calls guarded by mu_
  std::string verifyError_;   // guarded by mu_
  std::atomic<bool> dead_{false};
  std::atomic<bool> writeClosed_{false};  // CloseWrite ran
  std::atomic<bool> writeBroken_{false};  // a write timed out
};

}  // namespace vd::tlsutil
