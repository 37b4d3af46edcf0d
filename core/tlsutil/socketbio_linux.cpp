#include <errno.h>
#include <sys/socket.h>

#include <openssl/bio.h>

#include "core/tlsutil/socketbio.h"

namespace vd::tlsutil {

namespace {

struct SockState {
  int fd;
  bool eof = false;
  int lastErrno = 0;
};

SockState* state(BIO* b) { return static_cast<SockState*>(BIO_get_data(b)); }

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

int sockWrite(BIO* b, const char* p, int n) {
  SockState* s = state(b);
  BIO_clear_retry_flags(b);
  s->lastErrno = 0;
  ssize_t r = ::send(s->fd, p, static_cast<size_t>(n), MSG_NOSIGNAL);
  if (r >= 0) return static_cast<int>(r);
  s->lastErrno = errno;
  if (wouldBlock(errno)) BIO_set_retry_write(b);
  return -1;
}

int sockRead(BIO* b, char* p, int n) {
  SockState* s = state(b);
  BIO_clear_retry_flags(b);
  s->lastErrno = 0;
  if (n <= 0) return 0;
  ssize_t r = ::recv(s->fd, p, static_cast<size_t>(n), 0);
  if (r > 0) return static_cast<int>(r);
  if (r == 0) {
    s->eof = true;
    return 0;
  }
  s->lastErrno = errno;
  if (wouldBlock(errno)) BIO_set_retry_read(b);
  return -1;
}

long sockCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      // OpenSSL asks this to tell a peer's FIN from a failed read.
      return state(b)->eof ? 1 : 0;
    default:
      return 0;
  }
}

int sockCreate(BIO* b) {
  BIO_set_data(b, nullptr);
  BIO_set_init(b, 0);
  return 1;
}

int sockDestroy(BIO* b) {
  delete state(b);
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* method() {
  static BIO_METHOD* const m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vd socket");
    if (!bm) return bm;
    BIO_meth_set_write(bm, sockWrite);
    BIO_meth_set_read(bm, sockRead);
    BIO_meth_set_ctrl(bm, sockCtrl);
    BIO_meth_set_create(bm, sockCreate);
    BIO_meth_set_destroy(bm, sockDestroy);
    return bm;
  }();
  return m;
}

}  // namespace

BIO* newSocketBio(int fd) {
  BIO_METHOD* m = method();
  if (!m) return nullptr;
  BIO* b = BIO_new(m);
  if (!b) return nullptr;
  BIO_set_data(b, new SockState{fd});
  BIO_set_init(b, 1);
  return b;
}

int socketBioErrno(BIO* bio) {
  SockState* s = bio ? state(bio) : nullptr;
  return s ? s->lastErrno : 0;
}

}  // namespace vd::tlsutil
