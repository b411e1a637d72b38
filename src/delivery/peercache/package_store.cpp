#include "delivery/peercache/package_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

#include "foundation/crypto.hpp"
#include "foundation/encoding.hpp"
#include "host/files.hpp"
#include "foundation/stable_sort.hpp"
#include "foundation/text.hpp"
#include "platform/file_times.hpp"

namespace tarvexo::delivery::peercache {
namespace {

bool is_package_name(std::string_view name) { return is_sha256_digits(name, HexLetters::either_case); }

bool is_plain_regular_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() ==
             std::filesystem::file_type::regular &&
         !error;
}

constexpr std::size_t kHashBlockBytes = 65536;
constexpr mode_t kStoredPackageMode = 0644;

bool is_hash_text(std::string_view text) { return is_package_name(trim(text)); }

Result<std::string> hash_open_file(int fd) {
  Sha256Hasher hasher;
  std::array<std::uint8_t, kHashBlockBytes> block{};
  while (true) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) return hex_encode(hasher.finish());
    hasher.update(std::span(block.data(), static_cast<std::size_t>(n)));
  }
}

std::string temporary_name(std::string_view sha256) {
  std::uint32_t suffix = 0;
  random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&suffix), sizeof suffix));
  std::array<char, 9> hex{};
  std::snprintf(hex.data(), hex.size(), "%02x", suffix);
  return ".tmp-" + std::string(sha256) + "-" + hex.data();
}

struct StoredPackage {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::pair<std::int64_t, std::int64_t> modified{};
};

std::vector<StoredPackage> stored_packages(const std::filesystem::path& store_dir) {
  std::vector<StoredPackage> packages;
  std::error_code error;
  std::filesystem::directory_iterator entries(store_dir, error);
  if (error) return packages;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const std::string file_name = entries->path().filename().string();
    if (!is_valid_utf8(file_name) || !is_hash_text(file_name)) continue;
    struct stat status {};
    if (::lstat(entries->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    const timespec modified = platform::modification_time(status);
    packages.push_back({entries->path(), static_cast<std::uint64_t>(status.st_size),
                        {modified.tv_sec, modified.tv_nsec}});
  }
  return packages;
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::uint64_t clamp_cache_budget_mb(std::uint64_t budget_mb) {
  return std::clamp(budget_mb, kMinCacheBudgetMb, kMaxCacheBudgetMb);
}

Result<bool> verify_file_sha256(const std::filesystem::path& path, std::string_view expected_sha256) {
  if (!is_hash_text(expected_sha256)) return false;
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return fail(errno_text(errno));
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) > kMaxPackageBytes) return false;
  auto fd = open_file_nofollow(path);
  if (!fd) return fail(fd.error());
  auto digest = hash_open_file(fd->get());
  if (!digest) return fail(digest.error());
  return equals_ignore_ascii_case(*digest, expected_sha256);
}

void store_package_in_cache(const std::filesystem::path& config_dir, const std::filesystem::path& source,
                            std::string_view sha256, std::uint64_t budget_mb) {
  const std::filesystem::path store = config_dir / kPackageCacheDirName;
  std::error_code error;
  std::filesystem::create_directories(store, error);
  if (error || path_has_symlink_component(store)) return;
  const std::filesystem::path target = store / std::string(sha256);
  if (!std::filesystem::exists(target, error) && !error) {
    const std::string temporary = temporary_name(sha256);
    const AtomicWriteOptions options{.create_directories = false, .temp_name = temporary, .mode = kStoredPackageMode};
    if (!copy_file_atomic(target, source, options)) return;
  }
  evict_package_cache(store, clamp_cache_budget_mb(budget_mb) * kMebibyte);
}

void evict_package_cache(const std::filesystem::path& store_dir, std::uint64_t budget_bytes) {
  // Removing files as root through a linked store would delete wherever the link points.
  if (path_has_symlink_component(store_dir)) return;
  std::vector<StoredPackage> packages = stored_packages(store_dir);
  std::uint64_t total = 0;
  for (const auto& package : packages) total = add_saturating(total, package.size);
  if (total <= budget_bytes) return;
  stable_sort_by(packages, std::less<>{}, &StoredPackage::modified);
  for (const auto& package : packages) {
    if (total <= budget_bytes) break;
    if (::unlink(package.path.c_str()) == 0) total -= std::min(total, package.size);
  }
}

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
