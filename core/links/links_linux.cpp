// net/if.h before the linux/ headers, which then leave its definitions alone.
#include <net/if.h>

#include <errno.h>
#include <linux/ethtool.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "core/base/files.h"
#include "core/links/links.h"
#include "core/net/ipaddr.h"

namespace vd {

namespace {

// One request to the kernel's routing socket; every answer message goes to fn.
// A dump that the kernel reports as interrupted by a change is run again.
class RouteSocket {
 public:
  // Opens a netlink route socket. On failure fd_ stays -1, and open() reports the error on every
  // later call.
  RouteSocket() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return;
    // Never hang on a kernel that does not answer.
    timeval tv{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_nl sa{};
    // nl_pid 0 lets the kernel assign the socket's port id.
    sa.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      // errno is saved before close() can overwrite it.
      err_ = errno;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RouteSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;

  Error open() const {
    if (fd_ >= 0) return Error();
    // err_ is set only when bind fails; otherwise the error reported is errno as it stands at this
    // call.
    return errFromErrno(err_ ? err_ : errno, "netlink");
  }

  // header: the request's family-specific header; attrs: appended as they are.
  Error request(uint16_t type, uint16_t flags, const void* header, size_t headerLen,
                const std::string& attrs, const std::function<void(const nlmsghdr*)>& fn) {
    std::vector<std::string> got;
    for (int attempt = 0;; attempt++) {
      bool interrupted = false;
      got.clear();
      if (Error e = once(type, flags, header, headerLen, attrs, got, interrupted)) return e;
      if (!interrupted || attempt == 2) break;
    }
    for (const auto& m : got) fn(reinterpret_cast<const nlmsghdr*>(m.data()));
    return Error();
  }

 private:
  Error once(uint16_t type, uint16_t flags, const void* header, size_t headerLen,
             const std::string& attrs, std::vector<std::string>& got, bool& interrupted) {
    if (Error e = open()) return e;
    // A fresh sequence number per request lets replies to earlier requests be skipped.
    const uint32_t seq = ++seq_;
    // The request layout is the netlink header, the family header padded to alignment, then the
    // attributes as given.
    std::string req(NLMSG_LENGTH(headerLen), '\0');
    std::memcpy(&req[NLMSG_HDRLEN], header, headerLen);
    req.resize(NLMSG_ALIGN(req.size()));
    req += attrs;
    auto* h = reinterpret_cast<nlmsghdr*>(req.data());
    h->nlmsg_len = static_cast<uint32_t>(req.size());
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    h->nlmsg_seq = seq;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
      return errFromErrno(errno, "netlink");

    // A dump answers in several datagrams ending with NLMSG_DONE. Any other request ends at its
    // first data message.
    const bool dump = (flags & NLM_F_DUMP) == NLM_F_DUMP;
    std::string buf;
    for (;;) {
      // Peek first: one datagram may be larger than any fixed buffer.
      ssize_t want = ::recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
      if (want < 0) {
        if (errno == EINTR) continue;
        return errFromErrno(errno, "netlink");
      }
      buf.resize(static_cast<size_t>(want) + 1);
      sockaddr_nl from{};
      iovec iov{buf.data(), buf.size()};
      msghdr mh{};
      mh.msg_name = &from;
      mh.msg_namelen = sizeof from;
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      ssize_t n = ::recvmsg(fd_, &mh, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errFromErrno(errno, "netlink");
      }
      // Port id 0 is the kernel; datagrams from other senders are ignored.
      if (from.nl_pid != 0) continue;  // only the kernel speaks here
      auto len = static_cast<unsigned>(n);
      for (auto* m = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(m, len);
           m = NLMSG_NEXT(m, len)) {
        if (m->nlmsg_seq != seq) continue;
        // The flag is only noted here; request() decides whether to run the dump again.
        if (m->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
        if (m->nlmsg_type == NLMSG_DONE) return Error();
        if (m->nlmsg_type == NLMSG_ERROR) {
          if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
            return errOther("netlink: short error message");
          // The kernel sends a negative errno; 0 means a plain acknowledgement.
          int code = -static_cast<const nlmsgerr*>(NLMSG_DATA(m))->error;
          if (code == 0) return Error();  // acknowledgement
          return errFromErrno(code, "netlink");
        }
        got.emplace_back(reinterpret_cast<const char*>(m), m->nlmsg_len);
        if (!dump) return Error();
      }
    }
  }

  // fd_ is -1 when closed or when opening failed. err_ is the saved bind error. seq_ is the last
  // sequence number used.
  int fd_ = -1;
  int err_ = 0;
  uint32_t seq_ = 0;
};

// The attributes of a message after its family header of hdrLen bytes.
std::map<int, const rtattr*> attrsOf(const nlmsghdr* m, size_t hdrLen) {
  std::map<int, const rtattr*> out;
  if (m->nlmsg_len < NLMSG_LENGTH(hdrLen)) return out;
  int len = static_cast<int>(m->nlmsg_len - NLMSG_LENGTH(hdrLen));
  auto* a = reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(m)) +
                                            NLMSG_ALIGN(hdrLen));
  for (; RTA_OK(a, len); a = RTA_NEXT(a, len)) out.emplace(a->rta_type & NLA_TYPE_MASK, a);
  return out;
}

std::map<int, const rtattr*> nestedOf(const rtattr* parent) {
  std::map<int, const rtattr*> out;
  int len = static_cast<int>(RTA_PAYLOAD(parent));
  for (auto* a = static_cast<const rtattr*>(RTA_DATA(parent)); RTA_OK(a, len); a = RTA_NEXT(a, len))
    out.emplace(a->rta_type & NLA_TYPE_MASK, a);
  return out;
}

// Returns null when the attribute is absent, which every reader below accepts.
const rtattr* attr(const std::map<int, const rtattr*>& as, int type) {
  auto it = as.find(type);
  return it == as.end() ? nullptr : it->second;
}

// Stops at the first NUL or at the payload's end, so an unterminated string stays in bounds.
std::string attrText(const rtattr* a) {
  if (!a) return std::string();
  const char* p = static_cast<const char*>(RTA_DATA(a));
  size_t n = RTA_PAYLOAD(a);
  return std::string(p, strnlen(p, n));
}

template <class T>
bool attrValue(const rtattr* a, T& out) {
  if (!a || RTA_PAYLOAD(a) < sizeof(T)) return false;
  std::memcpy(&out, RTA_DATA(a), sizeof(T));
  return true;
}

// Lowercase hex with colons, the form sysfs shows in its address file; bytes 0x02 0xAB give
// "02:ab". The 4-byte buffer holds ":xx" plus the NUL.
std::string macText(const rtattr* a) {
  if (!a) return std::string();
  const auto* p = static_cast<const uint8_t*>(RTA_DATA(a));
  std::string out;
  char b[4];
  for (size_t i = 0; i < RTA_PAYLOAD(a); i++) {
    std::snprintf(b, sizeof b, i ? ":%02x" : "%02x", p[i]);
    out += b;
  }
  return out;
}

// Drops the trailing newline of a sysfs value; an unreadable file gives an empty string.
std::string firstLine(const std::optional<std::string>& s) {
  if (!s) return std::string();
  return s->substr(0, s->find('\n'));
}

// What the device tree says about an interface. Read only when the sysfs
// entry of that name is this very interface: in a network namespace /sys may
// still show another namespace's devices.
struct SysInfo {
  std::string devType, udevVendor, udevModel, usbMaker, usbProduct;
  bool wireless = false;
};

SysInfo sysInfo(const std::string& name, int index, const std::string& mac) {
  SysInfo si;
  // A name that is empty, a dot entry or contains '/' would leave the /sys/class/net directory, so
  // it gets empty info.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return si;
  const std::string dir = "/sys/class/net/" + name;
  // Both ifindex and MAC must match before anything else is read.
  if (firstLine(readFile(dir + "/ifindex", 64)) != std::to_string(index) ||
      firstLine(readFile(dir + "/address", 256)) != mac)
    return si;
  if (auto ev = readFile(dir + "/uevent", 64 << 10)) {
    size_t p = 0;
    while (p < ev->size()) {
      size_t e = ev->find('\n', p);
      std::string line = ev->substr(p, e == std::string::npos ? std::string::npos : e - p);
      // The 8 skipped characters are "DEVTYPE=".
      if (line.rfind("DEVTYPE=", 0) == 0) si.devType = line.substr(8);
      if (e == std::string::npos) break;
      p = e + 1;
    }
  }
  std::error_code ec;
  // The error_code overload makes a missing or unreadable entry count as not wireless instead of
  // throwing.
  si.wireless = std::filesystem::exists(dir + "/phy80211", ec);
  // udev keeps a database file per interface index. The substr offsets 26 and 25 are the lengths
  // of the two prefixes.
  if (auto ud = readFile("/run/udev/data/n" + std::to_string(index), 256 << 10)) {
    size_t p = 0;
    while (p < ud->size()) {
      size_t e = ud->find('\n', p);
      std::string line = ud->substr(p, e == std::string::npos ? std::string::npos : e - p);
      if (line.rfind("E:ID_VENDOR_FROM_DATABASE=", 0) == 0) si.udevVendor = line.substr(26);
      if (line.rfind("E:ID_MODEL_FROM_DATABASE=", 0) == 0) si.udevModel = line.substr(25);
      if (e == std::string::npos) break;
      p = e + 1;
    }
  }
  auto sub = std::filesystem::read_symlink(dir + "/device/subsystem", ec);
  if (!ec && sub.filename() == "usb") {
    // device is the USB interface; its parent is the USB device with the strings.
    si.usbMaker = firstLine(readFile(dir + "/device/../manufacturer", 4096));
    si.usbProduct = firstLine(readFile(dir + "/device/../product", 4096));
  }
  return si;
}

// The kernel driver's name (rndis_host, cdc_ether, ipheth, iwlwifi ...), asked
// in this namespace by interface name.
std::string driverName(const std::string& name) {
  // The name and its NUL must fit ifr_name; the zeroed ifreq supplies the terminator. Any failure
  // gives an empty name.
  if (name.empty() || name.size() >= IFNAMSIZ) return std::string();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string();
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_data = reinterpret_cast<char*>(&info);
  std::string out;
  if (::ioctl(fd, SIOCETHTOOL, &ifr) == 0)
    out.assign(info.driver, strnlen(info.driver, sizeof info.driver));
  ::close(fd);
  return out;
}

// The fields of one RTM_NEWLINK message that adapters() needs; tap is set only for tun devices in
// tap mode.
struct LinkMsg {
  int index = 0;
  unsigned flags = 0;
  unsigned arpType = 0;
  std::string name, kind, mac;
  bool tap = false;
};

uint32_t ifTypeOf(const LinkMsg& l, const SysInfo& si) {
  // Checks run in order: loopback, then wireless by sysfs, then WWAN or raw IP, then the ARP type.
  // So a Wi-Fi device with ARPHRD_ETHER gets 71, not 6.
  if (l.flags & IFF_LOOPBACK) return 24;
  if (si.devType == "wlan" || si.wireless) return 71;
  if (si.devType == "wwan" || l.arpType == ARPHRD_RAWIP) return 243;
  switch (l.arpType) {
    case ARPHRD_NONE:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE: return 131;
    case ARPHRD_PPP: return 23;
    case ARPHRD_ETHER: return 6;
    default: return 1;  // other
  }
}

std::string describe(const LinkMsg& l, const SysInfo& si, const std::string& driver) {
  std::vector<std::string> parts;
  // Parts come in a fixed order and each text appears once. So equal udev and USB vendor strings
  // are written once.
  for (const std::string* p : {&si.udevVendor, &si.udevModel, &si.usbMaker, &si.usbProduct, &driver,
                               &l.kind, &si.devType}) {
    if (!p->empty() && std::find(parts.begin(), parts.end(), *p) == parts.end())
      parts.push_back(*p);
  }
  // labelFor and isVirtual search this text. "tap device" contains "tap ", which marks the adapter
  // as virtual.
  if (l.tap) parts.push_back("tap device");
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

void addDefaultRouteIfaces(const nlmsghdr* m, std::set<int>& out) {
  if (m->nlmsg_type != RTM_NEWROUTE || m->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(m));
  // Only IPv4 unicast routes with prefix length 0 are default routes.
  if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
  auto as = attrsOf(m, sizeof(rtmsg));
  int oif = 0;
  if (attrValue(attr(as, RTA_OIF), oif)) out.insert(oif);
  if (const rtattr* mp = attr(as, RTA_MULTIPATH)) {
    int len = static_cast<int>(RTA_PAYLOAD(mp));
    // Each nexthop must fit in the remaining payload before it is read, so a malformed multipath
    // attribute ends the loop.
    for (auto* nh = static_cast<const rtnexthop*>(RTA_DATA(mp));
         len >= static_cast<int>(sizeof(rtnexthop)) && nh->rtnh_len >= sizeof(rtnexthop) &&
         static_cast<int>(nh->rtnh_len) <= len;
         len -= RTNH_ALIGN(nh->rtnh_len), nh = RTNH_NEXT(nh))
      out.insert(nh->rtnh_ifindex);
  }
}

}  // namespace

// Runs three dumps on one socket: links, IPv4 addresses, then routes. It then joins them by
// interface index. Output follows the kernel's link order, and the first failing dump ends the
// call with its error.
Result<std::vector<Adapter>> adapters() {
  RouteSocket nl;
  if (Error e = nl.open()) return {{}, e};

  std::vector<LinkMsg> links;
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  Error e = nl.request(RTM_GETLINK, NLM_F_DUMP, &ifi, sizeof ifi, "", [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWLINK || m->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* im = static_cast<const ifinfomsg*>(NLMSG_DATA(m));
    auto as = attrsOf(m, sizeof(ifinfomsg));
    LinkMsg l;
    l.index = im->ifi_index;
    l.flags = im->ifi_flags;
    l.arpType = im->ifi_type;
    l.name = attrText(attr(as, IFLA_IFNAME));
    l.mac = macText(attr(as, IFLA_ADDRESS));
    if (const rtattr* li = attr(as, IFLA_LINKINFO)) {
      auto info = nestedOf(li);
      l.kind = attrText(attr(info, IFLA_INFO_KIND));
      // Only tun devices carry IFLA_TUN_TYPE; tap mode is read from the nested info data.
      if (l.kind == "tun") {
        if (const rtattr* data = attr(info, IFLA_INFO_DATA)) {
          uint8_t type = 0;
          l.tap = attrValue(attr(nestedOf(data), IFLA_TUN_TYPE), type) && type == IFF_TAP;
        }
      }
    }
    links.push_back(std::move(l));
  });
  if (e) return {{}, e};

  // Addresses per interface, in the kernel's order (primary first).
  std::map<int, std::vector<std::array<uint8_t, 4>>> addrs;
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET;
  e = nl.request(RTM_GETADDR, NLM_F_DUMP, &ifa, sizeof ifa, "", [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWADDR || m->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* am = static_cast<const ifaddrmsg*>(NLMSG_DATA(m));
    if (am->ifa_family != AF_INET) return;
    auto as = attrsOf(m, sizeof(ifaddrmsg));
    // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is ours.
    const rtattr* a = attr(as, IFA_LOCAL);
    if (!a) a = attr(as, IFA_ADDRESS);
    std::array<uint8_t, 4> ip;
    // An attribute shorter than 4 bytes is skipped.
    if (attrValue(a, ip)) addrs[static_cast<int>(am->ifa_index)].push_back(ip);
  });
  if (e) return {{}, e};

  std::set<int> gw;
  rtmsg rt{};
  rt.rtm_family = AF_INET;  // table 0: every table
  e = nl.request(RTM_GETROUTE, NLM_F_DUMP, &rt, sizeof rt, "",
                 [&](const nlmsghdr* m) { addDefaultRouteIfaces(m, gw); });
  if (e) return {{}, e};

  std::vector<Adapter> out;
  for (const LinkMsg& l : links) {
    SysInfo si = sysInfo(l.name, l.index, l.mac);
    Adapter a;
    a.index = l.index;
    a.name = l.name;
    a.desc = describe(l, si, driverName(l.name));
    a.ifType = ifTypeOf(l, si);
    // 1 only when the interface is both UP and RUNNING; an up interface without carrier counts as
    // down (2).
    a.oper = (l.flags & IFF_UP) && (l.flags & IFF_RUNNING) ? 1 : 2;
    // all keeps link-local addresses for the diagnostics; v4 drops them, so they never make a
    // link.
    for (const auto& ip : addrs[l.index]) {
      IpAddr x = IpAddr::v4(ip);
      a.all.push_back(x.str());
      if (!x.isLinkLocalUnicast()) a.v4.push_back(ip);
    }
    a.gw4 = gw.count(l.index) > 0;
    out.push_back(std::move(a));
  }
  return {std::move(out), Error()};
}

IfCounters ifCounters(const Link& link) {
  // Index 0 or below means no real interface, so the result is ok false.
  if (link.Index <= 0) return {};
  RouteSocket nl;
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = link.Index;
  IfCounters c;
  // A non-dump request for one index. Flags 0 makes once() stop at the first data message.
  Error e = nl.request(RTM_GETLINK, 0, &ifi, sizeof ifi, "", [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWLINK) return;
    const auto* im = static_cast<const ifinfomsg*>(NLMSG_DATA(m));
    if (m->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)) || im->ifi_index != link.Index) return;
    auto as = attrsOf(m, sizeof(ifinfomsg));
    rtnl_link_stats64 s64{};
    rtnl_link_stats s32{};
    // The 64-bit counters are preferred; the 32-bit ones are used only when those are missing. If
    // neither is present, or any netlink error occurs, ok stays false.
    if (attrValue(attr(as, IFLA_STATS64), s64)) {
      c = {s64.rx_bytes, s64.tx_bytes, true};
    } else if (attrValue(attr(as, IFLA_STATS), s32)) {
      c = {s32.rx_bytes, s32.tx_bytes, true};
    }
  });
  if (e) return {};
  return c;
}

void pinToLink(DialOptions& opts, const Link& link) {
  // Binding the address alone does not choose the outgoing interface here, so
  // every real index is pinned; a missing interface makes the dial fail.
  if (link.Index >= 1) opts.bindIfIndex = link.Index;
}

}  // namespace vd
