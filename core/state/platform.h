#pragma once

#include <cstddef>
#include <functional>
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
bool startSignalWatcher(std::function<void()> onSignal);
// Raises the soft limit of open files to the hard limit.
void raiseFileLimit();
// Ends the process at once, without running static destructors.
[[noreturn]] void exitNow(int code);

// Whole writes to the standard streams; a broken pipe is ignored.
void writeStdout(std::string_view s);
void writeStderr(std::string_view s);
// A failure that nobody waits for, as one line on standard error: "what:
// message". Nothing when there is no error.
void logFailure(std::string_view what, const Error& err);
// One read from standard input: bytes read, 0 at the end, -1 on an error.
long readStdin(char* buf, size_t n);

}  // namespace vd
