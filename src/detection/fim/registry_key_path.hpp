#pragma once
// Whether a text has the form of a Windows registry key path: an optional view
// suffix, a known hive prefix and a key behind it. The compliance checks' registry
// rules ask it about their target; no registry is opened on this platform.

#include <cstddef>
#include <string_view>

namespace tarvexo::detection::fim {

inline constexpr std::size_t kMaxRegistryKeyPathBytes = 240;

bool normalize_registry_key_path(std::string_view text);

}  // namespace tarvexo::detection::fim
