#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/base/time.h"
#include "core/json/json_get.h"
#include "core/json/jsonw.h"
#include "core/state/line_queue.h"
#include "core/state/platform.h"
#include "core/sync/mutex.h"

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
  std::string buf_;     // bytes read and not yet handed out
  size_t scanned_ = 0;  // bytes of buf_ known to hold no "\n"
  bool eof_ = false;
};

// The event output: one JSON line per event on standard output, or to a sink
// of the tests' own.
//
// Lines are written by a thread of the output's own, in the order emit took
// them, each whole; emit never waits for the reader. A reader that stops
// reading loses what does not fit in the pipe and the queue: such lines are
// dropped whole, never waited for. The events whose newest line says all
// (state, stats, diag) are never lost that way: the newest of each that did
// not fit is written once the reader has caught up.
class Events {
 public:
  using Sink = std::function<void(const std::string&)>;
  // Bytes of lines that may wait for the reader.
  static constexpr size_t kMaxQueued = 1 << 20;

  Events() = default;
  // Stops the writer; lines still waiting are dropped.
  ~Events();
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // Writes one event line: the members plus "ev" = name, compact, sorted. An
  // event that cannot be encoded is dropped.
  void emit(const std::string& name, JValue members = JValue::map());
  // For the end of the process: takes no more lines, and waits until those
  // taken are written, at most `limit`. No line starts after the wait that
  // could be left half written.
  void finish(Clock::duration limit);
  // Tests take the lines here instead of standard output; null: standard
  // output again.
  void setSink(Sink sink);
  // Tests write the lines to an output of their own; before the first line.
  void setOutput(std::unique_ptr<LineOutput> out);

 private:
  void writeLoop();

  Mutex mu_;
  CondVar cv_;
  Sink sink_ GUARDED_BY(mu_);
  std::unique_ptr<LineOutput> out_;  // set under mu_ before the writer starts
  std::thread writer_;               // started under mu_ with the first line
  LineQueue queue_ GUARDED_BY(mu_){kMaxQueued};
  bool writing_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;    // no more lines
  bool broken_ GUARDED_BY(mu_) = false;    // the output is gone
  bool stopping_ GUARDED_BY(mu_) = false;  // the writer ends
  bool dropNoted_ GUARDED_BY(mu_) = false;
};

}  // namespace vd
