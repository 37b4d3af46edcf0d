/*
 * Turns the oldest OpenSSL error queued on this thread into a kTls Error. It prefers the library's
 * reason string and falls back to the formatted code text. The whole queue is cleared.
 */
#include "core/tlsutil/tlserror.h"

#include <openssl/err.h>

#include <string>

namespace vd::tlsutil {

Error tlsLibraryError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(ErrKind::kTls, "tls: Fehler ohne Angabe");
  const char* reason = ERR_reason_error_string(code);
  if (reason) return Error(ErrKind::kTls, std::string("tls: ") + reason);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(ErrKind::kTls, std::string("tls: ") + buf);
}

}  // namespace vd::tlsutil
