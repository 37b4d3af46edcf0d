/*
 * Checks filter_navigation against a table of scheme and host pairs.
 */
#include "shell/src/navigation.h"

#include <gtest/gtest.h>

namespace vd::shell {
namespace {

TEST(NavigationTest, RulesInOrder) {
  struct Case {
    std::string scheme;
    std::optional<std::string> host;
    Navigation want;
  };
  // The cases follow the rules in order: listed schemes pass whatever the host, localhost hosts
  // pass under any scheme, other http and https go to the browser, and every remaining scheme
  // passes.
  const std::vector<Case> cases = {
      {"vdapp", "localhost", Navigation::kAllow},
      {"about", {}, Navigation::kAllow},
      {"data", {}, Navigation::kAllow},
      {"blob", {}, Navigation::kAllow},
      {"asset", "localhost", Navigation::kAllow},
      {"http", "localhost", Navigation::kAllow},
      {"https", "app.localhost", Navigation::kAllow},
      {"ws", "x.localhost", Navigation::kAllow},
      {"https", "example.org", Navigation::kBrowser},
      {"http", "localhost.example.org", Navigation::kBrowser},
      {"http", "notlocalhost", Navigation::kBrowser},
      {"https", {}, Navigation::kBrowser},
      {"mailto", {}, Navigation::kAllow},
      {"file", "", Navigation::kAllow},
      {"ftp", "example.org", Navigation::kAllow},
  };
  for (const auto& c : cases) {
    // The message names the failing pair, with - for no host.
    EXPECT_EQ(filter_navigation(c.scheme, c.host), c.want)
        << c.scheme << " " << c.host.value_or("-");
  }
}

}  // namespace
}  // namespace vd::shell
