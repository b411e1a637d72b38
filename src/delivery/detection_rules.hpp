#pragma once
// Application detection rules of catalogue installs: whether a piece of software is
// already on the Mac, asked before installing and again to confirm the install.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"
#include "inventory/mac_inventory.hpp"

namespace tarvexo::delivery {

inline constexpr std::size_t kMaxRulePathBytes = 300;
inline constexpr std::size_t kMinAppNameChars = 2;
inline constexpr std::size_t kMaxAppNameChars = 120;
inline constexpr std::size_t kMaxMinVersionChars = 40;
inline constexpr std::size_t kMaxRegistrySubkeyBytes = 240;
inline constexpr std::size_t kMaxRegistryValueBytes = 120;
inline constexpr std::size_t kProductCodeChars = 38;
// Files above this are not hashed for a rule.
inline constexpr std::uint64_t kMaxRuleHashedFileBytes = 67108864;

enum class DetectionKind { NoRule, Detected, NotDetected, InvalidRule };

struct DetectionOutcome {
  DetectionKind kind = DetectionKind::NoRule;
  // The detail of Detected and NotDetected, the error of InvalidRule.
  std::string text{};
  bool operator==(const DetectionOutcome&) const = default;
};

using InstalledAppSource = std::function<std::vector<inventory::InstalledApp>()>;

// Evaluates the payload's `detection_rule`. Blocking (file reads, the installed
// software listing, gathered at most once).
DetectionOutcome evaluate_detection_rule(const std::optional<json::Value>& rule,
                                         const InstalledAppSource& installed_apps = inventory::list_installed_apps);

// Dotted versions compared piece by piece, each piece by its leading decimal digits
// (none or too many count as 0), a missing piece as 0; an empty minimum always holds.
bool version_at_least(std::string_view installed, std::string_view minimum);

}  // namespace tarvexo::delivery
