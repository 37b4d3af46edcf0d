/*
 * Provides an OpenSSL BIO that works on two caller-owned buffers instead of a socket. Reads take
 * bytes from an InBuffer starting at its pos, writes append to a byte vector, and the caller moves
 * data between those buffers and the network. RecordEdge follows TLS record framing across
 * arbitrary chunks by counting header and body bytes.
 */
#include "core/tlsutil/socketbio.h"

#include <algorithm>
#include <cstring>

#include <openssl/bio.h>

namespace vd::tlsutil {

namespace {

struct Buffers {
  InBuffer* in;
  std::vector<uint8_t>* out;
};

Buffers* buffers(BIO* b) { return static_cast<Buffers*>(BIO_get_data(b)); }

int bufWrite(BIO* b, const char* p, int n) {
  BIO_clear_retry_flags(b);
  if (n <= 0) return 0;
  std::vector<uint8_t>& out = *buffers(b)->out;
  // As bytes, so that the copy is one memmove.
  const auto* q = reinterpret_cast<const uint8_t*>(p);
  out.insert(out.end(), q, q + n);
  return n;
}

int bufRead(BIO* b, char* p, int n) {
  BIO_clear_retry_flags(b);
  if (n <= 0) return 0;
  InBuffer& in = *buffers(b)->in;
  size_t k = std::min(in.held(), static_cast<size_t>(n));
  if (k == 0) {
    if (in.eof) return 0;
    // No bytes yet and no end of input: the retry flag makes OpenSSL report that it wants to read
    // rather than fail.
    BIO_set_retry_read(b);
    return -1;
  }
  std::memcpy(p, in.buf.data() + in.pos, k);
  in.pos += k;
  return static_cast<int>(k);
}

long bufCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: {
      // OpenSSL asks this to tell a peer's FIN from a failed read.
      InBuffer& in = *buffers(b)->in;
      return in.eof && in.held() == 0 ? 1 : 0;
    }
    case BIO_CTRL_PENDING: return static_cast<long>(buffers(b)->in->held());
    case BIO_CTRL_WPENDING: return static_cast<long>(buffers(b)->out->size());
    default: return 0;
  }
}

int bufCreate(BIO* b) {
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return 1;
}

int bufDestroy(BIO* b) {
  // Frees only the Buffers pair; the InBuffer and the vector stay with the caller.
  delete buffers(b);
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* method() {
  // Built once through static initialisation, which is thread-safe; a failed BIO_meth_new leaves
  // nullptr cached for every later call.
  static BIO_METHOD* const m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vd buffers");
    if (!bm) return bm;
    BIO_meth_set_write(bm, bufWrite);
    BIO_meth_set_read(bm, bufRead);
    BIO_meth_set_ctrl(bm, bufCtrl);
    BIO_meth_set_create(bm, bufCreate);
    BIO_meth_set_destroy(bm, bufDestroy);
    return bm;
  }();
  return m;
}

}  // namespace

void RecordEdge::feed(const uint8_t* p, size_t n) {
  while (n > 0) {
    if (bodyLeft_ > 0) {
      size_t k = std::min(n, bodyLeft_);
      bodyLeft_ -= k;
      p += k;
      n -= k;
      continue;
    }
    hdr_[hdrGot_++] = *p++;
    n--;
    if (hdrGot_ == kHeader) {
      // Type, version, then the length of what follows.
      bodyLeft_ = static_cast<size_t>(hdr_[3]) << 8 | hdr_[4];
      hdrGot_ = 0;
    }
  }
}

// The bytes still needed to finish the current body or header; at a record boundary this is the
// whole header length.
size_t RecordEdge::missing() const {
  if (bodyLeft_ > 0) return bodyLeft_;
  return kHeader - hdrGot_;
}

BIO* newBufferBio(InBuffer* in, std::vector<uint8_t>* out) {
  BIO_METHOD* m = method();
  if (!m) return nullptr;
  BIO* b = BIO_new(m);
  if (!b) return nullptr;
  BIO_set_data(b, new Buffers{in, out});
  // init is set only after the data is attached, so the BIO is never usable without its buffers.
  BIO_set_init(b, 1);
  return b;
}

}  // namespace vd::tlsutil
