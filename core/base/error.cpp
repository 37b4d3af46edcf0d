/*
 * Builds the standard Error values, each a fresh object with its kind and fixed text, plus the
 * errno and free-text forms.
 */
#include "core/base/error.h"

#include <system_error>

namespace vd {

Error errEof() { return Error(ErrKind::kEof, "EOF"); }
Error errUnexpectedEof() { return Error(ErrKind::kUnexpectedEof, "unexpected EOF"); }
Error errClosedPipe() { return Error(ErrKind::kClosedPipe, "io: read/write on closed pipe"); }
Error errTimeout() { return Error(ErrKind::kTimeout, "i/o timeout"); }
Error errCanceled() { return Error(ErrKind::kCanceled, "operation was canceled"); }
Error errReset() { return Error(ErrKind::kReset, "Verbindung wurde zurückgesetzt"); }
Error errSessionClosed() {
  return Error(ErrKind::kSessionClosed, "Velquin-Drasso-Sitzung ist geschlossen");
}
Error errBadFrame() { return Error(ErrKind::kBadFrame, "velquin-drasso: ungültiger Rahmen"); }

Error errFromErrno(int err, std::string_view op) {
  std::string msg(op);
  // Without an operation name the text is the system message alone; with op "connect" it reads
  // "connect: " followed by that message.
  if (!msg.empty()) msg += ": ";
  msg += std::system_category().message(err);
  return Error(ErrKind::kIo, std::move(msg));
}

Error errOther(std::string msg) { return Error(ErrKind::kOther, std::move(msg)); }

}  // namespace vd
