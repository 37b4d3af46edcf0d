/*
 * Drives PageBridge with raw JSON text through a real CoreSupervisor and LineRelay. One fake
 * desktop records the opened addresses, copied text and core lines, and a fake tray records its
 * tooltip and toggle text. post turns the reply into 1, 0 or -1, so each test can check the answer
 * next to its side effects. Tooltip formatting is tested directly on the static method.
 */
#include "shell/src/bridge.h"

#include <gtest/gtest.h>

namespace vd::shell {
namespace {

using json = nlohmann::json;

class FakeDesktop : public BridgeHost, public CoreHost, public PageView {
 public:
  void open_url(const std::string& url) override { opened.push_back(url); }
  void copy_text(const std::string& text) override { copied.push_back(text); }
  // Runs the job and then its completion on the calling thread, so start and stop answer before
  // post returns.
  void run_job(std::function<void()> job, std::function<void()> done) override {
    job();
    done();
  }
  void handle_core_line(std::string line) override { lines.push_back(line); }
  // A path that cannot exist makes every start fail, which the supervisor reports as
  // kMissingCoreLine through handle_core_line.
  std::string core_program() override { return "/nonexistent/velquin-drasso-core"; }
  std::string data_dir() override { return "/nonexistent/Velquin Drasso"; }
  Page page() override { return Page::kOurs; }
  void run_script(const std::string&) override {}

  std::vector<std::string> opened, copied, lines;
};

// One object stands for both the tray icon and its toggle entry, so set_tray stores it under both
// locks.
class FakeTray : public TrayIcon, public ToggleEntry {
 public:
  void set_tooltip(const std::string& t) override { tooltip = t; }
  void set_text(const std::string& t) override { text = t; }
  std::string tooltip, text;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { set_tray(&tray_); }
  // The tray and its toggle, as the desktop side sets them.
  void set_tray(FakeTray* tray) {
    {
      MutexLock lock(state_.tray.mu);
      state_.tray.value = tray;
    }
    MutexLock lock(state_.drasso_item.mu);
    state_.drasso_item.value = tray;
  }
  bool drasso_on() {
    MutexLock lock(state_.drasso_on.mu);
    return state_.drasso_on.value;
  }
  // The answer to one message: 1 true, 0 "unknown", -1 none (yet).
  int post(const std::string& message) {
    int answer = -1;
    bridge_.handle_message(message, [&](bool known) { answer = known ? 1 : 0; });
    return answer;
  }

  AppState state_;
  FakeDesktop desk_;
  FakeTray tray_;
  // Members are built in declaration order, so state_ and desk_ exist before the supervisor, relay
  // and bridge that hold references to them.
  CoreSupervisor core_{state_, desk_};
  LineRelay relay_{state_, desk_};
  PageBridge bridge_{state_, core_, relay_, desk_};
};

// Covers the rounding edge at 100 and the decimal comma. Fields of the wrong type count as 0 or
// false, and an array as data counts as having no fields.
TEST(MenubarTooltipTest, Formats) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"down":87.46,"bonded":true,"on":true})", "Velquin Drasso · ⚡ 87,5 Mbit/s · Drasso an"},
      {R"({"down":250.4,"bonded":false,"on":false})", "Velquin Drasso · ↓ 250 Mbit/s"},
      {R"({"down":99.96})", "Velquin Drasso · ↓ 100,0 Mbit/s"},
      {R"({"down":100})", "Velquin Drasso · ↓ 100 Mbit/s"},
      {R"({"down":1234.6})", "Velquin Drasso · ↓ 1235 Mbit/s"},
      {R"({"down":7})", "Velquin Drasso · ↓ 7,0 Mbit/s"},
      {R"({})", "Velquin Drasso · ↓ 0,0 Mbit/s"},
      {R"({"down":"87"})", "Velquin Drasso · ↓ 0,0 Mbit/s"},
      {R"({"down":50,"bonded":"true","on":"true"})", "Velquin Drasso · ↓ 50,0 Mbit/s"},
      {R"({"down":50,"bonded":1,"on":1})", "Velquin Drasso · ↓ 50,0 Mbit/s"},
      {R"([1])", "Velquin Drasso · ↓ 0,0 Mbit/s"},
  };
  for (const auto& [data, want] : cases)
    EXPECT_EQ(PageBridge::menubar_tooltip(json::parse(data)), want) << data;
}

