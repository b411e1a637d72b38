#include "host/machine_settings.hpp"

#include <array>

#include "foundation/text.hpp"
#include "host/url.hpp"
#include "platform/system_paths.hpp"

namespace tarvexo {
namespace {

// Plain HTTP only to a loopback address, and only with a port.
constexpr std::array<std::string_view, 4> kAllowedUrlPrefixes = {
    "https://", "http://127.0.0.1:", "http://localhost:", "http://[::1]:"};

std::string_view strip_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

bool has_allowed_prefix(std::string_view url) {
  for (std::string_view prefix : kAllowedUrlPrefixes) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

bool url_has_usable_authority(std::string_view url) {
  const auto parts = read_url(url, kAnySchemeUrl);
  return parts && !parts->has_user_info;
}

std::filesystem::path machine_settings_path() {
  return platform::etc_tarvexo_dir() / kMachineSettingsFileName;
}

std::optional<std::string> read_machine_setting(std::string_view key) {
  return read_settings_file_value(machine_settings_path(), key);
}

Result<void> write_machine_settings(std::span<const SettingPair> pairs) {
  return update_settings_file(machine_settings_path(), pairs);
}

std::optional<std::string> normalize_portal_url(std::string_view text) {
  std::string_view url = strip_trailing_slashes(trim(text));
  if (!has_allowed_prefix(url)) return std::nullopt;
  if (!url_has_usable_authority(url)) return std::nullopt;
  if (url.size() > kMaxPortalUrlBytes) return std::nullopt;
  return std::string(url);
}

}  // namespace tarvexo
