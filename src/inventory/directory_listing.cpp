#include "inventory/directory_listing.hpp"

#include <system_error>

namespace tarvexo::inventory {
namespace fs = std::filesystem;

std::vector<fs::path> first_directory_entries(const fs::path& dir, std::size_t limit) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end && entries.size() < limit;
       it.increment(error)) {
    entries.push_back(it->path());
  }
  return entries;
}

}  // namespace tarvexo::inventory
