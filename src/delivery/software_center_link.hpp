#pragma once
// The link to the organisation's self-service software centre, published for other
// programs on the Mac as a file in the configuration directory.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace tarvexo::delivery {

inline constexpr std::string_view kSoftwareCenterUrlFileName = "software-center-url.txt";
inline constexpr std::size_t kMinSoftwareCenterUrlBytes = 8;
inline constexpr std::size_t kMaxSoftwareCenterUrlBytes = 500;

// A valid HTTPS link (trimmed, 8 to 500 bytes, no blank or control character, a
// usable portal-style URL) is stored in software-center-url.txt, readable by every
// local user; a blank value removes the file; an invalid value changes nothing.
// Failures are silent.
void publish_software_center_url(std::string_view url);
void publish_software_center_url(const std::filesystem::path& config_dir, std::string_view url);

}  // namespace tarvexo::delivery
