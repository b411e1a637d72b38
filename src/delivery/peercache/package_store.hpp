#pragma once
// The package store "pkg-cache" in the configuration directory: verified packages
// named by their SHA-256 (64 hexadecimal digits), shared with LAN peers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.hpp"

namespace tarvexo::delivery::peercache {

inline constexpr std::string_view kPackageCacheDirName = "pkg-cache";
// The report lists at most this many cached packages.
inline constexpr std::size_t kMaxListedCachedPackages = 50;

// Packages above 300 MiB are never hashed, stored or served.
inline constexpr std::uint64_t kMaxPackageBytes = 314572800;
inline constexpr std::uint64_t kMebibyte = 1048576;
inline constexpr std::uint64_t kMinCacheBudgetMb = 100;
inline constexpr std::uint64_t kMaxCacheBudgetMb = 10240;
// The budget of a policy that names none.
inline constexpr std::uint64_t kDefaultCacheBudgetMb = 1024;

// A budget in MiB clamped to 100..10240 (0 included, which gives 100).
std::uint64_t clamp_cache_budget_mb(std::uint64_t budget_mb);

// Whether the file (not a link, a regular file of at most 300 MiB) has the expected
// SHA-256 (64 hexadecimal digits as given; case is ignored). An error only when its
// status cannot be read, it cannot be opened or a read fails.
Result<bool> verify_file_sha256(const std::filesystem::path& path, std::string_view expected_sha256);

// Copies a verified package into the store under its hash (through a temporary name
// and a rename, mode 0644) unless an entry of that name exists, then evicts the store
// to the clamped budget. Nothing is added through a linked store, and eviction skips
// such a store too. Failures are silent.
void store_package_in_cache(const std::filesystem::path& config_dir, const std::filesystem::path& source,
                            std::string_view sha256, std::uint64_t budget_mb);

// Removes the oldest packages (by modification time; the listing order among equals)
// until the store's packages fit the budget. Only regular files named by 64
// hexadecimal digits count. Failures are silent; a store reached through a symbolic
// link is left alone.
void evict_package_cache(const std::filesystem::path& store_dir, std::uint64_t budget_bytes);

// The hashes of the first 50 cached packages in directory order (regular files whose
// trimmed name is 64 hexadecimal digits, reached through no symbolic link), lower
// case, sorted. Empty when the store cannot be listed.
std::vector<std::string> list_cached_packages(const std::filesystem::path& config_dir);

}  // namespace tarvexo::delivery::peercache
