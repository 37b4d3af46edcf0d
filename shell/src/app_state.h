#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "core/sync/mutex.h"
#include "shell/src/child_process.h"
#include "shell/src/core_writer.h"

namespace vd::shell {

// The tray's toggle entry and the tray icon, as the shared state knows
// them. Called on the event-loop thread only.
class ToggleEntry {
 public:
  virtual ~ToggleEntry() = default;
  virtual void set_text(const std::string& text) = 0;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual void set_tooltip(const std::string& text) = 0;
};

// The running core child and what is known about it.
struct CoreProcess {
  // The core's input; none when closed. Shared with a stop that waits for
  // its "quit" to be written.
  std::shared_ptr<CoreWriter> stdin_writer;
  std::unique_ptr<Child> child;  // the running core; none when there is none
  uint64_t generation = 0;       // counts successful starts
  bool want_running = false;     // a core is wanted
  bool quitting = false;         // the shell is ending; never cleared
};

template <typename T>
struct Locked {
  Mutex mu;
  T value GUARDED_BY(mu){};
};

// The shell's shared state. Each field has its own mutex, and no code path
// holds two of them at once.
struct AppState {
  static constexpr size_t kBacklog = 50;

  Locked<std::deque<std::string>> pending_lines;  // oldest first
  Locked<ToggleEntry*> drasso_item;
  Locked<CoreProcess> core_process;
  Locked<TrayIcon*> tray;
  Locked<bool> drasso_on;
  Locked<bool> page_ready;
};

}  // namespace vd::shell
