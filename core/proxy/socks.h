#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/net/bufio.h"

namespace vd {

// The SOCKS5 dialogue of the local proxy, up to the CONNECT target.

// Replies: granted, connection refused, command not supported; all with the
// bound address 0.0.0.0 port 0.
inline constexpr uint8_t kSocksGranted[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
inline constexpr uint8_t kSocksRefused[10] = {5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
inline constexpr uint8_t kSocksUnsupported[10] = {5, 7, 0, 1, 0, 0, 0, 0, 0, 0};

enum class SocksOutcome {
  kConnect,      // target holds "host:port"
  kClose,        // close without a further reply
  kUnsupported,  // answer kSocksUnsupported, then close
  kBadHost,      // a host name no lookup may see: answer kSocksRefused
};

struct SocksRequest {
  SocksOutcome outcome = SocksOutcome::kClose;
  std::string target;
};

// Reads the greeting (version byte included; neither it nor the offered
// methods are checked), answers "no authentication" through reply, and reads
// the request up to its port.
SocksRequest readSocksRequest(ByteReader& in,
                              const std::function<void(const uint8_t*, size_t)>& reply);

}  // namespace vd
