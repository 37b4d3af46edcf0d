#pragma once

namespace vd::server {

// Hands the memory the allocator holds free back to the system, as after a
// flood of connections: what a thousand handshakes took would otherwise stay
// with the process.
void giveBackFreeMemory();

}  // namespace vd::server
