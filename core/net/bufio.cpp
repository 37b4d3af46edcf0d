/*
 * BufReader hands out bytes between pos_ and end_ and refills buf_ only once it is drained;
 * BufWriter gathers bytes up to len_ and sends them on Flush or when the buffer is full. Each
 * passes a large transfer straight to the connection when nothing is buffered. A writer's first
 * error stays in err_ and is returned by every later call.
 */
#include "core/net/bufio.h"

#include <cstring>

namespace vd {

Error BufReader::fill() {
  // The buffer is drained, so both indices restart at the front and the read gets the whole
  // buffer.
  if (pos_ == end_) pos_ = end_ = 0;
  IoResult r = c_.Read(buf_.data() + end_, buf_.size() - end_);
  end_ += r.n;
  if (r.n > 0) return Error();
  // Zero bytes with no error from the connection is still reported as end of stream.
  return r.err ? r.err : errEof();
}

IoResult BufReader::Read(uint8_t* p, size_t n) {
  if (n == 0) return {};
  if (pos_ == end_) {
    // A large read skips the buffer.
    if (n >= buf_.size()) return c_.Read(p, n);
    if (Error e = fill()) return {0, e};
  }
  size_t k = TakeBuffered(p, n);
  return {k, Error()};
}

size_t BufReader::TakeBuffered(uint8_t* p, size_t n) {
  size_t k = end_ - pos_;
  if (k > n) k = n;
  if (k > 0) std::memcpy(p, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

Error BufReader::ReadFull(uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    IoResult r = Read(p + got, n - got);
    got += r.n;
    // This is checked before the error, so bytes that complete the request count as success even
    // if an error came with them.
    if (got >= n) break;
    if (r.err) {
      if (r.err.is_eof() && got > 0) return errUnexpectedEof();
      return r.err;
    }
  }
  return Error();
}

Error BufReader::Peek(uint8_t& first) {
  if (pos_ == end_) {
    if (Error e = fill()) return e;
  }
  first = buf_[pos_];
  return Error();
}

Error BufWriter::Write(const uint8_t* p, size_t n) {
  if (err_) return err_;
  while (n > 0) {
    size_t room = buf_.size() - len_;
    if (len_ == 0 && n >= buf_.size()) {
      // Nothing buffered and more than fits: straight to the connection.
      IoResult r = c_.Write(p, n);
      if (r.err) err_ = r.err;
      return r.err;
    }
    size_t k = n < room ? n : room;
    std::memcpy(buf_.data() + len_, p, k);
    len_ += k;
    p += k;
    n -= k;
    if (len_ == buf_.size()) {
      if (Error e = Flush()) return e;
    }
  }
  return Error();
}

Error BufWriter::Flush() {
  if (err_) return err_;
  if (len_ == 0) return Error();
  IoResult r = c_.Write(buf_.data(), len_);
  if (r.err) {
    err_ = r.err;
    return r.err;
  }
  len_ = 0;
  return Error();
}

}  // namespace vd
