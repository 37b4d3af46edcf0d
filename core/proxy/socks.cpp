/*
 * Turns a client's SOCKS5 greeting and request into a SocksRequest; any read that fails before the
 * request header, or inside the address or port, leaves the default kClose, so the caller closes
 * without a further reply.
 */
#include "core/proxy/socks.h"

#include "core/net/ipaddr.h"

namespace vd {

SocksRequest readSocksRequest(ByteReader& in,
                              const std::function<void(const uint8_t*, size_t)>& reply) {
  SocksRequest out;
  uint8_t hdr[4];
  if (in.ReadFull(hdr, 2)) return out;
  uint8_t methods[255];
  if (hdr[1] > 0 && in.ReadFull(methods, hdr[1])) return out;
  static constexpr uint8_t kNoAuth[2] = {5, 0};
  reply(kNoAuth, sizeof kNoAuth);

  // A request header cut short, or any command but CONNECT (1), is answered as unsupported; the
  // method reply has already gone out by then.
  if (in.ReadFull(hdr, 4) || hdr[1] != 1) {
    out.outcome = SocksOutcome::kUnsupported;
    return out;
  }
  std::string host;
  bool badHost = false;
  switch (hdr[3]) {
    case 1: {
      IpAddr ip;
      ip.family = 4;
      if (in.ReadFull(ip.b.data(), 4)) return out;
      host = ip.str();
      break;
    }
    case 3: {
      uint8_t len;
      if (in.ReadFull(&len, 1)) return out;
      host.resize(len);
      if (len > 0 && in.ReadFull(reinterpret_cast<uint8_t*>(host.data()), len)) return out;
      for (unsigned char c : host)
        if (c < 0x20 || c == 0x7f) badHost = true;
      break;
    }
    case 4: {
      IpAddr ip;
      ip.family = 6;
      if (in.ReadFull(ip.b.data(), 16)) return out;
      if (auto v4 = ip.to4()) ip = IpAddr::v4(*v4);
      host = ip.str();
      break;
    }
    default: return out;
  }
  uint8_t port[2];
  if (in.ReadFull(port, 2)) return out;
  // A bad name is reported only once the port has arrived; a request cut short before it still
  // ends as kClose.
  if (badHost) {
    out.outcome = SocksOutcome::kBadHost;
    return out;
  }
  out.outcome = SocksOutcome::kConnect;
  out.target = joinHostPort(host, std::to_string((port[0] << 8) | port[1]));
  return out;
}

}  // namespace vd
