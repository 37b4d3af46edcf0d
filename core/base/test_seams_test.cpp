#include "core/base/test_seams.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/base/test_seams_testing.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using std::chrono::milliseconds;

TestSeams readFrom(const std::map<std::string, std::string>& vars) {
  return TestSeams::read([&](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  });
}

TEST(TestSeams, UnsetMeansTheRealThing) {
  TestSeams s = readFrom({});
  EXPECT_TRUE(s.pingTarget.empty());
  EXPECT_FALSE(s.routePrivate);
  EXPECT_TRUE(s.links.empty());
  EXPECT_TRUE(s.cloudApi.empty());
  EXPECT_FALSE(s.serverPort);
  EXPECT_TRUE(s.speedService.empty());
  EXPECT_FALSE(s.speedPhases);
  EXPECT_FALSE(s.installWait);
}

TEST(TestSeams, NumbersThatAreNoneFallBack) {
  struct Case {
    const char* value;
    std::optional<int64_t> port;
    std::optional<std::pair<long, long>> phases;
    std::optional<long> wait;
  };
  const Case cases[] = {
      {"8443", 8443, std::nullopt, 8443},
      {"1500,700", 0, std::pair<long, long>{1500, 700}, std::nullopt},
      {"x", 0, std::nullopt, std::nullopt},
      {"12ms", 0, std::nullopt, std::nullopt},
      {"0", 0, std::nullopt, std::nullopt},
      {"-5", -5, std::nullopt, std::nullopt},
      {"0,700", 0, std::nullopt, std::nullopt},
      {"1500,", 0, std::nullopt, std::nullopt},
      {"1500,700,1", 0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    TestSeams s = readFrom(
        {{"VD_HZ_PORT", c.value}, {"VD_TEST_PHASES", c.value}, {"VD_TEST_INSTALL_WAIT", c.value}});
    EXPECT_EQ(s.serverPort, c.port) << c.value;
    ASSERT_EQ(s.speedPhases.has_value(), c.phases.has_value()) << c.value;
    if (c.phases) {
      EXPECT_EQ(s.speedPhases->down, milliseconds(c.phases->first)) << c.value;
      EXPECT_EQ(s.speedPhases->up, milliseconds(c.phases->second)) << c.value;
    }
    EXPECT_EQ(s.installWait, c.wait ? std::optional(milliseconds(*c.wait)) : std::nullopt)
        << c.value;
  }
}

TEST(TestSeams, AnyValueRoutesPrivateTargets) {
  EXPECT_TRUE(readFrom({{"VD_TEST_NOPRIVATE", "1"}}).routePrivate);
  EXPECT_TRUE(readFrom({{"VD_TEST_NOPRIVATE", "no"}}).routePrivate);
}

TEST(TestSeams, ReadOnceAndReplacedOnlyWhileATestSaysSo) {
  const TestSeams& first = testSeams();
  testing::setEnv("VD_TEST_PING", "192.0.2.1:9");
  EXPECT_EQ(&testSeams(), &first);
  EXPECT_NE(testSeams().pingTarget, "192.0.2.1:9");
  {
    testing::ScopedTestSeams scoped([](TestSeams& s) { s.pingTarget = "127.0.0.1:7"; });
    EXPECT_EQ(testSeams().pingTarget, "127.0.0.1:7");
  }
  EXPECT_EQ(&testSeams(), &first);
  testing::setEnv("VD_TEST_PING", "");
}

}  // namespace
}  // namespace vd
