#pragma once

#include <string>

#include "core/base/error.h"
#include "core/base/files.h"

namespace vd {

// The stored cloud API token, file kTokenFileName in the data directory.
inline constexpr char kTokenFileName[] = "hetzner.token";
// Each takes the data directory (none: there is no token). Storing the
// empty text does nothing. A token that cannot be read reads as "no token".
Error secretSet(const Folder& dataDir, const std::string& token);
std::string secretGet(const Folder& dataDir);
Error secretDel(const Folder& dataDir);

}  // namespace vd
