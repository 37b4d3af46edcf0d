#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vd::shell {

// A child process of the shell and its pipes. The process stays reserved
// (not reaped) until wait() or kill_and_wait(), so a test of whether it has
// ended can never hit a newer process that got the same id.
class Child {
 public:
  virtual ~Child() = default;
  // Whether the process has ended, without reaping it. An error counts as
  // still running.
  [[nodiscard]] virtual bool has_ended() = 0;
  // Waits until the process has ended and reaps it.
  virtual void wait() = 0;
  // Kills the process (one that has ended already is fine) and reaps it.
  virtual void kill_and_wait() = 0;
};

// The write end of a child's input pipe.
class InputPipe {
 public:
  virtual ~InputPipe() = default;
  // Writes all of data. False on any error, and when the child takes nothing
  // for `stall`: a child that stopped reading must not block the writer.
  [[nodiscard]] virtual bool write_all(std::string_view data, std::chrono::milliseconds stall) = 0;
  // Makes a write_all under way return false at once, and every later one;
  // from any thread.
  virtual void cancel() = 0;
};

// The read end of a child's output pipe.
class OutputPipe {
 public:
  virtual ~OutputPipe() = default;
  // Bytes read into buf; 0 at the end of the output; -1 on an error.
  // Interrupted reads are retried.
  [[nodiscard]] virtual long read(char* buf, size_t n) = 0;
};

struct PipedChild {
  std::unique_ptr<Child> child;
  std::unique_ptr<InputPipe> in;
  std::unique_ptr<OutputPipe> out;
};

// Starts program with args: standard input and output are pipes, standard
// error is the null device, and no other descriptor of the shell reaches it.
// The child gets the default signal dispositions and a process group of its
// own. Nothing when it cannot be started (a missing or broken program).
std::optional<PipedChild> spawn_piped(const std::string& program,
                                      const std::vector<std::string>& args);

// Like spawn_piped, with all three standard streams on the null device.
std::unique_ptr<Child> spawn_quiet(const std::string& program,
                                   const std::vector<std::string>& args);

}  // namespace vd::shell
