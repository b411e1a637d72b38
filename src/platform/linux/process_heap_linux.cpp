#include <malloc.h>

#include <algorithm>
#include <climits>

#include "platform/process_heap.hpp"

namespace tarvexo::platform {

void keep_freed_heap(std::size_t bytes) {
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<std::size_t>(bytes, INT_MAX)));
}

void release_freed_heap() { ::malloc_trim(0); }

}  // namespace tarvexo::platform
