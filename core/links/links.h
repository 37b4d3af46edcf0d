#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/jsonw.h"
#include "core/loop/connect_job.h"
#include "core/loop/event_loop.h"
#include "core/net/socket.h"
#include "core/sync/context.h"

namespace vd {

// One usable network link.
struct Link {
  std::string Name;   // the adapter's name; the link's key everywhere
  std::string Label;  // German display label, numbered when repeated
  int Index = 0;      // interface index (test links: 100 + position)
  std::optional<std::array<uint8_t, 4>> IP;
  std::string Kind;  // "lan", "wlan", "phone" or "other"
  std::string Desc;
  bool GW = false;

  // Dotted text of IP; empty when the link has none.
  std::string ipText() const;
};

using LinkList = std::shared_ptr<const std::vector<Link>>;

// "lan" 0, "wlan" 1, "phone" 2, anything else 3.
int kindRank(const std::string& kind);

// One adapter as the system lists it.
struct Adapter {
  int index = 0;
  std::string name;
  std::string desc;
  // IANA ifType: 6 Ethernet, 24 loopback, 71 Wi-Fi, 131 tunnel, 243/244 mobile.
  uint32_t ifType = 0;
  uint32_t oper = 0;                       // 1: up
  std::vector<std::array<uint8_t, 4>> v4;  // IPv4 unicast, link-local left out, system order
  std::vector<std::string> all;            // every unicast address as text, link-local included
  bool gw4 = false;                        // has an IPv4 default gateway
};

// Every adapter the system lists for IPv4, in the system's order.
Result<std::vector<Adapter>> adapters();

// German display label and kind of an adapter.
std::pair<std::string, std::string> labelFor(uint32_t ifType, const std::string& name,
                                             const std::string& desc);

// The description names a VPN, VM or other virtual adapter.
bool isVirtual(const std::string& desc);

// Orders by kind rank, then name; repeated labels get " 2", " 3", ...
void rankLinks(std::vector<Link>& links);

// The links of a VD_TEST_LINKS value: "name=ip,name=ip,...".
std::vector<Link> testLinkList(const std::string& text);

// The adapters that make links, in adapter order, not yet ranked.
std::vector<Link> linksOf(const std::vector<Adapter>& ads);

// The current links in display order, cached for 900 ms. Never fails; the
// list may be empty. Callers must not change it.
LinkList listLinks();

// One row of the adapter diagnostics.
struct IfaceDiag {
  std::string Name;
  std::string Port;
  bool Up = false;
  bool Running = false;
  std::optional<std::vector<std::string>> Addrs;  // null when no address
  bool Used = false;
  std::string Why;

  JValue toJson() const;
};

// One row per adapter except loopback, in adapter order.
std::vector<IfaceDiag> diagIfaces();
// The rows for these adapters when `links` are the current links.
std::vector<IfaceDiag> diagOf(const std::vector<Adapter>& ads, const std::vector<Link>& links);

// The links from the live adapter list, not yet ranked.
Result<std::vector<Link>> scanLinks();

struct IfCounters {
  uint64_t in = 0;
  uint64_t out = 0;
  bool ok = false;
};
// Received and sent octets of the link's interface.
IfCounters ifCounters(const Link& link);

// Sets what makes a socket leave through the link's interface (platform part of dialOn).
void pinToLink(DialOptions& opts, const Link& link);

// A TCP connection that leaves through the link. network "tcp" means IPv4.
Result<std::unique_ptr<SocketConn>> dialOn(const Context::Ptr& ctx, const std::string& network,
                                           const std::string& address, const Link& link);
// The same dial on an event loop, which never waits for it (ConnectJob).
[[nodiscard]] std::shared_ptr<ConnectJob> dialOnLoop(EventLoop& loop, const std::string& network,
                                                     const std::string& address, const Link& link,
                                                     ConnectJob::Done done);

}  // namespace vd
