#pragma once

#include "core/json/jsonw.h"
#include "core/links/links.h"

namespace vd {

// The shortest of three timed TCP connects over the link in ms (three
// decimals), -1 when all three fail.
double directPing(const Link& link);

class Engine;

// The body of one stats event for the links (without "ev").
JValue statsEvent(Engine& engine, const std::vector<Link>& links);

// The stats loop: one stats event a second; runs until the core quits.
void statsLoop(Engine& engine);

}  // namespace vd
