#pragma once

#include <string>

namespace vd {

// The stored cloud API token, file kTokenFileName in the data directory.
inline constexpr char kTokenFileName[] = "hetzner.token";
// Storing the empty text does nothing; every failure is silent and reads as
// "no token".
void secretSet(const std::string& token);
std::string secretGet();
void secretDel();

}  // namespace vd
