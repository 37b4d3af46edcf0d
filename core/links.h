#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/socket.h"
#include "core/jsonw.h"

namespace vd {

// One usable network link.
struct Link {
  std::string Name;   // the adapter's name; the link's key everywhere
  std::string Label;  // German display label, numbered when repeated
  int Index = 0;      // interface index (test links: 100 + position)
  std::optional<std::array<uint8_t, 4>> IP;
  std::string Kind;   // "lan", "wlan", "phone" or "other"
  std::string Desc;
  bool GW = false;

  // Dotted text of IP; empty when the link has none.
  std::string ipText() const;
};

using LinkList = std::shared_ptr<const std::vector<Link>>;

// "lan" 0, "wlan" 1, "phone" 2, anything else 3.
int kindRank(const std::string& kind);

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

std::vector<IfaceDiag> diagIfaces();

// The links from the live adapter list, not yet ranked.
std::pair<std::vector<Link>, Error> scanLinks();

struct IfCounters {
  uint64_t in = 0;
  uint64_t out = 0;
  bool ok = false;
};
// Received and sent octets of the link's interface.
IfCounters ifCounters(const Link& link);

// A TCP connection that leaves through the link. network "tcp" means IPv4.
std::pair<std::unique_ptr<SocketConn>, Error> dialOn(const Context::Ptr& ctx,
                                                     const std::string& network,
                                                     const std::string& address,
                                                     const Link& link);

}  // namespace vd
