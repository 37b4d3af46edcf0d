#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "core/base/error.h"

namespace vd {

// Process-level facilities of the operating system that the core needs.

// Blocks the signals that end the core (interrupt, terminate, hang-up, quit)
// in the calling thread; threads started afterwards inherit the mask, so only
// the watcher takes them.
// Broken-pipe signals are ignored process-wide.
void prepareSignals();
// Starts the task that waits for the first of those signals and then calls
// onSignal once. Later signals have no further effect.
[[nodiscard]] bool startSignalWatcher(std::function<void()> onSignal);
// Raises the soft limit of open files to the hard limit.
void raiseFileLimit();
// Ends the process at once, without running static destructors.
[[noreturn]] void exitNow(int code);

// Whole writes to the standard streams; a broken pipe is ignored.
void writeStdout(std::string_view s);
void writeStderr(std::string_view s);
// Where the event lines go: standard output, written by one thread only.
// Each line is written whole or not at all, also when the process ends while
// it waits: on a pipe a line goes in only once the pipe has room for all of
// it.
class LineOutput {
 public:
  enum class Result { kWritten, kBroken, kTooLong, kStopped };
  virtual ~LineOutput() = default;
  // Writes one line, waiting for room as long as it takes. kBroken: the
  // output is gone (nothing can be written any more); kTooLong: the line can
  // never be written in one piece; kStopped: stop() was called, and the line
  // was not written.
  [[nodiscard]] virtual Result write(std::string_view line) = 0;
  // Ends a wait of write from another thread, and every later one.
  virtual void stop() = 0;
};
// Standard output.
std::unique_ptr<LineOutput> standardOutputLines();
// A descriptor of the tests' own (a pipe's write end); the caller keeps it
// open while the output lives.
std::unique_ptr<LineOutput> lineOutputOn(int fd);

// A failure that nobody waits for, as one line on standard error: "what:
// message". Nothing when there is no error.
void logFailure(std::string_view what, const Error& err);
// One read from standard input: bytes read, 0 at the end, -1 on an error.
long readStdin(char* buf, size_t n);

}  // namespace vd
