#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vd {

using Bytes = std::vector<uint8_t>;
// A payload shared between queues without copying (one frame can sit in
// several queues at once). Never changed after it was made.
using SharedBytes = std::shared_ptr<const Bytes>;

inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string toString(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace vd
