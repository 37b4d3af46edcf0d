#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/src/app_state.h"

namespace vd::shell {

// The tray item with its menu, a StatusNotifierItem on the session bus. Every
// call, and every handler, runs on the event-loop thread.
class Tray {
 public:
  // Gets the id of the chosen menu entry; a click on the icon itself comes
  // as "open".
  using MenuHandler = std::function<void(const std::string& id)>;

  // Makes the item and stores its handles in the shared state. Without a
  // session bus the item exists but no tray host can show it. Nothing when
  // it cannot be made.
  static std::unique_ptr<Tray> create(AppState& state, MenuHandler on_menu);
  ~Tray();

  // Whether a tray host shows the item now: the item is registered with the
  // desktop's StatusNotifierWatcher, and that watcher has a host. Without
  // one, nothing on the desktop brings a hidden window back. Asks the
  // watcher, waiting for its answer.
  bool shown();

 private:
  struct Impl;
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vd::shell
