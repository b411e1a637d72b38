#pragma once
// How much freed heap memory the process keeps rather than hands back to the system.

#include <cstddef>

namespace tarvexo::platform {

// Keeps up to `bytes` of freed memory at the top of the heap instead of returning it
// to the system at once. A process that frees and takes buffers at a high rate (a
// collector) otherwise gives pages back after every burst and faults them in again on
// the next. Where the system allocator offers no such setting, nothing changes.
void keep_freed_heap(std::size_t bytes);

// Hands freed heap memory back to the system, from every thread's pool of the
// allocator: called before a large, long-lived structure is built, so that memory a
// large transient freed on another thread is not held beside it.
void release_freed_heap();

}  // namespace tarvexo::platform
