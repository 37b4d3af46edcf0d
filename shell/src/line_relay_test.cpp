/*
 * Drives LineRelay against a fake page that records scripts and a fake tray entry that records
 * texts. received() turns each script back into the line it carries, so the tests compare lines
 * rather than script text. The tests cover holding and replaying lines around page loads, the
 * toggle following state lines, foreign and missing windows, and ASCII-only scripts that carry
 * hostile lines as data.
 */
#include "shell/src/line_relay.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vd::shell {
namespace {

class FakePage : public PageView {
 public:
  Page page() override { return shown; }
  void run_script(const std::string& script) override { scripts.push_back(script); }
  // The lines the page's VD_ev got, read back out of the scripts.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    const std::string head = "window.VD_ev && window.VD_ev(JSON.parse(";
    for (const auto& s : scripts) {
      // rfind from position 0 checks that the script starts with the head.
      EXPECT_EQ(s.rfind(head, 0), 0u) << s;
      EXPECT_EQ(s.substr(s.size() - 2), "))");
      // What lies between the head and the closing "))" is a JSON string literal, and parsing it
      // gives the line back.
      out.push_back(nlohmann::json::parse(s.substr(head.size(), s.size() - head.size() - 2)));
    }
    return out;
  }
  Page shown = Page::kOurs;
  std::vector<std::string> scripts;
};

class FakeToggle : public ToggleEntry {
 public:
  void set_text(const std::string& t) override { texts.push_back(t); }
  std::vector<std::string> texts;
};

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MutexLock lock(state_.drasso_item.mu);
    state_.drasso_item.value = &toggle_;
  }
  bool drasso_on() {
    MutexLock lock(state_.drasso_on.mu);
    return state_.drasso_on.value;
  }
  // Numbered lines with no state mark, so only the relay's buffering decides what arrives.
  static std::string n(int i) { return "{\"ev\":\"n\",\"i\":" + std::to_string(i) + "}"; }

  AppState state_;
  FakePage page_;
  FakeToggle toggle_;
  LineRelay relay_{state_, page_};
};

TEST_F(RelayTest, LinesWaitForThePageAndOnlyTheNewestFiftyAreKept) {
  // Fifty-one lines arrive before any load, and the limit keeps 2 to 51; 52 then goes straight to
  // the loaded page.
  for (int i = 1; i <= 51; ++i) relay_.handle_core_line(n(i));
  EXPECT_TRUE(page_.scripts.empty());
  relay_.page_finished();
  relay_.handle_core_line(n(52));
  std::vector<std::string> want;
  for (int i = 2; i <= 52; ++i) want.push_back(n(i));
  EXPECT_EQ(page_.received(), want);
}

TEST_F(RelayTest, LinesDuringAReloadReachTheNewPageInOrder) {
  relay_.page_finished();
  relay_.handle_core_line(n(1));
  // page_started clears page_ready, so 2 and 3 wait, and on page_finished they reach the page
  // after 1.
  relay_.page_started();
  relay_.handle_core_line(n(2));
  relay_.handle_core_line(n(3));
  EXPECT_EQ(page_.received(), std::vector<std::string>{n(1)});
  relay_.page_finished();
  EXPECT_EQ(page_.received(), (std::vector<std::string>{n(1), n(2), n(3)}));
}

TEST_F(RelayTest, StateLinesSetTheToggleEvenBeforeThePageHasLoaded) {
  // Each case is checked on its own result, and a state line without the drasso key counts as off.
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {R"({"drasso":true,"ev":"state","pmode":"main"})", true, "Drasso ausschalten"},
      {R"({"drasso":false,"ev":"state","pmode":"main"})", false, "Drasso einschalten"},
      {R"({"drasso":true,"ev":"state"})", true, "Drasso ausschalten"},
      {R"({"ev":"state"})", false, "Drasso einschalten"},
  };
  for (const auto& [line, on, text] : cases) {
    relay_.handle_core_line(line);
    EXPECT_EQ(drasso_on(), on) << line;
    EXPECT_EQ(toggle_.texts.back(), text) << line;
  }
  EXPECT_TRUE(page_.scripts.empty());
}

TEST_F(RelayTest, OtherEventsLeaveTheToggleAlone) {
  relay_.handle_core_line(R"({"drasso":true,"ev":"state"})");
  // A stats line with drasso false, and a toast whose message holds an escaped copy of the state
  // mark, match no mark, so the toggle keeps its one text.
  for (const char* line :
       {R"({"drasso":false,"ev":"stats"})", R"({"ev":"toast","msg":"\"ev\":\"stat"})",
        R"({"ev":"setup","pct":5})"}) {
    relay_.handle_core_line(line);
  }
  EXPECT_TRUE(drasso_on());
  EXPECT_EQ(toggle_.texts.size(), 1u);
}

TEST_F(RelayTest, ForeignPageGetsNoLinesButTheAppsPageDoesLater) {
  // A foreign page holds lines back even when it is loaded; they reach the app's page after its
  // reload.
  page_.shown = PageView::Page::kForeign;
  relay_.page_finished();
  relay_.handle_core_line(n(1));
  EXPECT_TRUE(page_.scripts.empty());
  page_.shown = PageView::Page::kOurs;
  relay_.page_started();
  relay_.page_finished();
  EXPECT_EQ(page_.received(), std::vector<std::string>{n(1)});
}

TEST_F(RelayTest, NoWindowDropsTheLine) {
  // With no window the line is dropped, so the later load has nothing to replay.
  page_.shown = PageView::Page::kGone;
  relay_.page_finished();
  relay_.handle_core_line(n(1));
  page_.shown = PageView::Page::kOurs;
  relay_.page_finished();
  EXPECT_TRUE(page_.scripts.empty());
}

TEST(EventScriptTest, LinesGoInAsDataInPlainAscii) {
  // Lines that could close a script tag, carry raw multibyte UTF-8, or hold quotes, a backtick and
  // a template opener.
  for (std::string line : {std::string(R"({"msg":"</script><script>alert(1)</script>"})"),
                           std::string("{\"msg\":\"a\xE2\x80\xA8"
                                       "b\xE2\x80\xA9"
                                       "c ä ⚡\"}"),
                           std::string(R"({"msg":"\"'\\`${x}"})")}) {
    std::string script = LineRelay::event_script(line);
    for (unsigned char c : script) EXPECT_LT(c, 0x80) << script;
    FakePage page;
    page.scripts.push_back(script);
    EXPECT_EQ(page.received(), std::vector<std::string>{line});
  }
}

}  // namespace
}  // namespace vd::shell
