/*
 * Turns the system's adapter list into the ranked, labelled links the program uses, and into
 * diagnostic rows. scanLinks reads adapters() and linksOf keeps only adapters that are up, have a
 * usable IPv4 address and a default gateway, and are neither loopback, tunnel nor virtual.
 * listLinks builds the list either from that scan or from the test seam's links text, ranks it,
 * and caches it for 900 ms behind one mutex. diagOf explains for each adapter why it is or is not
 * used. Dials over a link get their options from linkDialOptions.
 */
#include "core/links/links.h"

#include <algorithm>
#include <map>

#include "core/base/encoding.h"
#include "core/base/test_seams.h"
#include "core/net/ipaddr.h"
#include "core/sync/mutex.h"

namespace vd {

namespace {

// Plain case-sensitive substring search, so callers lowercase the text first.
bool containsAny(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (s.find(w) != std::string::npos) return true;
  return false;
}

constexpr auto kCacheFor = std::chrono::milliseconds(900);

// list and at change together under mu; at is the time the list was built.
struct LinkCache {
  Mutex mu;
  LinkList list GUARDED_BY(mu);
  Clock::time_point at GUARDED_BY(mu);
};

// Function-local static: built on first use and shared by every caller.
LinkCache& linkCache() {
  static LinkCache c;
  return c;
}

// Fixed for every dial over a link: 10 s to connect, a 30 s keep-alive.
DialOptions linkDialOptions(const std::string& network, const Link& link) {
  DialOptions o;
  // Plain "tcp" is narrowed to IPv4 because a link is chosen by its IPv4 address.
  o.network = network == "tcp" ? "tcp4" : network;
  o.timeout = std::chrono::seconds(10);
  o.keepAliveSec = 30;
  o.noDelay = true;
  // Without an IP, such as a test link whose address failed to parse, the dial is neither bound to
  // an address nor pinned.
  if (link.IP) {
    o.localAddr = IpAddr::v4(*link.IP);
    pinToLink(o, link);
  }
  return o;
}

}  // namespace

std::string Link::ipText() const { return IP ? IpAddr::v4(*IP).str() : std::string(); }

int kindRank(const std::string& kind) {
  if (kind == "lan") return 0;
  if (kind == "wlan") return 1;
  if (kind == "phone") return 2;
  return 3;
}

std::pair<std::string, std::string> labelFor(uint32_t ifType, const std::string& name,
                                             const std::string& desc) {
  // Description and name are searched together in lower case, and the first matching test wins.
  // For example, ifType 71 with "Bluetooth" in the description yields "Handy (Bluetooth)", because
  // the Bluetooth test comes before the Wi-Fi one.
  const std::string s = toLower(desc + " " + name);
  if (containsAny(s, {"apple mobile device", "iphone"})) return {"iPhone (USB)", "phone"};
  if (containsAny(s, {"remote ndis", "rndis", "android", "usb tethering"}))
    return {"Handy (USB)", "phone"};
  if (ifType == 243 || ifType == 244 ||
      containsAny(s, {"mobile broadband", "mobilfunk", "wwan", "lte", "5g"}))
    return {"Mobilfunk", "phone"};
  if (containsAny(s, {"bluetooth"})) return {"Handy (Bluetooth)", "phone"};
  if (ifType == 71 || containsAny(s, {"wi-fi", "wireless", "wlan", "802.11"}))
    return {"WLAN", "wlan"};
  // Ethernet is checked only after every name test, so a USB tethering adapter of type 6 still
  // counts as "phone".
  if (ifType == 6) return {"LAN-Kabel", "lan"};
  return {"Leitung", "other"};
}

bool isVirtual(const std::string& desc) {
  return containsAny(
      toLower(desc),
      {"hyper-v",  "virtualbox",       "vmware",    "tap-",   "tap ",  "wireguard", "openvpn",
       "npcap",    "loopback",         "vethernet", "docker", "wsl",   "tailscale", "zerotier",
       "fortinet", "cisco anyconnect", "teredo",    "isatap", "pangp", "nordlynx",  "velquin"});
}

void rankLinks(std::vector<Link>& links) {
  // Stable sort by kind rank, then by name. Labels are numbered afterwards, so the first link in
  // display order keeps the plain label. For example, two WLAN links wlan0 and wlan1 become "WLAN"
  // and "WLAN 2".
  std::stable_sort(links.begin(), links.end(), [](const Link& a, const Link& b) {
    int ra = kindRank(a.Kind), rb = kindRank(b.Kind);
    if (ra != rb) return ra < rb;
    return a.Name < b.Name;  // char_traits<char> compares as unsigned bytes
  });
  std::map<std::string, int> seen;
  for (Link& l : links) {
    int n = ++seen[l.Label];
    if (n > 1) l.Label += " " + std::to_string(n);
  }
}

std::vector<Link> testLinkList(const std::string& text) {
  std::vector<Link> out;
  size_t start = 0;
  for (int pos = 0;; pos++) {
    size_t comma = text.find(',', start);
    std::string piece =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t eq = piece.find('=');
    if (eq != std::string::npos) {
      Link l;
      l.Name = piece.substr(0, eq);
      // The name stands in for the description, so only the name picks the kind. A name that
      // matches nothing becomes a LAN cable instead of "other".
      std::tie(l.Label, l.Kind) = labelFor(0, l.Name, l.Name);
      if (l.Kind == "other") {
        l.Label = "LAN-Kabel";
        l.Kind = "lan";
      }
      if (auto ip = parseIp(std::string_view(piece).substr(eq + 1))) l.IP = ip->to4();
      l.Index = 100 + pos;
      l.GW = true;
      out.push_back(std::move(l));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<Link> linksOf(const std::vector<Adapter>& ads) {
  std::vector<Link> out;
  for (const Adapter& a : ads) {
    // Skipped adapters: down, loopback (24), tunnel (131), no non-link-local IPv4 address, no IPv4
    // default gateway, or a virtual description.
    if (a.oper != 1 || a.ifType == 24 || a.ifType == 131 || a.v4.empty() || !a.gw4 ||
        isVirtual(a.desc))
      continue;
    Link l;
    l.Name = a.name;
    std::tie(l.Label, l.Kind) = labelFor(a.ifType, a.name, a.desc);
    l.Index = a.index;
    // The first address in system order, which the kernel lists as primary.
    l.IP = a.v4.front();
    l.Desc = a.desc;
    l.GW = true;
    out.push_back(std::move(l));
  }
  return out;
}

Result<std::vector<Link>> scanLinks() {
  auto [ads, err] = adapters();
  if (err) return {{}, err};
  return {linksOf(ads), Error()};
}

LinkList listLinks() {
  LinkCache& c = linkCache();
  // Held across the scan: callers arriving meanwhile wait and reuse its list.
  MutexLock lock(c.mu);
  // Only a non-empty list is served from the cache, so an empty result is scanned again on every
  // call.
  if (c.list && !c.list->empty() && Clock::now() - c.at < kCacheFor) return c.list;
  std::vector<Link> links;
  const std::string& test = testSeams().links;
  // The test seam replaces the scan entirely. A scan error is dropped and yields an empty list.
  if (!test.empty()) links = testLinkList(test);
  else links = scanLinks().first;
  rankLinks(links);
  c.list = std::make_shared<const std::vector<Link>>(std::move(links));
  c.at = Clock::now();
  return c.list;
}

JValue IfaceDiag::toJson() const {
  JValue r = JValue::record();
  r.set("name", Name);
  r.set("port", Port);
  r.set("up", Up);
  r.set("running", Running);
  if (Addrs) {
    JValue a = JValue::array();
    for (const auto& s : *Addrs) a.push(s);
    r.set("addrs", std::move(a));
  } else {
    r.set("addrs", nullptr);
  }
  r.set("used", Used);
  r.set("why", Why);
  return r;
}

// Used matches by interface index. Why takes the first reason in the same order as linksOf's
// filter. A tunnel adapter is not skipped here, so when it passes the other tests it is reported
// as "nicht verwendet".
std::vector<IfaceDiag> diagOf(const std::vector<Adapter>& ads, const std::vector<Link>& links) {
  std::vector<IfaceDiag> rows;
  for (const Adapter& a : ads) {
    if (a.ifType == 24) continue;
    IfaceDiag d;
    d.Name = a.name;
    d.Port = a.desc;
    d.Up = d.Running = a.oper == 1;
    if (!a.all.empty()) d.Addrs = a.all;
    d.Used =
        std::any_of(links.begin(), links.end(), [&](const Link& l) { return l.Index == a.index; });
    if (d.Used) d.Why = "verwendet";
    else if (a.oper != 1) d.Why = "nicht verbunden";
    else if (isVirtual(a.desc)) d.Why = "virtueller Adapter (VPN/VM) – wird nicht gebündelt";
    else if (a.v4.empty()) d.Why = "keine IPv4-Adresse";
    else if (!a.gw4) d.Why = "kein Internet-Zugang (kein Gateway)";
    else d.Why = "nicht verwendet";
    rows.push_back(std::move(d));
  }
  return rows;
}

std::vector<IfaceDiag> diagIfaces() {
  auto [ads, err] = adapters();
  // Adapter errors give no rows. listLinks runs after this, so it may return a cached list up to
  // 900 ms old.
  if (err) return {};
  LinkList links = listLinks();
  return diagOf(ads, *links);
}

Result<std::unique_ptr<SocketConn>> dialOn(const Context::Ptr& ctx, const std::string& network,
                                           const std::string& address, const Link& link) {
  return dialTcp(ctx, address, linkDialOptions(network, link));
}

// Uses the same options as dialOn, so a link is bound the same way in both paths.
std::shared_ptr<ConnectJob> dialOnLoop(EventLoop& loop, const std::string& network,
                                       const std::string& address, const Link& link,
                                       ConnectJob::Done done) {
  return ConnectJob::start(loop, address, linkDialOptions(network, link), std::move(done));
}

}  // namespace vd
