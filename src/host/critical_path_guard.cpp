#include "host/critical_path_guard.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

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

bool is_critical_text(std::string_view lowered) {
  std::string backslashes(lowered);
  std::ranges::replace(backslashes, '/', '\\');
  return is_critical_form(lowered) || is_critical_form(backslashes);
}

// "/from/rest" as "/to/rest" when the path lies below "/from"; none otherwise.
std::optional<std::string> renamed_below(std::string_view path, std::string_view from, std::string_view to) {
  const std::string head = "/" + std::string(from);
  if (!path.starts_with(head)) return std::nullopt;
  const std::string_view rest = path.substr(head.size());
  if (!rest.empty() && !rest.starts_with('/')) return std::nullopt;
  return "/" + std::string(to) + std::string(rest);
}

// The lexical form and the names the root links give the same file.
std::vector<std::string> names_of(const std::string& normal, std::span<const platform::RootLink> links) {
  std::vector<std::string> names{normal};
  for (const platform::RootLink& link : links) {
    if (auto target = renamed_below(normal, link.link, link.target)) names.push_back(ascii_lowercase(*target));
    if (auto source = renamed_below(normal, link.target, link.link)) names.push_back(ascii_lowercase(*source));
  }
  return names;
}

}  // namespace

std::optional<NormalizedPath> normalize_absolute_path(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  NormalizedPath out;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view step = path.substr(at, end - at);
    at = end + 1;
    if (step.empty()) continue;
    if (step == ".") {
      out.dropped_dot_steps = true;
      continue;
    }
    if (step == "..") return std::nullopt;
    out.text += '/';
    out.text += step;
  }
  if (out.text.empty()) out.text = "/";
  return out;
}

bool is_critical_system_path(std::string_view path, std::span<const platform::RootLink> root_links) {
  const std::string lowered = ascii_lowercase(trim(path));
  if (!lowered.starts_with('/')) return is_critical_text(lowered);
  const std::optional<NormalizedPath> normal = normalize_absolute_path(lowered);
  if (!normal) return true;
  // The prefixes end in a separator: a directory named with a trailing "/" (or "/.")
  // keeps it, so "/etc/" stays as critical as it was.
  std::string form = normal->text;
  if (form != "/" && (lowered.ends_with('/') || lowered.ends_with("/."))) form += '/';
  return std::ranges::any_of(names_of(form, root_links), is_critical_text);
}

bool is_critical_system_path(std::string_view path) {
  return is_critical_system_path(path, platform::os_root_links());
}

bool is_safe_transfer_path(std::string_view path) {
  return !path.empty() && path.size() <= kMaxTransferPathBytes && path.find('\0') == std::string_view::npos &&
         path.find("..") == std::string_view::npos;
}

TaskPathCheck check_task_path(std::string_view path, CriticalPaths critical) {
  if (!is_safe_transfer_path(path)) return {};
  // Critical before relative, so that a drive path (C:\Windows\...) keeps its
  // critical refusal.
  if (critical == CriticalPaths::refused && is_critical_system_path(path)) {
    return {TaskPathVerdict::critical, {}};
  }
  std::optional<NormalizedPath> normal = normalize_absolute_path(path);
  if (!normal) return {};
  return {TaskPathVerdict::allowed, std::move(normal->text)};
}

}  // namespace tarvexo
