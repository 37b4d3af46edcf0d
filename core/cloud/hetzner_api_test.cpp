#include "core/cloud/hetzner_api.h"

#include <gtest/gtest.h>

#include "core/base/socket.h"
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
  setApiBase("http://127.0.0.1:" + std::to_string(l->port()) + "/v1");
  auto t0 = Clock::now();
  Json reply;
  HzResult r = hz("tok", "GET", "/pricing", nullptr, &reply, std::chrono::milliseconds(400));
  auto took = Clock::now() - t0;
  EXPECT_EQ(r.message(), kHzNoConnection);
  EXPECT_EQ(r.status, 0);
  // curl's own timer may fire a fraction of a millisecond before ours says 400 ms.
  EXPECT_GE(took, std::chrono::milliseconds(395));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(HzTest, AnUnusableBaseAddressGivesTheClientsError) {
  struct Case {
    const char* base;
    const char* msg;
  };
  for (const Case& c : {Case{"ftp://127.0.0.1/v1", "Unsupported protocol"},
                        Case{"file:///etc", "Unsupported protocol"},
                        Case{"http://[::1/v1", "URL using bad/illegal format or missing URL"}}) {
    setApiBase(c.base);
    HzResult r = hz("tok", "DELETE", "/servers/1", nullptr, nullptr);
    EXPECT_EQ(r.message(), c.msg) << c.base;
    EXPECT_FALSE(r.gone()) << c.base;
  }
}

}  // namespace
}  // namespace vd
