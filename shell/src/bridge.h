#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/src/app_state.h"
#include "shell/src/core_process.h"
#include "shell/src/line_relay.h"

namespace vd::shell {

// What the page bridge needs of the desktop.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  // Opens an address in the user's browser; errors are ignored.
  virtual void open_url(const std::string& url) = 0;
  virtual void copy_text(const std::string& text) = 0;
  // Runs job on a thread of its own, then done on the event-loop thread.
  virtual void run_job(std::function<void()> job, std::function<void()> done) = 0;
};

// The page's messages to the shell. Runs on the event-loop thread.
class PageBridge {
 public:
  // true: the message type is known (the page's promise resolves with true);
  // false: it is not (the promise is rejected with "unknown").
  using Reply = std::function<void(bool known)>;

  PageBridge(AppState& state, CoreSupervisor& core, LineRelay& relay, BridgeHost& host)
      : state_(state), core_(core), relay_(relay), host_(host) {}

  // One message as the page posted it, in JSON.
  void handle_message(const std::string& message_json, Reply reply);

  // The tray tooltip for a "menubar" message.
  static std::string menubar_tooltip(const nlohmann::json& data);
  // The text under "url" of an object; otherwise empty.
  static std::string url_arg(const nlohmann::json& data);
  // A value converted to text as the page's script would: String(v || "").
  static std::string page_text(const nlohmann::json& v);

 private:
  void vd_msg(const std::string& t, const nlohmann::json& data, Reply reply);
  void menubar(const nlohmann::json& data);

  AppState& state_;
  CoreSupervisor& core_;
  LineRelay& relay_;
  BridgeHost& host_;
};

}  // namespace vd::shell
