#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/net/conn.h"

namespace vd {

// Where frames are written to, and read from.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Error Write(const uint8_t* p, size_t n) = 0;
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Exactly n bytes, or errEof (nothing read) / errUnexpectedEof (cut short)
  // or the connection's own error.
  virtual Error ReadFull(uint8_t* p, size_t n) = 0;
};

// A read buffer over a connection.
class BufReader : public ByteReader {
 public:
  BufReader(Conn& c, size_t size) : c_(c), buf_(size) {}
  IoResult Read(uint8_t* p, size_t n);
  Error ReadFull(uint8_t* p, size_t n) override;
  // Makes sure at least one byte is buffered and returns the first one.
  Error Peek(uint8_t& first);
  // Bytes received and not yet handed out.
  size_t Buffered() const { return end_ - pos_; }
  // Takes up to n buffered bytes without reading more.
  size_t TakeBuffered(uint8_t* p, size_t n);

 private:
  Error fill();
  Conn& c_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

// A write buffer over a connection. Bytes reach the connection on Flush, or
// when the buffer runs full.
class BufWriter : public ByteWriter {
 public:
  BufWriter(Conn& c, size_t size) : c_(c), buf_(size) {}
  Error Write(const uint8_t* p, size_t n) override;
  Error Flush();
  size_t Buffered() const { return len_; }

 private:
  Conn& c_;
  std::vector<uint8_t> buf_;
  size_t len_ = 0;
  Error err_;  // a failed write sticks: later writes fail alike
};

}  // namespace vd
