#pragma once
// Frames for the multiplexer's tests: a frame made in one call.

#include <memory>
#include <string>

#include "core/base/bytes.h"
#include "core/mux/frame.h"

namespace vd::mux {

inline Frame mkFrame(uint8_t type, uint8_t flag, uint32_t id, uint64_t num,
                     const std::string& data = "") {
  Frame f = controlFrame(type, id, num);
  f.Flag = flag;
  if (!data.empty()) f.Data = std::make_shared<const Bytes>(data.begin(), data.end());
  return f;
}

}  // namespace vd::mux
