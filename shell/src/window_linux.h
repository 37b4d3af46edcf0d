#pragma once

#include <functional>
#include <string>

#include "shell/src/bridge.h"
#include "shell/src/line_relay.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace vd::shell {

// The one main window with the web view that shows the app's page. Every
// call, and every handler it installs, runs on the event-loop thread.
class MainWindow : public PageView {
 public:
  MainWindow() = default;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Makes the window and loads the page. The window is shown with the page's
  // first complete frame, or kRevealBoundMs after it was made when the page
  // does not get that far. False when the window cannot be made.
  [[nodiscard]] bool build(GtkApplication* app, LineRelay& relay, PageBridge& bridge,
                           std::function<void(const std::string&)> open_url);
  // Runs after the user closed the window, which is hidden by then.
  void on_closed(std::function<void()> fn) { on_closed_ = std::move(fn); }
  // Unminimizes, shows and focuses the window.
  void show();

  static constexpr unsigned kRevealBoundMs = 2000;
  // Shows the window and switches the page to a view of its own.
  void go(const std::string& view);

  Page page() override;
  void run_script(const std::string& script) override;

 private:
  friend struct WindowSignals;

  // Shows the window for the first time.
  void reveal();

  GtkWidget* window_ = nullptr;
  // Without accelerated compositing the page is drawn into this offscreen
  // window until the first reveal, so the window's first frame is the page's.
  GtkWidget* stage_ = nullptr;
  bool revealed_ = false;
  unsigned reveal_timer_ = 0;
  WebKitWebView* view_ = nullptr;
  LineRelay* relay_ = nullptr;
  PageBridge* bridge_ = nullptr;
  std::function<void(const std::string&)> open_url_;
  std::function<void()> on_closed_;
};

}  // namespace vd::shell
