#pragma once

#include <string>

namespace vd {

// The stored cloud API token, file kTokenFileName in the data directory.
inline constexpr char kTokenFileName[] = "hetzner.token";
// Each takes the data directory (empty: there is no token). Storing the
// empty text does nothing; every failure is silent and reads as "no token".
void secretSet(const std::string& dataDir, const std::string& token);
std::string secretGet(const std::string& dataDir);
void secretDel(const std::string& dataDir);

}  // namespace vd
