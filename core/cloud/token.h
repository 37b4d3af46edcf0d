#pragma once

#include <string>

#include "core/base/error.h"

namespace vd {

// The stored cloud API token, file kTokenFileName in the data directory.
inline constexpr char kTokenFileName[] = "hetzner.token";
// Each takes the data directory (empty: there is no token). Storing the
// empty text does nothing. A token that cannot be read reads as "no token".
Error secretSet(const std::string& dataDir, const std::string& token);
std::string secretGet(const std::string& dataDir);
Error secretDel(const std::string& dataDir);

}  // namespace vd
