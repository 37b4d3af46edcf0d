/*
 * Provides the link API with no adapter scan. listLinks, diagIfaces and ifCounters return empty
 * results, scanLinks returns an error, and dialOn dials without binding to the link.
 */
#include "core/links.h"

#include "core/base/ipaddr.h"

// Placeholder until the adapter scan lands: no links.

namespace vd {

std::string Link::ipText() const { return IP ? IpAddr::v4(*IP).str() : std::string(); }

// Unknown kinds, including "other", share rank 3 and so sort last.
int kindRank(const std::string& kind) {
  if (kind == "lan") return 0;
  if (kind == "wlan") return 1;
  if (kind == "phone") return 2;
  return 3;
}

LinkList listLinks() { return std::make_shared<const std::vector<Link>>(); }

JValue IfaceDiag::toJson() const {
  JValue r = JValue::record();
  r.set("name", Name);
  r.set("port", Port);
  r.set("up", Up);
  r.set("running", Running);
  // An unset Addrs becomes JSON null; a set but empty one becomes an empty array.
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

std::vector<IfaceDiag> diagIfaces() { return {}; }

std::pair<std::vector<Link>, Error> scanLinks() {
  return {{}, errOther("Adapterliste wird noch nicht gelesen")};
}

IfCounters ifCounters(const Link&) { return {}; }

std::pair<std::unique_ptr<SocketConn>, Error> dialOn(const Context::Ptr& ctx,
                                                     const std::string& network,
                                                     const std::string& address, const Link&) {
  DialOptions o;
  // Plain "tcp" becomes "tcp4", so the connection is IPv4; any other network name passes through
  // unchanged.
  o.network = network == "tcp" ? "tcp4" : network;
  return dialTcp(ctx, address, o);
}

}  // namespace vd
