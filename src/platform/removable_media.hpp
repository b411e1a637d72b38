#pragma once
// Mounted volumes with the system's word on whether each is removable media, and the
// general pasteboard (the user's clipboard), for the DLP guards.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvexo::platform {

struct MountedVolume {
  // Under the system root.
  std::filesystem::path mount_point;
  bool removable = false;
};

// Every mounted volume, in the system's order; empty when the list cannot be read.
std::vector<MountedVolume> list_mounted_volumes();

// The plain text of the general pasteboard and its replacement.
struct Pasteboard {
  // None when there is no pasteboard, no plain-text item or the read fails.
  std::function<std::optional<std::string>()> read_text;
  // Clears the pasteboard and writes one plain-text item; false when that fails.
  std::function<bool(std::string_view)> replace_text;
};

// The general pasteboard of the user's session as far as a daemon reaches it.
Pasteboard general_pasteboard();

}  // namespace tarvexo::platform
