#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace vd {

// What went wrong, as far as callers need to tell failures apart. The text
// travels with it; user-facing texts are German and set by whoever made it.
enum class ErrKind {
  kNone = 0,
  kEof,            // the peer ended the stream cleanly
  kUnexpectedEof,  // the stream ended in the middle of a unit (frame, header)
  kClosedPipe,     // use after our own close or half-close
  kTimeout,        // a deadline passed
  kCanceled,       // the caller's context was cancelled
  kReset,          // "Verbindung wurde zurückgesetzt"
  kSessionClosed,  // "Velquin-Drasso-Sitzung ist geschlossen"
  kBadFrame,       // "velquin-drasso: ungültiger Rahmen"
  kTls,            // TLS library or pin failure
  kIo,             // a system call failed (errno)
  kOther,
};

// Marked so that no result is dropped unseen: a caller either handles it or
// says in a comment why it may be dropped.
class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(ErrKind kind, std::string msg) : kind_(kind), msg_(std::move(msg)) {}

  // True when this holds an error.
  explicit operator bool() const { return kind_ != ErrKind::kNone; }
  bool ok() const { return kind_ == ErrKind::kNone; }

  ErrKind kind() const { return kind_; }
  const std::string& message() const { return msg_; }

  bool is_eof() const { return kind_ == ErrKind::kEof; }
  bool is_timeout() const { return kind_ == ErrKind::kTimeout; }

 private:
  ErrKind kind_ = ErrKind::kNone;
  std::string msg_;
};

// The standard errors. Their texts are never shown to the user on their own.
Error errEof();
Error errUnexpectedEof();
Error errClosedPipe();
Error errTimeout();
Error errCanceled();
Error errReset();
Error errSessionClosed();
Error errBadFrame();
// From an errno value; op names the failed call ("connect", "bind").
Error errFromErrno(int err, std::string_view op);
Error errOther(std::string msg);

// A value and the error that came instead of it: the value is meaningful only
// without the error. Like Error, it cannot be dropped unseen.
template <class T>
struct [[nodiscard]] Result : std::pair<T, Error> {
  using std::pair<T, Error>::pair;
  Result(std::pair<T, Error> p) : std::pair<T, Error>(std::move(p)) {}
};

// The result of one read or write: n bytes moved, and possibly an error.
// n > 0 may come together with an error (a partial write).
struct IoResult {
  size_t n = 0;
  Error err;
};

}  // namespace vd
