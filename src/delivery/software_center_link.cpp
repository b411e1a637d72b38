#include "delivery/software_center_link.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "host/directories.hpp"
#include "host/files.hpp"
#include "host/machine_settings.hpp"
#include "foundation/text.hpp"

namespace tarvexo::delivery {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRequiredScheme = "https://";
constexpr mode_t kPublishedFileMode = 0644;
constexpr std::string_view kTemporarySuffix = ".tmp";

bool is_blank_or_control(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7f;
}

bool acceptable_link(std::string_view url) {
  return url.size() >= kMinSoftwareCenterUrlBytes && url.size() <= kMaxSoftwareCenterUrlBytes &&
         url.starts_with(kRequiredScheme) && std::ranges::none_of(url, is_blank_or_control) &&
         normalize_portal_url(url).has_value();
}

// Other programs read the link, so the file is world-readable; it is written through
// a temporary file so that a reader never sees half of it. Failures are silent.
void store_link(const fs::path& target, std::string_view url) {
  const std::string temp_name = target.filename().string() + std::string(kTemporarySuffix);
  const AtomicWriteOptions options{.create_directories = false, .temp_name = temp_name, .mode = kPublishedFileMode};
  (void)write_file_atomic(target, url, options);
}

}  // namespace

void publish_software_center_url(const fs::path& config_dir, std::string_view url) {
  const std::string_view trimmed = trim(url);
  const fs::path target = config_dir / kSoftwareCenterUrlFileName;
  const fs::path temp = target.string() + std::string(kTemporarySuffix);
  if (path_has_symlink_component(target) || path_has_symlink_component(temp)) return;
  if (trimmed.empty()) {
    std::error_code ignored;
    fs::remove(target, ignored);
    return;
  }
  if (!acceptable_link(trimmed)) return;
  store_link(target, trimmed);
}

void publish_software_center_url(std::string_view url) {
  publish_software_center_url(agent_config_dir(), url);
}

}  // namespace tarvexo::delivery
