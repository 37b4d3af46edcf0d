/*
 * Sends each core line to the page as a script while page_ready is set and the page is the app's
 * own, and otherwise holds it in pending_lines. page_finished sets page_ready and replays the held
 * lines through handle_core_line, so they keep their order. State lines also update drasso_on and
 * the tray's text.
 */
#include "shell/src/line_relay.h"

#include <nlohmann/json.hpp>

namespace vd::shell {

namespace {

// Marks of a state line in the core's compact, key-sorted output.
constexpr char kStateMark[] = "\"ev\":\"state\"";
constexpr char kOnMark[] = "\"drasso\":true";

}  // namespace

std::string LineRelay::event_script(const std::string& line) {
  // An ASCII-only string literal: JSON's escapes are JavaScript's too.
  std::string literal = nlohmann::json(line).dump(-1, ' ', true);
  return "window.VD_ev && window.VD_ev(JSON.parse(" + literal + "))";
}

void LineRelay::set_drasso(bool on) {
  {
    MutexLock lock(state_.drasso_on.mu);
    state_.drasso_on.value = on;
  }
  MutexLock lock(state_.drasso_item.mu);
  if (ToggleEntry* item = state_.drasso_item.value) {
    item->set_text(on ? "Drasso ausschalten" : "Drasso einschalten");
  }
}

void LineRelay::handle_core_line(const std::string& line) {
  if (line.find(kStateMark) != std::string::npos) {
    set_drasso(line.find(kOnMark) != std::string::npos);
  }
  bool ready;
  {
    MutexLock lock(state_.page_ready.mu);
    ready = state_.page_ready.value;
  }
  if (ready) {
    switch (page_.page()) {
      // No window: the line is dropped, not kept.
      case PageView::Page::kGone: return;
      case PageView::Page::kOurs: page_.run_script(event_script(line)); return;
      case PageView::Page::kForeign:
        break;  // kept for the app's page, like lines before it has loaded
    }
  }
  MutexLock lock(state_.pending_lines.mu);
  auto& pending = state_.pending_lines.value;
  pending.push_back(line);
  while (pending.size() > AppState::kBacklog) pending.pop_front();
}

void LineRelay::page_started() {
  MutexLock lock(state_.page_ready.mu);
  state_.page_ready.value = false;
}

void LineRelay::page_finished() {
  {
    MutexLock lock(state_.page_ready.mu);
    state_.page_ready.value = true;
  }
  std::deque<std::string> lines;
  {
    MutexLock lock(state_.pending_lines.mu);
    // Swapped out before the replay, because handle_core_line takes this lock again for each line
    // it holds back.
    lines.swap(state_.pending_lines.value);
  }
  for (const auto& line : lines) handle_core_line(line);
}

}  // namespace vd::shell
