#include "detection/scanned_file.hpp"

#include <sys/stat.h>

#include <utility>

namespace tarvexo::detection {

std::optional<ScannedFile> open_scanned_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto file = open_regular_file(path, FinalLink::refuse);
  if (!file) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(file->info.st_size);
  if (size > max_bytes) return std::nullopt;
  return ScannedFile{.fd = std::move(file->fd), .size = size};
}

std::optional<std::string> read_scanned_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto file = open_scanned_file(path, max_bytes);
  if (!file) return std::nullopt;
  auto content = read_open_file_capped(file->fd.get(), max_bytes);
  if (!content) return std::nullopt;
  return std::move(*content);
}

}  // namespace tarvexo::detection
