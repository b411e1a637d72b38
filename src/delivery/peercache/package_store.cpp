#include "delivery/peercache/package_store.hpp"

#include <algorithm>
#include <system_error>

#include "foundation/files.hpp"
#include "foundation/text.hpp"

namespace tarvexo::delivery::peercache {
namespace {

constexpr std::size_t kSha256HexLength = 64;

bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_package_name(std::string_view name) {
  return name.size() == kSha256HexLength && std::ranges::all_of(name, is_hex_digit);
}

bool is_plain_regular_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() ==
             std::filesystem::file_type::regular &&
         !error;
}

}  // namespace

std::vector<std::string> list_cached_packages(const std::filesystem::path& config_dir) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator entries(config_dir / kPackageCacheDirName, error);
  if (error) return names;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error || names.size() >= kMaxListedCachedPackages) break;
    const std::string file_name = entries->path().filename().string();
    if (!is_valid_utf8(file_name)) continue;
    const std::string_view trimmed = trim(file_name);
    if (!is_package_name(trimmed)) continue;
    if (path_has_symlink_component(entries->path()) || !is_plain_regular_file(entries->path())) continue;
    names.push_back(ascii_lowercase(trimmed));
  }
  std::ranges::sort(names);
  return names;
}

}  // namespace tarvexo::delivery::peercache
