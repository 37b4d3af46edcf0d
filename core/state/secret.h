#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/base/bytes.h"
#include "core/base/error.h"

namespace vd {

// Key protection for the current user on this machine: the blob can be read
// back only by the same user on the same machine. The description is kept
// readable inside the blob and is authenticated with it.
Result<Bytes> protect(const Bytes& data, std::string_view description);
// Fails when the blob is damaged, was made for another user or machine, or
// carries another description than expected.
Result<Bytes> unprotect(const Bytes& blob, std::string_view expectedDescription);

}  // namespace vd
