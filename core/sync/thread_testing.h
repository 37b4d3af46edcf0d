#pragma once

// Test helper: spawns that fail, as they do when the system has no thread to
// give.

namespace vd::testing {

// The next n calls of spawn (from any thread) start nothing and return false.
void failNextSpawns(int n);

}  // namespace vd::testing
