#include "platform/process_heap.hpp"

namespace tarvexo::platform {

// The system allocator keeps freed pages of its own accord and has no setting for it.
void keep_freed_heap(std::size_t) {}

}  // namespace tarvexo::platform
