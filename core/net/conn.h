#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/base/error.h"
#include "core/base/time.h"

namespace vd {

// A bidirectional byte stream: a TCP socket, a TLS connection or a stream of
// the multiplexer. One task may read while another writes.
class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to n bytes. Returns n > 0 without error, or 0 with an error
  // (end of stream, timeout at the read deadline, reset, ...).
  virtual IoResult Read(uint8_t* p, size_t n) = 0;
  // Writes all n bytes unless an error comes first; then n says how many went.
  virtual IoResult Write(const uint8_t* p, size_t n) = 0;
  // Ends the connection. Safe from any task; wakes every blocked call.
  // Calling it again does nothing.
  virtual void Close() = 0;
  // Shuts the sending direction and leaves the receiving one open.
  virtual Error CloseWrite() = 0;
  // Whether CloseWrite is a real half-close.
  virtual bool CanHalfClose() const = 0;
  // Absolute deadlines for later calls and for calls already blocked, which
  // follow a deadline set or moved meanwhile; kNoDeadline removes one. A
  // connection without a write deadline says so (a multiplexer stream, whose
  // writes wait only for the peer's window).
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }
  // Whether bytes already received sit inside the connection's own layers
  // (a TLS record decrypted but not yet read), invisible to a socket wait.
  virtual bool HasPending() { return false; }
  // Bytes written but not yet sent that the system may hold for the
  // connection's socket. A connection without a socket of its own, or one
  // that refuses the setting, goes on as it was.
  virtual void SetUnsentLimit(int bytes) {}

  // ---- Without waiting, for a caller on an event loop ----
  // The handle whose readiness the calls below follow; -1 for a connection
  // that has none and offers only the blocking calls above. They report
  // "nothing now" as 0 bytes without an error; the caller then waits for the
  // handle to become readable (TryRead) or writable (TryWrite). One task at a
  // time drives a connection this way, and not beside blocking calls.
  virtual int PollFd() const { return -1; }
  // What has arrived, up to n bytes; 0 and the error that ends reading (end
  // of stream, reset, ...) as Read reports it.
  virtual IoResult TryRead(uint8_t* p, size_t n);
  // Takes as many of the n bytes as it can at once. Bytes it took may still
  // wait inside the connection (WritePending); while any do, it takes
  // nothing new and only sends them on, so TryWrite(nullptr, 0) pushes them.
  virtual IoResult TryWrite(const uint8_t* p, size_t n);
  virtual bool WritePending() { return false; }
  // For a connection without a handle: fn runs whenever a TryRead or TryWrite
  // that found nothing to do may go on (a multiplexer stream, whose tasks call
  // it). Null removes it. False for a connection that offers no such call.
  virtual bool SetReadyCallback(std::function<void()> fn) { return false; }

  virtual std::string RemoteAddr() const { return std::string(); }
  virtual std::string LocalAddr() const { return std::string(); }

  IoResult Write(const std::string& s) {
    return Write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
};

using ConnPtr = std::shared_ptr<Conn>;

// Reads exactly n bytes. A stream that ends after some but not all bytes gives
// errUnexpectedEof; one that ends before the first byte gives errEof.
Error readFull(Conn& c, uint8_t* p, size_t n);

}  // namespace vd
