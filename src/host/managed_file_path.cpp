#include "host/managed_file_path.hpp"

#include <filesystem>
#include <optional>

#include "host/critical_path_guard.hpp"
#include "host/files.hpp"
#include "foundation/text.hpp"

namespace tarvexo {
namespace {

constexpr std::string_view kBadLength = "Dosya yolu 1..260 karakter olmalıdır.";
constexpr std::string_view kBadCharacters = "Dosya yolunda geçersiz karakter veya üst dizin geçişi (..) var.";
constexpr std::string_view kNotAbsolute = "Yönetilen dosya yolu mutlak (C:\\... veya /...) olmalıdır.";
constexpr std::string_view kNotThisPlatform = "Dosya yolu mutlak olmalı ve '.' veya '..' içermemelidir.";
constexpr std::string_view kLinked = "Yol üzerinde sembolik bağlantı / reparse point reddedildi.";

bool has_drive_form(std::string_view path) {
  return path.size() >= 3 && is_ascii_alpha(path[0]) && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

}  // namespace

Result<std::string> validate_managed_file_path(std::string_view path) {
  const std::string_view trimmed = trim(path);
  const std::size_t chars = count_scalars(trimmed);
  if (chars == 0 || chars > kMaxManagedPathChars) return fail(std::string(kBadLength));
  if (trimmed.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos ||
      trimmed.find("..") != std::string_view::npos) {
    return fail(std::string(kBadCharacters));
  }
  if (!trimmed.starts_with('/') && !has_drive_form(trimmed)) return fail(std::string(kNotAbsolute));
  // The same lexical check as every task path; a "." step is refused here rather
  // than dropped, since a managed path is kept and compared as written.
  const std::optional<NormalizedPath> normal = normalize_absolute_path(trimmed);
  if (!normal || normal->dropped_dot_steps) return fail(std::string(kNotThisPlatform));
  if (path_has_symlink_component(std::filesystem::path(trimmed))) return fail(std::string(kLinked));
  return std::string(trimmed);
}

}  // namespace tarvexo
