#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/time.h"
#include "core/net/socket.h"

typedef struct bio_st BIO;

namespace vd::tlsutil {

// Received bytes on their way from the socket to OpenSSL. OpenSSL takes them
// from [pos, end); the one task receiving fills the room behind end, which
// OpenSSL never touches, so the socket call needs no lock.
struct InBuffer {
  explicit InBuffer(size_t capacity) : buf(capacity) {}
  // Moved or grown only by the task that receives, under the lock that
  // OpenSSL runs under, while none of its room is handed out.
  std::vector<uint8_t> buf;
  size_t pos = 0, end = 0;
  bool eof = false;  // the peer ended the stream after these bytes
  size_t held() const { return end - pos; }
};

// Follows the TLS record boundaries in the bytes received on a connection,
// from its first byte on.
class RecordEdge {
 public:
  void feed(const uint8_t* p, size_t n);
  // Bytes the record under way still needs to be whole; a header's worth
  // between records, the rest of the header while only part of it is in.
  size_t missing() const;

 private:
  static constexpr size_t kHeader = 5;
  uint8_t hdr_[kHeader] = {};
  size_t hdrGot_ = 0;
  size_t bodyLeft_ = 0;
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
