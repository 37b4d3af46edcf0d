#pragma once

// Test helper: a link as the engine's tests need one.

#include <string>

#include "core/links/links.h"

namespace vd::testing {

// A link with a gateway, labelled with its name.
inline Link testLink(const std::string& name, const std::string& kind) {
  Link l;
  l.Name = name;
  l.Label = name;
  l.Kind = kind;
  l.GW = true;
  return l;
}

}  // namespace vd::testing
