#include "detection/canary.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "foundation/machine_settings.hpp"
#include "foundation/text.hpp"
#include "platform/system_root.hpp"

namespace tarvexo::detection {
namespace fs = std::filesystem;
namespace {

bool is_existing_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::vector<fs::path> home_guard_dirs() {
  std::vector<fs::path> homes;
  std::error_code ec;
  for (fs::directory_iterator it(platform::system_path("/Users"), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (is_existing_directory(it->path())) homes.push_back(it->path());
  }
  std::ranges::sort(homes);
  std::vector<fs::path> guards;
  for (const auto& home : homes) {
    const std::string name = home.filename().string();
    if (name.starts_with('.') || equals_ignore_ascii_case(name, "shared")) continue;
    guards.push_back(home / kHomeGuardSubdir);
    if (guards.size() == kMaxHomeGuardDirs) break;
  }
  return guards;
}

bool accepted_policy_dir(std::string_view entry) {
  return !entry.empty() && entry.size() <= kMaxCanaryDirEntryBytes &&
         entry.find('\0') == std::string_view::npos && entry.find("..") == std::string_view::npos;
}

}  // namespace

CanaryGuard init_canary_guard() {
  CanaryGuard guard;
  guard.enabled = read_machine_setting(machine_setting::canary_disabled) != "1";
  guard.base_dirs.push_back(platform::system_path("/etc/tarvexo/canary"));
  if (is_existing_directory(platform::system_path("/var/tmp"))) {
    guard.base_dirs.push_back(platform::system_path("/var/tmp/.tarvexo_canary"));
  }
  std::ranges::move(home_guard_dirs(), std::back_inserter(guard.base_dirs));
  guard.dirs = guard.base_dirs;
  return guard;
}

void setup_canary_dirs(CanaryGuard& guard, const std::vector<std::string>& canary_dirs,
                       bool auto_isolate) {
  guard.auto_isolate = auto_isolate;
  std::set<fs::path> dirs(guard.base_dirs.begin(), guard.base_dirs.end());
  const std::size_t looked_at = std::min(canary_dirs.size(), kMaxPolicyCanaryDirs);
  for (std::size_t i = 0; i < looked_at; ++i) {
    std::string_view entry = trim(canary_dirs[i]);
    if (accepted_policy_dir(entry)) dirs.insert(fs::path(std::string(entry)) / kPolicyCanarySubdir);
  }
  std::vector<fs::path> ordered(dirs.begin(), dirs.end());
  if (ordered != guard.dirs) guard.dirs = std::move(ordered);
}

CanaryGuard clone_canary_guard_state(const CanaryGuard& guard) { return guard; }

CanaryCheckResult check_canary_decoys(CanaryGuard&) { return {}; }

}  // namespace tarvexo::detection
