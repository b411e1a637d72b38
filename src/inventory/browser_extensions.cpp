#include "inventory/browser_extensions.hpp"

#include <system_error>

#include "host/files.hpp"
#include "foundation/text.hpp"
#include "inventory/directory_listing.hpp"
#include "inventory/output_lines.hpp"
#include "platform/system_root.hpp"

namespace tarvexo::inventory {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMessagePlaceholder = "__MSG_";
constexpr std::string_view kChromiumTempDir = "Temp";
constexpr std::string_view kChromeDataDir = "Library/Application Support/Google/Chrome";
constexpr std::string_view kEdgeDataDir = "Library/Application Support/Microsoft Edge";
constexpr std::string_view kFirefoxProfilesDir = "Library/Application Support/Firefox/Profiles";
constexpr std::string_view kSafariExtensionsDir =
    "Library/Containers/com.apple.Safari/Data/Library/Safari/AppExtensions";

// A UTF-8 text file of the browser's; none when unreadable, too large or not UTF-8.
std::optional<std::string> read_text_file(const fs::path& path) {
  auto bytes = read_regular_file_capped(path, kMaxExtensionFileBytes);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

const json::Value* string_member(const json::Value& document, const char* key) {
  if (!document.is_object()) return nullptr;
  const auto found = document.find(key);
  return found != document.end() && found->is_string() ? &*found : nullptr;
}

bool is_message_placeholder(std::string_view name) {
  return name.starts_with(kMessagePlaceholder);
}

bool is_full(const std::vector<BrowserExtension>& found) {
  return found.size() >= kMaxBrowserExtensions;
}

void add_unless_reported(BrowserExtension record, std::vector<BrowserExtension>& found,
                         ReportedExtensions& reported) {
  if (is_full(found)) return;
  if (reported.emplace(record.browser, record.id).second) found.push_back(std::move(record));
}

std::optional<BrowserExtension> firefox_addon(const json::Value& addon) {
  const json::Value* id_member = string_member(addon, "id");
  if (id_member == nullptr) return std::nullopt;
  std::string id = first_chars(trim(id_member->get_ref<const std::string&>()), kMaxExtensionIdChars);
  if (id.empty()) return std::nullopt;
  BrowserExtension record{.browser = "Firefox", .id = id, .name = id, .version = std::nullopt};
  if (const json::Value* name = string_member(addon, "name")) {
    std::string text = first_chars(trim(name->get_ref<const std::string&>()), kMaxExtensionNameChars);
    if (!text.empty()) record.name = std::move(text);
  }
  if (const json::Value* version = string_member(addon, "version")) {
    std::string text = first_chars(trim(version->get_ref<const std::string&>()), kMaxExtensionVersionChars);
    if (!text.empty()) record.version = std::move(text);
  }
  return record;
}

void scan_firefox_profile(const fs::path& profile, std::vector<BrowserExtension>& found,
                          ReportedExtensions& reported) {
  const auto text = read_text_file(profile / "addons.json");
  if (!text) return;
  const auto document = json::parse(*text);
  if (!document || !document->is_object()) return;
  const auto addons = document->find("addons");
  if (addons == document->end() || !addons->is_array()) return;
  for (const json::Value& addon : *addons) {
    if (is_full(found)) return;
    if (auto record = firefox_addon(addon)) add_unless_reported(std::move(*record), found, reported);
  }
}

void scan_firefox(const fs::path& home, std::vector<BrowserExtension>& found,
                  ReportedExtensions& reported) {
  for (const fs::path& profile :
       first_directory_entries(home / kFirefoxProfilesDir, kMaxFirefoxProfiles)) {
    if (is_full(found)) return;
    scan_firefox_profile(profile, found, reported);
  }
}

void scan_safari(const fs::path& home, std::vector<BrowserExtension>& found,
                 ReportedExtensions& reported) {
  for (const fs::path& entry :
       first_directory_entries(home / kSafariExtensionsDir, kMaxSafariEntries)) {
    std::string name = file_name_text(entry);
    add_unless_reported({.browser = "Safari", .id = name, .name = name, .version = std::nullopt},
                        found, reported);
  }
}

void scan_chromium_extension(std::string_view browser, const fs::path& extension_dir,
                             std::vector<BrowserExtension>& found, ReportedExtensions& reported) {
  // Only the first version directory is looked at, whatever it is.
  const auto versions = first_directory_entries(extension_dir, 1);
  if (versions.empty()) return;
  const auto text = read_text_file(versions.front() / "manifest.json");
  if (!text) return;
  auto record = read_extension_manifest(browser, file_name_text(extension_dir), *text);
  if (record) add_unless_reported(std::move(*record), found, reported);
}

}  // namespace

std::optional<BrowserExtension> read_extension_manifest(std::string_view browser,
                                                        std::string_view id,
                                                        std::string_view manifest_text) {
  const auto document = json::parse(manifest_text);
  if (!document) return std::nullopt;
  const json::Value* name_member = string_member(*document, "name");
  std::string name(trim(name_member ? std::string_view(name_member->get_ref<const std::string&>())
                                    : id));
  if (name.empty() || is_message_placeholder(name)) {
    const json::Value* short_name = string_member(*document, "short_name");
    const std::string_view short_text =
        short_name ? std::string_view(short_name->get_ref<const std::string&>()) : "";
    if (short_name != nullptr && !is_message_placeholder(short_text) && !trim(short_text).empty()) {
      name = std::string(trim(short_text));
    } else {
      name = std::string(trim(id));
    }
  }
  BrowserExtension record{.browser = std::string(browser),
                          .id = first_chars(id, kMaxExtensionIdChars),
                          .name = first_chars(name, kMaxExtensionNameChars),
                          .version = std::nullopt};
  if (const json::Value* version = string_member(*document, "version")) {
    // An empty version stays an empty version here, unlike Firefox's.
    record.version = first_chars(trim(version->get_ref<const std::string&>()), kMaxExtensionVersionChars);
  }
  return record;
}

void scan_chromium_extensions(std::string_view browser, const fs::path& data_dir,
                              std::vector<BrowserExtension>& found, ReportedExtensions& reported) {
  for (const fs::path& profile : first_directory_entries(data_dir, kMaxChromiumProfiles)) {
    for (const fs::path& extension_dir :
         first_directory_entries(profile / "Extensions", kMaxChromiumExtensionsPerProfile)) {
      if (is_full(found)) return;
      if (extension_dir.filename() == kChromiumTempDir) continue;
      scan_chromium_extension(browser, extension_dir, found, reported);
    }
  }
}

void scan_browser_extensions(std::vector<BrowserExtension>& found) {
  ReportedExtensions reported;
  for (const auto& [browser, id, name, version] : found) reported.emplace(browser, id);
  for (const fs::path& home :
       first_directory_entries(platform::system_path("/Users"), kMaxScannedHomes)) {
    if (is_full(found)) return;
    std::error_code error;
    if (!fs::is_directory(home, error)) continue;
    scan_chromium_extensions("Chrome", home / kChromeDataDir, found, reported);
    scan_chromium_extensions("Edge", home / kEdgeDataDir, found, reported);
    scan_firefox(home, found, reported);
    scan_safari(home, found, reported);
  }
}

}  // namespace tarvexo::inventory
