#include "core/links/links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <thread>

#include "core/base/test_seams_testing.h"

namespace vd {
namespace {

using A4 = std::array<uint8_t, 4>;

// One adapter and everything the rules make of it: labelFor, isVirtual, the
// place in the ranked link list (-1: no link) with the numbered label, and
// the diagnostics reason (nullptr: no row).
struct Case {
  Adapter a;
  const char* label;
  const char* kind;
  bool virt;
  int pos;
  const char* ranked;
  const char* why;
};

Adapter ad(int index, const char* name, const char* desc, uint32_t type, bool up = true,
           std::vector<A4> v4 = {{10, 0, 0, 1}}, bool gw = true,
           std::vector<std::string> all = {}) {
  Adapter a;
  a.index = index;
  a.name = name;
  a.desc = desc;
  a.ifType = type;
  a.oper = up ? 1 : 2;
  a.v4 = v4;
  a.all = all;
  if (all.empty())
    for (auto& ip : v4) a.all.push_back(IpAddr::v4(ip).str());
  a.gw4 = gw;
  return a;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      // Wi-Fi adapters WLAN-B and WLAN-A: A first, B numbered; cables come
      // first whatever their names, ordered by bytes (0xC3 after 'd').
      {ad(1, "WLAN-B", "Intel Wireless-AC 9560", 71), "WLAN", "wlan", false, 6, "WLAN 3",
       "verwendet"},
      {ad(2, "WLAN-A", "Qualcomm Atheros", 71), "WLAN", "wlan", false, 5, "WLAN 2", "verwendet"},
      {ad(3, "Zulu", "Intel Ethernet Controller I225-V", 6), "LAN-Kabel", "lan", false, 1,
       "LAN-Kabel 2", "verwendet"},
      {ad(4, "Ethernet", "Intel I219-V", 6), "LAN-Kabel", "lan", false, 0, "LAN-Kabel",
       "verwendet"},
      {ad(5, "\xc3\x84rger", "Intel I210", 6), "LAN-Kabel", "lan", false, 3, "LAN-Kabel 4",
       "verwendet"},
      // The name is matched too, but never for the virtual test.
      {ad(6, "docker wsl", "ASIX AX88179 USB GbE", 6), "LAN-Kabel", "lan", false, 2, "LAN-Kabel 3",
       "verwendet"},
      {ad(7, "802", "Generic 802.11n", 6), "WLAN", "wlan", false, 4, "WLAN", "verwendet"},
      // The mobile rule comes before the Wi-Fi rule, in any letter case, and
      // matches inside words ("filter").
      {ad(8, "WLAN 5", "Intel 5G Wi-Fi", 71), "Mobilfunk", "phone", false, 12, "Mobilfunk 3",
       "verwendet"},
      {ad(9, "WLAN 6", "Killer Wi-Fi Filter Driver", 71), "Mobilfunk", "phone", false, 13,
       "Mobilfunk 4", "verwendet"},
      {ad(10, "Mobil", "Generic Modem", 243), "Mobilfunk", "phone", false, 11, "Mobilfunk 2",
       "verwendet"},
      // Plain substring search: the "lte" in "Realtek" makes a cable "Mobilfunk".
      {ad(24, "Ethernet 9", "Realtek PCIe GbE Family Controller", 6), "Mobilfunk", "phone", false,
       10, "Mobilfunk", "verwendet"},
      {ad(11, "Modem2", "Generic Modem", 244, false), "Mobilfunk", "phone", false, -1, "",
       "nicht verbunden"},
      {ad(12, "wwan0", "", 1, true, {}, true, {"169.254.3.4"}), "Mobilfunk", "phone", false, -1, "",
       "keine IPv4-Adresse"},
      {ad(13, "iPhone", "", 6), "iPhone (USB)", "phone", false, 14, "iPhone (USB)", "verwendet"},
      {ad(14, "Ethernet 3", "Apple Mobile Device Ethernet", 6, true, {{172, 20, 10, 2}}, false),
       "iPhone (USB)", "phone", false, -1, "", "kein Internet-Zugang (kein Gateway)"},
      {ad(15, "Ethernet 4", "Remote NDIS based Internet Sharing Device", 6), "Handy (USB)", "phone",
       false, 8, "Handy (USB)", "verwendet"},
      {ad(16, "Ethernet 5", "ANDROID phone", 6), "Handy (USB)", "phone", false, 9, "Handy (USB) 2",
       "verwendet"},
      {ad(17, "usb", "USB Tethering LTE", 6, true, {}), "Handy (USB)", "phone", false, -1, "",
       "keine IPv4-Adresse"},
      {ad(18, "BT", "Bluetooth Device (Personal Area Network) Wireless", 6), "Handy (Bluetooth)",
       "phone", false, 7, "Handy (Bluetooth)", "verwendet"},
      // No known type, no keyword: "Leitung", sorted last.
      {ad(19, "rmnet", "", 1), "Leitung", "other", false, 15, "Leitung", "verwendet"},
      // A VPN adapter: status first, then the virtual test.
      {ad(20, "VPN", "TAP-Windows Adapter V9", 6, false), "LAN-Kabel", "lan", true, -1, "",
       "nicht verbunden"},
      {ad(21, "VPN up", "TAP-Windows Adapter V9", 6), "LAN-Kabel", "lan", true, -1, "",
       "virtueller Adapter (VPN/VM) \xe2\x80\x93 wird nicht geb\xc3\xbcndelt"},
      // A tunnel that is up with address and gateway is still no link.
      {ad(22, "tun", "Generic tunnel", 131), "Leitung", "other", false, -1, "", "nicht verwendet"},
      {ad(23, "Loopback Pseudo-Interface 1", "Software Loopback Interface 1", 24), "Leitung",
       "other", true, -1, "", nullptr},
  };
  return c;
}

TEST(LinkRules, LabelKindAndVirtualPerAdapter) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.a.name + " / " + c.a.desc);
    auto [label, kind] = labelFor(c.a.ifType, c.a.name, c.a.desc);
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(isVirtual(c.a.desc), c.virt);
  }
}

