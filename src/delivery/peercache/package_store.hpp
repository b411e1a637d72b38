#pragma once
// The package store "pkg-cache" in the configuration directory: verified packages
// named by their SHA-256 (64 hexadecimal digits), shared with LAN peers.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarvexo::delivery::peercache {

inline constexpr std::string_view kPackageCacheDirName = "pkg-cache";
// The report lists at most this many cached packages.
inline constexpr std::size_t kMaxListedCachedPackages = 50;

// The hashes of the first 50 cached packages in directory order (regular files whose
// trimmed name is 64 hexadecimal digits, reached through no symbolic link), lower
// case, sorted. Empty when the store cannot be listed.
std::vector<std::string> list_cached_packages(const std::filesystem::path& config_dir);

}  // namespace tarvexo::delivery::peercache