// The toggle text and drasso_on come from the relay's set_drasso, reached through "on".
TEST_F(BridgeTest, MenubarSetsTooltipStateAndToggle) {
  EXPECT_EQ(post(R"({"type":"menubar","data":{"down":87.46,"bonded":true,"on":true}})"), 1);
  EXPECT_EQ(tray_.tooltip, "Velquin Drasso · ⚡ 87,5 Mbit/s · Drasso an");
  EXPECT_EQ(tray_.text, "Drasso ausschalten");
  EXPECT_TRUE(drasso_on());
  EXPECT_EQ(post(R"({"type":"menubar","data":{"down":250.4,"on":false}})"), 1);
  EXPECT_EQ(tray_.text, "Drasso einschalten");
  EXPECT_FALSE(drasso_on());
}

TEST_F(BridgeTest, MenubarBeforeTheTrayStillSetsTheState) {
  set_tray(nullptr);
  EXPECT_EQ(post(R"({"type":"menubar","data":{"on":true}})"), 1);
  EXPECT_TRUE(drasso_on());
}

// Covers case-sensitive types, missing, empty or null types, and messages that are not objects or
// are not JSON. It also covers a type that is itself an object, which coerces to "[object
// Object]".
TEST_F(BridgeTest, UnknownTypesAreRejected) {
  for (const char* m : {R"({"type":"Start"})", R"({"type":""})", R"({"data":{}})", "null", "0",
                        "false", "\"start\"", "[]", "5", R"({"type":"nope","data":1})",
                        R"({"type":null})", R"({"type":{"t":"cmd"}})", "not json"}) {
    EXPECT_EQ(post(m), 0) << m;
  }
  EXPECT_TRUE(desk_.opened.empty());
  EXPECT_TRUE(desk_.copied.empty());
}

TEST_F(BridgeTest, TypesAreReadAsThePageScriptWould) {
  // String(["menubar"]) is "menubar" in the page's script language.
  EXPECT_EQ(post(R"({"type":["menubar"],"data":{"on":true}})"), 1);
  EXPECT_TRUE(drasso_on());
}

// Every case answers true, and only addresses with a lowercase http or https prefix reach the
// browser.
TEST_F(BridgeTest, OpenHandsOnlyWebAddressesToTheBrowser) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.org/a?b=1", true}, {"http://example.org/", true},
      {"HTTP://example.org/", false},      {"ftp://example.org/", false},
      {"mailto:x@example.org", false},     {"", false},
  };
  for (const auto& [url, opens] : cases) {
    desk_.opened.clear();
    json m = {{"type", "open"}, {"data", {{"url", url}}}};
    EXPECT_EQ(post(m.dump()), 1) << url;
    EXPECT_EQ(desk_.opened, opens ? std::vector<std::string>{url} : std::vector<std::string>{});
  }
  // A url that is not a string, or no data at all, gives an empty address, which opens nothing.
  EXPECT_EQ(post(R"({"type":"open","data":{"url":5}})"), 1);
  EXPECT_EQ(post(R"({"type":"open"})"), 1);
  EXPECT_TRUE(desk_.opened.empty());
}

// A number is copied as its text; a missing text or missing data copies an empty string.
TEST_F(BridgeTest, CopyGoesToTheClipboard) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"copy","data":{"text":"abc"}})", "abc"},
      {R"({"type":"copy","data":{"text":12}})", "12"},
      {R"({"type":"copy","data":{}})", ""},
      {R"({"type":"copy"})", ""},
  };
  for (const auto& [m, text] : cases) {
    desk_.copied.clear();
    EXPECT_EQ(post(m), 1) << m;
    EXPECT_EQ(desk_.copied, std::vector<std::string>{text}) << m;
  }
}

TEST_F(BridgeTest, StartWithoutTheCoreProgramAnswersTrueAndReportsIt) {
  EXPECT_EQ(post(R"({"type":"start","data":{}})"), 1);
  EXPECT_EQ(desk_.lines, std::vector<std::string>{kMissingCoreLine});
  // stop and cmd answer true even with no core running.
  EXPECT_EQ(post(R"({"type":"stop"})"), 1);
  EXPECT_EQ(post(R"({"type":"cmd","data":{"cmd":"state"}})"), 1);
}

}  // namespace
}  // namespace vd::shell