TEST(LinkRules, RankedListAndDiagnostics) {
  std::vector<Adapter> ads;
  std::vector<const Case*> want;
  std::vector<int> adapterOrder;
  for (const Case& c : cases()) {
    ads.push_back(c.a);
    if (c.pos >= 0) want.push_back(&c);
    if (c.pos >= 0) adapterOrder.push_back(c.a.index);
  }
  std::sort(want.begin(), want.end(), [](auto* x, auto* y) { return x->pos < y->pos; });

  std::vector<Link> links = linksOf(ads);
  std::vector<int> order;
  for (const Link& l : links) order.push_back(l.Index);
  EXPECT_EQ(order, adapterOrder);  // not yet ranked
  rankLinks(links);
  ASSERT_EQ(links.size(), want.size());
  for (size_t i = 0; i < links.size(); i++) {
    const Adapter& a = want[i]->a;
    SCOPED_TRACE(a.name);
    EXPECT_EQ(links[i].Name, a.name);
    EXPECT_EQ(links[i].Label, want[i]->ranked);
    EXPECT_EQ(links[i].Kind, want[i]->kind);
    EXPECT_EQ(links[i].Index, a.index);
    EXPECT_EQ(links[i].IP, a.v4.front());
    EXPECT_EQ(links[i].Desc, a.desc);
    EXPECT_TRUE(links[i].GW);
  }

  std::vector<IfaceDiag> rows = diagOf(ads, links);
  size_t r = 0;
  for (const Case& c : cases()) {
    if (!c.why) continue;
    SCOPED_TRACE(c.a.name);
    ASSERT_LT(r, rows.size());
    const IfaceDiag& d = rows[r++];
    EXPECT_EQ(d.Name, c.a.name);
    EXPECT_EQ(d.Port, c.a.desc);
    EXPECT_EQ(d.Up, c.a.oper == 1);
    EXPECT_EQ(d.Running, c.a.oper == 1);
    if (c.a.all.empty()) EXPECT_FALSE(d.Addrs.has_value());
    else EXPECT_EQ(d.Addrs, c.a.all);
    EXPECT_EQ(d.Used, c.pos >= 0);
    EXPECT_EQ(d.Why, c.why);
  }
  EXPECT_EQ(r, rows.size());
}

