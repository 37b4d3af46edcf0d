#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/socket.h"
#include "core/base/time.h"

typedef struct bio_st BIO;

namespace vd::tlsutil {

// Received bytes on their way from the socket to OpenSSL. OpenSSL takes them
// from [pos, end); the one task receiving fills the room behind end, which
// OpenSSL never touches, so the socket call needs no lock.
struct InBuffer {
  explicit InBuffer(size_t capacity) : buf(capacity) {}
  std::vector<uint8_t> buf;  // never resized
  size_t pos = 0, end = 0;
  bool eof = false;  // the peer ended the stream after these bytes
  size_t held() const { return end - pos; }
};

// A BIO that hands OpenSSL the bytes of in and appends what OpenSSL sends to
// out, so that no SSL call ever waits for or calls into the socket. It owns
// neither; each use of it and of both buffers must be serialised by its caller.
BIO* newBufferBio(InBuffer* in, std::vector<uint8_t>* out);

// Non-blocking socket calls. They never raise SIGPIPE.
enum class SockStatus { kOk, kAgain, kEof, kError };
struct SockResult {
  SockStatus status;
  size_t n = 0;
  int err = 0;  // errno for kError
};
SockResult sockRecv(int fd, uint8_t* p, size_t n);
SockResult sockSend(int fd, const uint8_t* p, size_t n);

}  // namespace vd::tlsutil
