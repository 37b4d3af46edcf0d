#pragma once

#include <array>
#include <cstdint>

namespace vd {

// 16 bytes that name one multiplexer session towards the server.
using SessionId = std::array<uint8_t, 16>;

}  // namespace vd
