#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "core/base/json_get.h"
#include "core/base/jsonw.h"

namespace vd {

// The event side of the line protocol on standard output, and the reader
// that splits standard input into command lines.

// Longest command line that is taken; a longer one ends the core.
inline constexpr size_t kMaxLine = 1 << 20;

// Splits a byte source into lines. Lines end at "\n"; a "\r" before it is
// dropped; a last line without "\n" counts when the input ends.
class LineReader {
 public:
  enum class Result { kLine, kEnd, kTooLong };
  // read: fills up to n bytes, returns the count, 0 at the end, < 0 on error.
  explicit LineReader(std::function<long(char*, size_t)> read, size_t maxLine = kMaxLine)
      : read_(std::move(read)), max_(maxLine) {}
  Result next(std::string& line);

 private:
  std::function<long(char*, size_t)> read_;
  size_t max_;
  std::string buf_;   // bytes read and not yet handed out
  size_t scanned_ = 0;  // bytes of buf_ known to hold no "\n"
  bool eof_ = false;
};

// The event output: one JSON line per event on standard output, or to a sink
// of the tests' own.
class Events {
 public:
  using Sink = std::function<void(const std::string&)>;
  Events() = default;
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // Writes one event line: the members plus "ev" = name, compact, sorted. An
  // event that cannot be encoded is dropped.
  void emit(const std::string& name, JValue members = JValue::map());
  // Holds the event lock for the rest of the process: no event line can
  // start after this, and none is left half written.
  void lockForExit();
  // Tests take the lines here instead of standard output; null: standard
  // output again.
  void setSink(Sink sink);

 private:
  std::mutex mu_;
  Sink sink_;  // guarded by mu_
};

}  // namespace vd
