#pragma once

#include "core/base/error.h"

namespace vd::tlsutil {

// The first error in this thread's OpenSSL queue as "tls: <reason>", kind
// kTls; the queue is emptied.
Error tlsLibraryError();

}  // namespace vd::tlsutil
