/*
 * Parses the page's JSON messages and dispatches them by type, coercing each value the way the
 * page's script would, so values of odd types are read rather than refused. "copy" goes straight
 * to the clipboard. Every other type goes through vd_msg to the core supervisor, the desktop host
 * or the tray and line relay. Known types answer true, start and stop only after their job's
 * completion runs; unknown ones answer false.
 */
#include "shell/src/bridge.h"

#include <cstdio>

#include "shell/src/app_info.h"

namespace vd::shell {

namespace {

using json = nlohmann::json;

// Script falsiness for JSON values: null, false, 0 and "" count as falsy, while objects and arrays
// never do, even when empty.
bool falsy(const json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) ||
         (v.is_number() && v.get<double>() == 0) ||
         (v.is_string() && v.get_ref<const std::string&>().empty());
}

// String(v) of the page's script language.
std::string js_string(const json& v) {
  // Arrays join their elements with commas and print null elements as empty, so ["menubar"] gives
  // "menubar" and [1,null,2] gives "1,,2". Numbers and booleans take dump()'s text, so 12 gives
  // "12".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "null";
  if (v.is_object()) return "[object Object]";
  if (v.is_array()) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      if (!v[i].is_null()) out += js_string(v[i]);
    }
    return out;
  }
  return v.dump();
}

// Missing keys and non-objects yield a reference to a static null, so lookups can be chained
// without checks.
const json& member(const json& obj, const char* key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// rfind starting at 0 can match only at the start of s.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::string PageBridge::page_text(const json& v) { return falsy(v) ? "" : js_string(v); }

std::string PageBridge::url_arg(const json& data) {
  const json& u = member(data, "url");
  return u.is_string() ? u.get<std::string>() : "";
}

std::string PageBridge::menubar_tooltip(const json& data) {
  const json& d = member(data, "down");
  double down = d.is_number() ? d.get<double>() : 0.0;
  const json& o = member(data, "on");
  bool on = o.is_boolean() && o.get<bool>();
  const json& b = member(data, "bonded");
  bool bonded = b.is_boolean() && b.get<bool>();

  // Large enough for %.0f of the largest double, about 309 digits.
  char speed[400];
  // The branch is chosen before rounding: 99.96 gives "100,0" and 1234.6 gives "1235". Below 100
  // the number keeps one decimal, written with a comma. A down that is not a number counts as 0,
  // and on and bonded count only when they are real booleans.
  if (down >= 100) {
    std::snprintf(speed, sizeof speed, "%.0f", down);
  } else {
    std::snprintf(speed, sizeof speed, "%.1f", down);
    for (char* p = speed; *p; ++p) {
      if (*p == '.') *p = ',';
    }
  }
  std::string tip = std::string(kProductName) + " · " + (bonded ? "⚡ " : "↓ ") + speed + " Mbit/s";
  if (on) tip += " · Drasso an";
  return tip;
}

void PageBridge::handle_message(const std::string& message_json, Reply reply) {
  json m = json::parse(message_json, nullptr, false);
  // Text that does not parse, a falsy value or a non-object becomes an empty object, whose type
  // coerces to "" and is answered false.
  if (m.is_discarded() || falsy(m) || !m.is_object()) m = json::object();
  const json& type = member(m, "type");
  // Only an exact string matches here. A type such as ["copy"] reaches vd_msg, which has no copy
  // branch, and is answered false.
  if (type.is_string() && type.get_ref<const std::string&>() == "copy") {
    host_.copy_text(page_text(member(member(m, "data"), "text")));
    reply(true);
    return;
  }
  const json& data = member(m, "data");
  // Falsy data becomes an empty object, so the handlers always get something member can read.
  vd_msg(page_text(type), falsy(data) ? json::object() : data, std::move(reply));
}

void PageBridge::vd_msg(const std::string& t, const json& data, Reply reply) {
  if (t == "cmd") {
    core_.send_to_core(data);
    reply(true);
  } else if (t == "open") {
    std::string url = url_arg(data);
    // The prefix check is case-sensitive; any other address is dropped but still answered true.
    if (starts_with(url, "https://") || starts_with(url, "http://")) host_.open_url(url);
    reply(true);
  } else if (t == "start") {
    // reply moves into done, so the page's promise settles only after the core has started or
    // stopped on the job's thread.
    host_.run_job([this] { core_.start_core(); }, [reply = std::move(reply)] { reply(true); });
  } else if (t == "stop") {
    host_.run_job([this] { core_.stop_core(false); }, [reply = std::move(reply)] { reply(true); });
  } else if (t == "menubar") {
    menubar(data);
    reply(true);
  } else {
    reply(false);
  }
}

void PageBridge::menubar(const json& data) {
  std::string tip = menubar_tooltip(data);
  {
    // The tray lock ends before set_drasso, so only one mutex is ever held. A null tray skips the
    // tooltip, but the state is still set.
    MutexLock lock(state_.tray.mu);
    if (TrayIcon* tray = state_.tray.value) tray->set_tooltip(tip);
  }
  const json& o = member(data, "on");
  relay_.set_drasso(o.is_boolean() && o.get<bool>());
}

}  // namespace vd::shell
