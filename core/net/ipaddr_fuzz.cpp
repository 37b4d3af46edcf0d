// libFuzzer target: host:port splitting, which every SOCKS, CONNECT and relay
// target goes through, and the address parser behind it.
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/net/ipaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string host, port;
  if (vd::splitHostPort(text, host, port)) {
    if (host.find_first_of("[]") != std::string::npos) std::abort();
    if (port.find_first_of("[]:") != std::string::npos) std::abort();
    if (host.size() + port.size() + 1 > text.size()) std::abort();
    // Joined again, the parts split back to themselves.
    std::string h2, p2;
    if (!vd::splitHostPort(vd::joinHostPort(host, port), h2, p2) || h2 != host || p2 != port)
      std::abort();
  } else if (!host.empty() || !port.empty()) {
    std::abort();
  }
  // Whatever the host, a joined target splits to it or not at all: never to
  // another host.
  size_t cut = size ? data[0] % (size + 1) : 0;
  std::string_view h = text.substr(0, cut), p = text.substr(cut);
  if (vd::splitHostPort(vd::joinHostPort(h, p), host, port) && (host != h || port != p))
    std::abort();
  // An address reads back from its own text as the same address.
  if (auto ip = vd::parseIp(text)) {
    if (!ip->valid()) std::abort();
    auto again = vd::parseIp(ip->str());
    if (!again || !(*again == *ip)) std::abort();
  }
  return 0;
}
