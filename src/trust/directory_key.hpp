#pragma once
// The key under which a directory's process-wide state is kept: two spellings of a
// path name the same entry when their components are equal, so "a/b", "a/b/" and
// "a/./b" share one.

#include <filesystem>

namespace tarvexo::trust {

inline std::filesystem::path directory_key(const std::filesystem::path& dir) {
  std::filesystem::path key;
  for (const auto& part : dir) {
    if (part.empty() || (part == "." && !key.empty())) continue;
    key /= part;
  }
  return key;
}

}  // namespace tarvexo::trust
