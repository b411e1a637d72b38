// Linux: the mounts of /proc/self/mountinfo whose block device, or the disk it is a
// partition of, says "1" in /sys/block/<disk>/removable. Both are read under the
// system root, so tests give a fixture tree.

#include <algorithm>
#include <fstream>
#include <sstream>

#include "foundation/file_io.hpp"
#include "foundation/text.hpp"
#include "platform/removable_media.hpp"
#include "platform/system_root.hpp"

namespace tarvexo::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxMountInfoBytes = 4 * 1024 * 1024;
constexpr std::uint64_t kMaxRemovableFlagBytes = 16;

std::vector<std::string> removable_disks() {
  std::vector<std::string> disks;
  std::error_code error;
  for (fs::directory_iterator it(system_path("/sys/block"), error), end; !error && it != end;
       it.increment(error)) {
    auto flag = read_file_capped(it->path() / "removable", kMaxRemovableFlagBytes);
    if (flag && trim(*flag) == "1") disks.push_back(it->path().filename().string());
  }
  return disks;
}

// "sdb" covers "sdb" and "sdb1"; "mmcblk0" covers "mmcblk0p1".
bool is_on_disk(std::string_view device, std::string_view disk) {
  if (!device.starts_with(disk)) return false;
  std::string_view partition = device.substr(disk.size());
  if (partition.starts_with('p') && !disk.empty() && is_ascii_digit(disk.back())) partition.remove_prefix(1);
  return std::ranges::all_of(partition, is_ascii_digit) && (partition.empty() || device.size() > disk.size());
}

// Blanks, tabs, new lines and backslashes come octal-escaped ("\040").
std::string unescape_mount_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    text.begin() + static_cast<std::ptrdiff_t>(i) + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ') ++at;
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

// The mount point (field 5) and the source after the " - " separator.
std::optional<std::pair<std::string, std::string>> mount_and_source(std::string_view line) {
  const auto fields = split_fields(line);
  const auto separator = std::ranges::find(fields, std::string_view("-"));
  if (fields.size() < 5 || separator == fields.end() || fields.end() - separator < 3) return std::nullopt;
  return std::pair{unescape_mount_text(fields[4]), unescape_mount_text(*(separator + 2))};
}

}  // namespace

std::vector<MountedVolume> list_mounted_volumes() {
  std::vector<MountedVolume> volumes;
  auto text = read_file_capped(system_path("/proc/self/mountinfo"), kMaxMountInfoBytes);
  if (!text) return volumes;
  const auto disks = removable_disks();
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    auto entry = mount_and_source(line);
    if (!entry) continue;
    const std::string_view source = entry->second;
    bool removable = false;
    if (source.starts_with("/dev/")) {
      const std::string_view device = source.substr(5);
      removable = std::ranges::any_of(disks, [&](const std::string& disk) { return is_on_disk(device, disk); });
    }
    volumes.push_back({system_path(entry->first), removable});
  }
  return volumes;
}

// A daemon has no graphical session of its own: there is no pasteboard to read.
Pasteboard general_pasteboard() {
  return {.read_text = [] { return std::optional<std::string>(); },
          .replace_text = [](std::string_view) { return false; }};
}

}  // namespace tarvexo::platform