TEST(LinkRules, UsedComesFromTheGivenLinks) {
  // A switched-off or test link at an adapter's index marks it used, even an
  // adapter that would make no link itself.
  std::vector<Adapter> ads = {ad(5, "down", "x", 6, false), ad(6, "tun", "y", 131)};
  Link l;
  l.Index = 5;
  auto rows = diagOf(ads, {l});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].Used);
  EXPECT_EQ(rows[0].Why, "verwendet");
  EXPECT_FALSE(rows[1].Used);
  EXPECT_EQ(rows[1].Why, "nicht verwendet");
}

TEST(LinkRules, VirtualKeywords) {
  for (const char* d : {"Hyper-V Virtual Ethernet Adapter",
                        "VirtualBox Host-Only",
                        "VMware Virtual Ethernet",
                        "TAP-Windows",
                        "OpenVPN TAP adapter",
                        "WireGuard Tunnel",
                        "OpenVPN Data Channel Offload",
                        "Npcap Loopback Adapter",
                        "Microsoft KM-TEST Loopback",
                        "vEthernet (Default Switch)",
                        "Docker NAT",
                        "WSL",
                        "Tailscale Tunnel",
                        "ZeroTier One",
                        "Fortinet SSL VPN",
                        "Cisco AnyConnect Secure Mobility",
                        "Teredo Tunneling",
                        "ISATAP",
                        "PANGP Virtual",
                        "NordLynx Tunnel",
                        "Velquin Drasso"}) {
    EXPECT_TRUE(isVirtual(d)) << d;
  }
  // "tap" needs a blank or hyphen after it; veth and bridge are real uplinks
  // where they carry the default route.
  for (const char* d : {"Tap", "Realtek PCIe GbE", "veth", "bridge", "tun", ""})
    EXPECT_FALSE(isVirtual(d)) << d;
}

TEST(LinkRules, RankIsStableForEqualNames) {
  std::vector<Link> links(3);
  for (int i = 0; i < 3; i++) {
    links[i].Name = "same";
    links[i].Label = "LAN-Kabel";
    links[i].Kind = i == 1 ? "unknown" : "lan";
    links[i].Index = i;
  }
  rankLinks(links);
  EXPECT_EQ(links[0].Index, 0);
  EXPECT_EQ(links[1].Index, 2);
  EXPECT_EQ(links[1].Label, "LAN-Kabel 2");
  EXPECT_EQ(links[2].Index, 1);
  EXPECT_EQ(links[2].Label, "LAN-Kabel 3");
  EXPECT_EQ(kindRank("unknown"), 3);
  EXPECT_EQ(kindRank(""), 3);
}

// Expected test link: name, label, kind, index, IP text ("" for none).
struct TL {
  std::string name, label, kind;
  int index;
  std::string ip;
};

std::vector<TL> asTL(const std::vector<Link>& links) {
  std::vector<TL> out;
  for (const Link& l : links) {
    EXPECT_TRUE(l.GW);
    EXPECT_EQ(l.Desc, "");
    out.push_back({l.Name, l.Label, l.Kind, l.Index, l.ipText()});
  }
  return out;
}

bool operator==(const TL& a, const TL& b) {
  return a.name == b.name && a.label == b.label && a.kind == b.kind && a.index == b.index &&
         a.ip == b.ip;
}

