#pragma once

#include <string>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace vd {

// Fills p from the cryptographic random source. False when the source failed.
[[nodiscard]] bool randomBytes(uint8_t* p, size_t n);
Result<Bytes> randomBytes(size_t n);

// SHA-256 of the bytes.
Bytes sha256(const uint8_t* p, size_t n);
inline Bytes sha256(const Bytes& b) { return sha256(b.data(), b.size()); }
std::string sha256Hex(const uint8_t* p, size_t n);

// Wipes secrets from memory in a way the compiler keeps.
void secureZero(void* p, size_t n);

}  // namespace vd
