#include "core/net/ipaddr.h"

namespace vd {

bool IpAddr::isV4Mapped() const {
  if (family != 6) return false;
  for (int i = 0; i < 10; i++)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

std::optional<std::array<uint8_t, 4>> IpAddr::to4() const {
  if (family == 4) return std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]};
  if (isV4Mapped()) return std::array<uint8_t, 4>{b[12], b[13], b[14], b[15]};
  return std::nullopt;
}

bool IpAddr::isLoopback() const {
  if (auto v4 = to4()) return (*v4)[0] == 127;
  if (family != 6) return false;
  for (int i = 0; i < 15; i++)
    if (b[i] != 0) return false;
  return b[15] == 1;
}

bool IpAddr::isPrivate() const {
  if (auto v4 = to4()) {
    const auto& a = *v4;
    // This covers 172.16/12: the mask keeps the high nibble, so 172.31 passes (0x1f & 0xf0 = 0x10)
    // and 172.32 fails (0x20).
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
  }
  // This covers fc00::/7: clearing the low bit accepts both 0xfc and 0xfd.
  return family == 6 && (b[0] & 0xfe) == 0xfc;
}

bool IpAddr::isLinkLocalUnicast() const {
  if (auto v4 = to4()) return (*v4)[0] == 169 && (*v4)[1] == 254;
  // This covers fe80::/10: the top two bits of the second byte must be 10, so fe80 through febf
  // match.
  return family == 6 && b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool IpAddr::isUnspecified() const {
  if (family == 4) return b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
  if (family != 6) return false;
  for (auto x : b)
    if (x != 0) return false;
  return true;
}

bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  // The last colon splits off the port, so a bracketed IPv6 host keeps its own colons.
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;  // missing port
  std::string_view h;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 == hp.size()) return false;  // missing port
    // The port colon must follow the first ']' directly. In "[a]b]:80" the first ']' is at 2 and
    // the colon at 5, so the split fails.
    if (end + 1 != colon) return false;      // junk after ']'
    h = hp.substr(1, end - 1);
  } else {
    h = hp.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return false;  // too many colons
  }
  std::string_view p = hp.substr(colon + 1);
  if (h.find('[') != std::string_view::npos || h.find(']') != std::string_view::npos) return false;
  if (p.find('[') != std::string_view::npos || p.find(']') != std::string_view::npos) return false;
  // The parts are assigned only after every check, so each false return leaves both parts empty.
  host.assign(h);
  port.assign(p);
  return true;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // A bracket in the host gets brackets too, so that the text does not
  // split into another host than the one given.
  if (host.find_first_of(":[]") != std::string_view::npos) {
    out.reserve(host.size() + port.size() + 3);
    out += '[';
    out += host;
    out += "]:";
  } else {
    out.reserve(host.size() + port.size() + 1);
    out += host;
    out += ':';
  }
  out += port;
  return out;
}

}  // namespace vd
