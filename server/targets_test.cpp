/*
 * Checks the relay rules on boundary addresses and, in a network namespace of its own, against the
 * machine's own addresses.
 */
#include "server/targets.h"

#include <gtest/gtest.h>

#include "server/host.h"
#include "support/sandbox.h"

namespace vd::server {
namespace {

TEST(Targets, RefusedKinds) {
  struct Case {
    const char* ip;
    bool refused;
  };
  // The cases sit on range edges: 169.253 and 169.255 lie outside 169.254/16, febf lies inside
  // fe80::/10 and fec0 outside it, and 223 and 240 sit on either side of the IPv4 multicast block.
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"169.254.169.254", true},
      {"::ffff:169.254.169.254", true},
      {"169.253.255.255", false},
      {"169.255.0.1", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"::", true},
      {"::ffff:0.0.0.0", true},
      {"224.0.0.1", true},
      {"239.255.255.250", true},
      {"223.255.255.255", false},
      {"240.0.0.1", false},
      {"255.255.255.255", true},
      {"ff02::1", true},
      {"ff05::2", true},
      {"fe00::1", false},
      {"8.8.8.8", false},
      {"10.1.2.3", false},
      {"192.168.1.1", false},
      {"2001:db8::1", false},
      {"fd00::1", false},
      {"::2", false},
      {"1.0.0.0", false},
  };
  for (const Case& c : cases) {
    auto ip = parseIp(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(refusedKind(*ip), c.refused) << c.ip;
  }
  EXPECT_TRUE(refusedKind(IpAddr())) << "no address at all";
}

TEST(Targets, OwnAddressesAreRefusedAndOthersAllowed) {
  // The commands change network configuration, so without a namespace of its own the test skips
  // instead of touching the host's.
  if (!testing::enterPrivateNetns()) GTEST_SKIP() << "needs a network namespace of its own";
  for (const char* cmd :
       {"ip link add vt0 type veth peer name vt1", "ip addr add 198.51.100.7/24 dev vt0",
        "ip addr add 2001:db8::7/64 dev vt0 nodad", "ip link set vt0 up", "ip link set vt1 up",
        "ip route add local 203.0.113.0/24 dev lo"})
    ASSERT_EQ(testing::sh(cmd), 0) << cmd;
  struct Case {
    const char* ip;
    bool own;
  };
  // Neighbours on vt0's subnets are not own, because the route picks .7 or ::7 as the source,
  // which differs from the destination.
  const Case cases[] = {
      {"198.51.100.7", true}, {"::ffff:198.51.100.7", true}, {"2001:db8::7", true},
      {"203.0.113.80", true}, {"198.51.100.8", false},       {"2001:db8::8", false},
      {"192.0.2.1", false},
  };
  for (const Case& c : cases) {
    auto ip = parseIp(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(isOwnAddress(*ip), c.own) << c.ip;
    EXPECT_EQ(targetAllowed(*ip), !c.own) << c.ip;
  }
}

}  // namespace
}  // namespace vd::server
