/*
 * Tests the engine's server-key decoding, its choice of which links carry a tunnel under each mode
 * and configuration, and that a runner whose task could not be started is not kept and is started
 * on a later manager pass. Each WantTunnels case rewrites the whole configuration through the
 * store's change call, so no setting carries over from one case to the next.
 */
#include "core/engine/engine.h"

#include <gtest/gtest.h>

#include "core/base/test_seams_testing.h"
#include "core/links/links_testing.h"
#include "core/state/state.h"
#include "core/sync/thread_testing.h"

namespace vd {
namespace {

// Surrounding whitespace and mixed-case digits are accepted; 31 or 33 bytes, a non-hex digit, an
// empty string and a prefixed form are all rejected, and all with the same message.
TEST(EngineTest, ServerKey) {
  const std::string hex = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  const std::pair<std::string, bool> cases[] = {
      {hex, true},         {"  " + hex + "\n", true},    {hex.substr(2), false},
      {hex + "00", false}, {hex.substr(1) + "g", false}, {"", false},
      {"dp1:abc", false},
  };
  for (const auto& [text, ok] : cases) {
    auto [key, err] = serverKey(text);
    EXPECT_EQ(!err, ok) << text;
    if (ok) {
      EXPECT_EQ(key.size(), 32u);
      // Byte 5 is the sixth digit pair of the string, 55, so this checks that the pairs are
      // decoded in order.
      EXPECT_EQ(key[5], 0x55);
    } else {
      EXPECT_EQ(err.message(), "ungültiger Server-Schlüssel");
    }
  }
}

using testing::testLink;

// In main mode the expected sets follow the primary link: with two links only the non-primary one
// gets a tunnel, a single usable link gets one itself, and with the primary switched off the next
// link becomes primary and only the remaining one is expected.
TEST(EngineTest, WantTunnels) {
  State st("", SessionId{});
  Engine engine(st);
  auto server = std::make_shared<Server>();
  struct Case {
    const char* what;
    bool drasso;
    bool hasServer;
    const char* mode;
    std::vector<Link> links;
    std::vector<std::string> off;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"feature off", false, true, "bond", {testLink("e", "lan"), testLink("w", "wlan")}, {}, ""},
      {"no server", true, false, "bond", {testLink("e", "lan"), testLink("w", "wlan")}, {}, ""},
      {"bond: every link",
       true,
       true,
       "bond",
       {testLink("e", "lan"), testLink("w", "wlan")},
       {},
       "e,w"},
      {"main: all but the primary",
       true,
       true,
       "main",
       {testLink("e", "lan"), testLink("w", "wlan")},
       {},
       "w"},
      {"main with one usable link: that one", true, true, "main", {testLink("e", "lan")}, {}, "e"},
      {"main: the other one off",
       true,
       true,
       "main",
       {testLink("e", "lan"), testLink("w", "wlan")},
       {"w"},
       "e"},
      {"main: primary off, the next is primary",
       true,
       true,
       "main",
       {testLink("e", "lan"), testLink("w", "wlan"), testLink("p", "phone")},
       {"e"},
       "p"},
      {"switched off leaves",
       true,
       true,
       "bond",
       {testLink("e", "lan"), testLink("w", "wlan")},
       {"e"},
       "w"},
      {"other mode: every link",
       true,
       true,
       "spread",
       {testLink("e", "lan"), testLink("w", "wlan")},
       {},
       "e,w"},
  };
  for (const auto& c : cases) {
    st.config().change([&](Config& cfg) {
      // Resetting to a default Config drops the Off flags and the server of the previous case.
      cfg = Config();
      cfg.Drasso = c.drasso;
      cfg.PMode = c.mode;
      if (c.hasServer) cfg.Server = server;
      for (const auto& o : c.off) cfg.Off[o] = true;
      return false;
    });
    std::string got;
    // The names come out of a std::map, so they are joined in sorted order whatever the order of
    // the link list.
    for (const auto& [name, link] : engine.wantTunnels(c.links))
      got += (got.empty() ? "" : ",") + name;
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// The links seam gives exactly one link, e; the first pass, whose spawn fails, must record no
// runner for it, and the second pass must start one.
TEST(EngineTest, RunnerWithoutTaskIsTriedAgain) {
  testing::ScopedTestSeams seams([](TestSeams& s) { s.links = "e=127.0.0.1"; });
  State st("", SessionId{});
  Engine engine(st);
  auto server = std::make_shared<Server>();
  server->Host = "127.0.0.1";
  server->Port = 9;
  server->Key = std::string(64, 'a');
  server->Pin = std::string(64, 'b');
  st.config().change([&](Config& c) {
    c.Drasso = true;
    c.PMode = "bond";
    c.Server = server;
    return false;
  });
  // Only the first syncTunnels is expected to meet the failure; the second is checked for a
  // runner.
  testing::failNextSpawns(1);
  engine.syncTunnels();
  EXPECT_TRUE(engine.runners().empty()) << "a runner without its dial loop";
  engine.syncTunnels();
  EXPECT_EQ(engine.runners().count("e"), 1u);
}

}  // namespace
}  // namespace vd
