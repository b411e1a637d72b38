#include "detection/fim/registry_key_path.hpp"

#include <array>

#include "foundation/text.hpp"

namespace tarvexo::detection::fim {
namespace {

// Tried in this order; the first that fits is taken.
constexpr std::array<std::string_view, 8> kHivePrefixes = {
    "HKLM\\", "HKEY_LOCAL_MACHINE\\", "HKCU\\", "HKEY_CURRENT_USER\\",
    "HKU\\",  "HKEY_USERS\\",         "HKCR\\", "HKEY_CLASSES_ROOT\\",
};

constexpr std::array<std::string_view, 2> kViewSuffixes = {":32", ":both"};

std::string_view without_view_suffix(std::string_view text) {
  for (std::string_view suffix : kViewSuffixes) {
    if (text.size() >= suffix.size() &&
        equals_ignore_ascii_case(text.substr(text.size() - suffix.size()), suffix)) {
      return text.substr(0, text.size() - suffix.size());
    }
  }
  return text;
}

}  // namespace

bool normalize_registry_key_path(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty() || trimmed.size() > kMaxRegistryKeyPathBytes) return false;
  if (trimmed.find('\0') != std::string_view::npos || trimmed.find("..") != std::string_view::npos) return false;
  const std::string_view path = without_view_suffix(trimmed);
  if (path.empty()) return false;
  for (std::string_view prefix : kHivePrefixes) {
    if (!starts_with_ignore_ascii_case(path, prefix)) continue;
    std::string_view key = path.substr(prefix.size());
    while (key.starts_with('\\')) key.remove_prefix(1);
    while (key.ends_with('\\')) key.remove_suffix(1);
    return !key.empty();
  }
  return false;
}

}  // namespace tarvexo::detection::fim
