#pragma once
// The first entries of a directory in the order the system lists them, as the
// inventory's bounded scans take them.

#include <cstddef>
#include <filesystem>
#include <vector>

namespace tarvexo::inventory {

// At most `limit` entries of `dir` ("." and ".." never among them), in listing order.
// An unreadable directory gives none; the listing ends at the first entry that
// cannot be read.
std::vector<std::filesystem::path> first_directory_entries(const std::filesystem::path& dir,
                                                           std::size_t limit);

}  // namespace tarvexo::inventory
