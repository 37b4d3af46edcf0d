#include "core/cloud/hetzner_api.h"

#include <gtest/gtest.h>

#include "core/base/test_seams_testing.h"
#include "core/net/socket.h"
#include "support/sandbox.h"

namespace vd {
namespace {

class HzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::enterPrivateNetns()) GTEST_SKIP() << "needs a network namespace of its own";
    hetznerInit();
  }
};

TEST_F(HzTest, ASilentApiEndsAtTheTimeLimit) {
  // Accepts the connection and never answers.
  auto [l, err] = Listener::listenTcp("127.0.0.1", 0);
  ASSERT_FALSE(err) << err.message();
  testing::ScopedTestSeams seams([&l = l](TestSeams& s) {
    s.cloudApi = "http://127.0.0.1:" + std::to_string(l->port()) + "/v1";
  });
  auto t0 = Clock::now();
  Json reply;
  HzResult r = hz("tok", "GET", "/pricing", nullptr, &reply, std::chrono::milliseconds(400));
  auto took = Clock::now() - t0;
  EXPECT_EQ(r.message(), kHzNoConnection);
  EXPECT_EQ(r.status, 0);
  // curl's own timer may fire a fraction of a millisecond before ours says 400 ms.
  EXPECT_GE(took, std::chrono::milliseconds(395));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(HzTest, AnUnusableBaseAddressGivesTheClientsError) {
  struct Case {
    const char* base;
    const char* msg;
  };
  for (const Case& c : {Case{"ftp://127.0.0.1/v1", "Unsupported protocol"},
                        Case{"file:///etc", "Unsupported protocol"},
                        Case{"http://[::1/v1", "URL using bad/illegal format or missing URL"}}) {
    testing::ScopedTestSeams seams([&](TestSeams& s) { s.cloudApi = c.base; });
    HzResult r = hz("tok", "DELETE", "/servers/1", nullptr, nullptr);
    EXPECT_EQ(r.message(), c.msg) << c.base;
    EXPECT_FALSE(r.gone()) << c.base;
  }
}

// A server type with one price in fsn1.
Json serverType(const std::string& name, const std::string& arch, const std::string& monthly,
                Json traffic = 21990232555520) {
  return Json{{"name", name},
              {"cores", 2},
              {"memory", 4.0},
              {"cpu_type", "shared"},
              {"architecture", arch},
              {"deprecated", false},
              {"deprecation", nullptr},
              {"prices", Json::array({Json{{"location", "fsn1"},
                                           {"price_hourly", {{"gross", "0.0100"}}},
                                           {"price_monthly", {{"gross", monthly}}},
                                           {"included_traffic", traffic}}})}};
}

TEST(OptionsTest, OnlyArchitecturesTheProgramIsBuiltForAreOffered) {
  // The two cheapest are arm; without a program for arm64 the place of the
  // two per location goes to the x86 ones.
  HzCall call = [](const std::string&, const std::string&, const std::string& path, const JValue*,
                   Json* reply) {
    if (path.rfind("/server_types", 0) == 0)
      *reply = Json{
          {"server_types",
           Json::array({serverType("cax11", "arm", "3.00"), serverType("cax21", "arm", "3.50"),
                        serverType("cx22", "x86", "4.00"), serverType("cx32", "x86", "7.00")})}};
    else *reply = Json{{"pricing", {{"primary_ips", Json::array()}}}};
    return HzResult{};
  };
  struct Case {
    Installable installable;
    std::vector<std::string> want;
  };
  for (const Case& c :
       {Case{[](std::string_view) { return true; }, {"cax11", "cax21"}},
        Case{[](std::string_view arch) { return arch == "amd64"; }, {"cx22", "cx32"}},
        Case{[](std::string_view) { return false; }, {}}}) {
    auto [offers, err] = options(call, "tok", c.installable);
    std::vector<std::string> got;
    for (const auto& o : offers) got.push_back(o.Type);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(static_cast<bool>(err), c.want.empty());
  }
}

TEST(OptionsTest, TrafficInTheProvidersTerabytes) {
  // The provider counts its terabytes as 2^40 bytes.
  struct Case {
    Json bytes;
    double tb;
  };
  for (const Case& c :
       {Case{21990232555520, 20}, Case{1099511627776, 1}, Case{20000000000000, 18.189894035458565},
        Case{0, 0}, Case{nullptr, 0}, Case{"20 TB", 0}}) {
    SCOPED_TRACE(c.bytes.dump());
    HzCall call = [&](const std::string&, const std::string&, const std::string& path,
                      const JValue*, Json* reply) {
      if (path.rfind("/server_types", 0) == 0)
        *reply = Json{{"server_types", Json::array({serverType("cx22", "x86", "4.00", c.bytes)})}};
      else *reply = Json{{"pricing", {{"primary_ips", Json::array()}}}};
      return HzResult{};
    };
    auto [offers, err] = options(call, "tok", [](std::string_view) { return true; });
    ASSERT_FALSE(err);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_DOUBLE_EQ(offers[0].TrafficTB, c.tb);
  }
}

}  // namespace
}  // namespace vd
