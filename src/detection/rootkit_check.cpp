#include "detection/rootkit_check.hpp"

#include <dirent.h>

#include <array>
#include <filesystem>
#include <memory>

#include "host/files.hpp"
#include "foundation/text.hpp"
#include "platform/system_root.hpp"

namespace tarvexo::detection {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 2> kLaunchItemDirs = {"/Library/LaunchDaemons",
                                                             "/Library/LaunchAgents"};

constexpr std::string_view kInjectionMarker = "DYLD_INSERT_LIBRARIES";
constexpr std::array<std::string_view, 3> kHiddenProgramMarkers = {"<string>/.", "/tmp/.",
                                                                   "/var/tmp/."};

// The first entries in the order the listing gives them: the cap is on what the
// directory returns, not on what a sorted view would show.
std::vector<std::string> first_listing_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
  if (!listing) return names;
  while (names.size() < kMaxLaunchItemEntries) {
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// The extension is what follows the last "."; a name whose only "." leads has none.
bool has_plist_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "plist";
}

detection::SecurityEvent finding(std::string_view description, const fs::path& path) {
  const std::string text = decode_utf8_lossy(path.string());
  detection::SecurityEvent event;
  event.rule_code = std::string(kRootkitRuleCode);
  event.summary = detection::event_summary(std::string(description) + text);
  event.channel = std::string(kRootkitChannel);
  event.command_line = text;
  event.count = 1;
  return event;
}

std::optional<detection::SecurityEvent> examine_launch_item(const fs::path& path) {
  // A FIFO or device put in place of a property list must not hold the scan.
  auto text = read_regular_file_capped(path, kMaxLaunchItemBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  if (text->find(kInjectionMarker) != std::string::npos) {
    return finding("macOS LaunchItem DYLD_INSERT_LIBRARIES enjeksiyonu: ", path);
  }
  if (contains_any(*text, {kHiddenProgramMarkers[0], kHiddenProgramMarkers[1],
                           kHiddenProgramMarkers[2]})) {
    return finding("macOS LaunchItem gizli/geçici çalıştırılabilir referansı: ", path);
  }
  return std::nullopt;
}

json::Value finding_json(const detection::SecurityEvent& event) {
  json::Value object = json::Value::object();
  object["rule_code"] = event.rule_code;
  object["summary"] = event.summary;
  if (event.count) object["count"] = *event.count;
  if (event.channel) set_optional_json_string(object, "channel", event.channel);
  if (event.command_line) set_optional_json_string(object, "command_line", event.command_line);
  return object;
}

}  // namespace

std::vector<detection::SecurityEvent> scan_launch_items_for_rootkits() {
  std::vector<detection::SecurityEvent> events;
  for (std::string_view dir_name : kLaunchItemDirs) {
    const fs::path dir = platform::system_path(dir_name);
    for (const std::string& name : first_listing_names(dir)) {
      if (!has_plist_extension(name)) continue;
      if (auto event = examine_launch_item(dir / name)) events.push_back(std::move(*event));
    }
  }
  return events;
}

ActionResult run_rootkit_scan() {
  const std::vector<detection::SecurityEvent> events = scan_launch_items_for_rootkits();
  json::Value findings = json::Value::array();
  for (const detection::SecurityEvent& event : events) findings.push_back(finding_json(event));
  const json::Value result = {
      {"clean", events.empty()}, {"count", events.size()}, {"findings", std::move(findings)}};
  return ActionResult{true, result.dump()};
}

void set_optional_json_string(json::Value& object, std::string_view key,
                              const std::optional<std::string>& value) {
  object[std::string(key)] = value ? json::Value(*value) : json::Value(nullptr);
}

}  // namespace tarvexo::detection