std::ostream& operator<<(std::ostream& o, const TL& t) {
  return o << "{" << t.name << "|" << t.label << "|" << t.kind << "|" << t.index << "|" << t.ip
           << "}";
}

TEST(TestLinkList, Pieces) {
  struct {
    const char* text;
    std::vector<TL> want;
  } cases[] = {
      {"", {}},
      {"junk", {}},
      {"a=10.0.0.1", {{"a", "LAN-Kabel", "lan", 100, "10.0.0.1"}}},
      // Skipped and empty pieces still count for the index.
      {",,nix,b=10.0.0.2,", {{"b", "LAN-Kabel", "lan", 103, "10.0.0.2"}}},
      // Unparsable addresses give a link without IP; blanks are not trimmed.
      {"c=,d=10.0.0.300,e= 10.0.0.1,f=10.0.0.1=x,g=fe80::1,h=::ffff:10.1.2.3",
       {{"c", "LAN-Kabel", "lan", 100, ""},
        {"d", "LAN-Kabel", "lan", 101, ""},
        {"e", "LAN-Kabel", "lan", 102, ""},
        {"f", "LAN-Kabel", "lan", 103, ""},
        {"g", "LAN-Kabel", "lan", 104, ""},
        {"h", "LAN-Kabel", "lan", 105, "10.1.2.3"}}},
      // The name is classified; "other" becomes a cable.
      {"wlan0=1.1.1.1,rndis=1.1.1.2,bt-bluetooth=1.1.1.3,lte0=1.1.1.4,iPhone=1.1.1.5, x =1.1.1.6",
       {{"wlan0", "WLAN", "wlan", 100, "1.1.1.1"},
        {"rndis", "Handy (USB)", "phone", 101, "1.1.1.2"},
        {"bt-bluetooth", "Handy (Bluetooth)", "phone", 102, "1.1.1.3"},
        {"lte0", "Mobilfunk", "phone", 103, "1.1.1.4"},
        {"iPhone", "iPhone (USB)", "phone", 104, "1.1.1.5"},
        {" x ", "LAN-Kabel", "lan", 105, "1.1.1.6"}}},
      {"=10.0.0.9", {{"", "LAN-Kabel", "lan", 100, "10.0.0.9"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(asTL(testLinkList(c.text)), c.want);
  }
}

TEST(TestLinkList, RankedExample) {
  std::vector<Link> links = testLinkList("Kabel=10.0.0.2,ohne,iPhone=10.0.0.3,x=fe80::1");
  rankLinks(links);
  std::vector<TL> want = {{"Kabel", "LAN-Kabel", "lan", 100, "10.0.0.2"},
                          {"x", "LAN-Kabel 2", "lan", 103, ""},
                          {"iPhone", "iPhone (USB)", "phone", 102, "10.0.0.3"}};
  EXPECT_EQ(asTL(links), want);
}

TEST(ListLinks, CachesNonEmptyListsOnly) {
  // An empty result is scanned again on the next call.
  testing::ScopedTestSeams nothing([](TestSeams& s) { s.links = "nothing"; });
  EXPECT_TRUE(listLinks()->empty());
  testing::ScopedTestSeams two([](TestSeams& s) { s.links = "b=10.0.0.2,a=10.0.0.1"; });
  LinkList first = listLinks();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].Name, "a");  // ranked
  EXPECT_EQ((*first)[1].Index, 100);

  // A non-empty list is kept for 900 ms and shared by every caller.
  testing::ScopedTestSeams one([](TestSeams& s) { s.links = "c=10.0.0.3"; });
  std::vector<LinkList> got(4);
  std::vector<std::thread> ts;
  for (auto& g : got) ts.emplace_back([&g] { g = listLinks(); });
  for (auto& t : ts) t.join();
  for (auto& g : got) EXPECT_EQ(g, first);

  std::this_thread::sleep_for(std::chrono::milliseconds(950));
  LinkList later = listLinks();
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0].Name, "c");
}

}  // namespace
}  // namespace vd
