#include <malloc/malloc.h>

#include "platform/process_heap.hpp"

namespace tarvexo::platform {

// The system allocator keeps freed pages of its own accord and has no setting for it.
void keep_freed_heap(std::size_t) {}

void release_freed_heap() { ::malloc_zone_pressure_relief(nullptr, 0); }

}  // namespace tarvexo::platform
