#include "host/critical_path_guard.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "foundation/text.hpp"

namespace tarvexo {
namespace {

// Each ends in a separator, so "/etc" itself is not matched. "/private/etc/" is where
// macOS keeps what "/etc/" links to: the same files by their real name.
constexpr std::array<std::string_view, 18> kCriticalPrefixes{
    "/bin/",  "/sbin/", "/usr/bin/", "/usr/sbin/", "/usr/lib/", "/lib/",     "/lib64/",
    "/etc/",  "/private/etc/", "/boot/", "/proc/",    "/sys/",      "/dev/",     "/system/",  "/library/",
    "c:\\windows\\", "c:\\program files\\", "c:\\program files (x86)\\",
};

constexpr std::string_view kAgentName = "tarvexo";

bool is_critical_form(std::string_view form) {
  if (form.find(kAgentName) != std::string_view::npos) return true;
  return std::ranges::any_of(kCriticalPrefixes,
                             [form](std::string_view prefix) { return form.starts_with(prefix); });
}

}  // namespace

bool is_critical_system_path(std::string_view path) {
  const std::string slashes = ascii_lowercase(trim(path));
  std::string backslashes = slashes;
  std::ranges::replace(backslashes, '/', '\\');
  return is_critical_form(slashes) || is_critical_form(backslashes);
}

bool is_safe_transfer_path(std::string_view path) {
  return !path.empty() && path.size() <= kMaxTransferPathBytes && path.find('\0') == std::string_view::npos &&
         path.find("..") == std::string_view::npos;
}

}  // namespace tarvexo
