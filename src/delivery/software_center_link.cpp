#include "delivery/software_center_link.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
// a temporary file so that a reader never sees half of it.
void store_link(const fs::path& target, std::string_view url) {
  const fs::path temp = target.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool written = true;
  for (std::string_view rest = url; written && !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::fchmod(fd, kPublishedFileMode);
  if (::close(fd) != 0) written = false;
  if (!written || ::rename(temp.c_str(), target.c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace

void publish_software_center_url(const fs::path& config_dir, std::string_view url) {
  const std::string_view trimmed = trim(url);
  const fs::path target = config_dir / kSoftwareCenterUrlFileName;
  const fs::path temp = target.string() + ".tmp";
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
