#pragma once
// TEMPORARY SHIM for the engine branch; replaced by the real hello at merge.
#include <array>
#include <string_view>
#include <utility>

#include "core/base/bytes.h"
#include "core/base/conn.h"

namespace vd::mux {
inline std::pair<int, Error> ClientHello(Conn&, std::string_view, const Bytes&,
                                         const std::array<uint8_t, 16>&,
                                         Clock::duration = std::chrono::seconds(15)) {
  return {0, errOther("shim")};
}
}  // namespace vd::mux
