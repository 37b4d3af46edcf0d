#pragma once

#include <cstddef>
#include <functional>

namespace vd {

// Stack sizes for our tasks. Network tasks need little; command tasks parse
// and build JSON and get the system's usual size.
inline constexpr size_t kSmallStack = 256 * 1024;
inline constexpr size_t kLargeStack = 8 * 1024 * 1024;

// Tells the processor that the caller spins, waiting for another thread.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Runs fn on a detached thread of its own. Returns false when no thread could
// be started (fn is then not run). An exception that escapes fn ends only fn,
// and is reported on standard error.
[[nodiscard]] bool spawn(std::function<void()> fn, size_t stackBytes = kSmallStack);

// Runs fn; an exception that escapes it is reported on standard error and
// swallowed. False when fn failed that way, so its owner can recover.
bool runReported(const std::function<void()>& fn);
void reportTaskFailure(const char* what);

}  // namespace vd
