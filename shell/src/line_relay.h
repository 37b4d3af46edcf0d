#pragma once

#include <string>

#include "shell/src/app_state.h"

namespace vd::shell {

// The main window's web view, as the relay sees it.
class PageView {
 public:
  enum class Page {
    kGone,     // no main window
    kForeign,  // the window shows something other than the app's own page
    kOurs,     // the app's own page
  };
  virtual ~PageView() = default;
  virtual Page page() = 0;
  // Evaluates a script in the page; nothing waits for its result.
  virtual void run_script(const std::string& script) = 0;
};

// Hands the core's lines to the page, keeping the newest of them while the
// page is not loaded, and follows the feature's on/off state for the tray.
// Runs on the event-loop thread only, so lines keep the core's order.
class LineRelay {
 public:
  LineRelay(AppState& state, PageView& page) : state_(state), page_(page) {}

  void handle_core_line(const std::string& line);
  // The page in the main window started or finished loading.
  void page_started();
  void page_finished();
  // Records the feature's state and shows it in the tray's toggle entry.
  void set_drasso(bool on);

  // The script that hands one line to the page: the line goes in as a string
  // and is parsed there as data, never run as code.
  static std::string event_script(const std::string& line);

 private:
  AppState& state_;
  PageView& page_;
};

}  // namespace vd::shell
