/*
 * Returns the allocator's free memory to the system through glibc's malloc_trim.
 */
#include <malloc.h>

#include "server/memory.h"

namespace vd::server {

void giveBackFreeMemory() { malloc_trim(0); }

}  // namespace vd::server
