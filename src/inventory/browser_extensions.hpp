#pragma once
// One installed browser extension of the security snapshot.

#include <filesystem>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/json.hpp"

namespace tarvexo::inventory {

inline constexpr std::size_t kMaxBrowserExtensions = 80;
inline constexpr std::size_t kMaxScannedHomes = 20;
inline constexpr std::size_t kMaxChromiumProfiles = 10;
inline constexpr std::size_t kMaxChromiumExtensionsPerProfile = 40;
inline constexpr std::size_t kMaxFirefoxProfiles = 8;
inline constexpr std::size_t kMaxSafariEntries = 20;
inline constexpr std::size_t kMaxExtensionIdChars = 64;
inline constexpr std::size_t kMaxExtensionNameChars = 100;
inline constexpr std::size_t kMaxExtensionVersionChars = 32;
// A manifest or add-on list larger than this counts as unreadable: the files sit in
// users' folders and are read as root.
inline constexpr std::uint64_t kMaxExtensionFileBytes = 1 << 20;

struct BrowserExtension {
  // "Chrome", "Edge", "Firefox" or "Safari".
  std::string browser;
  std::string id;
  std::string name;
  std::optional<std::string> version;

  static constexpr auto json_fields() {
    using B = BrowserExtension;
    return std::tuple{json::required("browser", &B::browser), json::required("id", &B::id),
                      json::required("name", &B::name),
                      json::omit_absent("version", &B::version)};
  }
  bool operator==(const BrowserExtension&) const = default;
};

// (browser, id) pairs already reported in one scan.
using ReportedExtensions = std::set<std::pair<std::string, std::string>>;

// Appends the extensions of the users' browsers under /Users, at most 80 in all.
void scan_browser_extensions(std::vector<BrowserExtension>& found);

// Chrome or Edge: the profiles of `data_dir`, each one's extensions.
void scan_chromium_extensions(std::string_view browser, const std::filesystem::path& data_dir,
                              std::vector<BrowserExtension>& found, ReportedExtensions& reported);

// One extension's record from its manifest text; none when the text is not JSON.
std::optional<BrowserExtension> read_extension_manifest(std::string_view browser,
                                                        std::string_view id,
                                                        std::string_view manifest_text);

}  // namespace tarvexo::inventory
