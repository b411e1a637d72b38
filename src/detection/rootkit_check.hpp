#pragma once
// The launch-item rootkit check: system-wide launchd property lists that inject a
// library or start a program from a hidden or temporary place.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/action_result.hpp"
#include "foundation/json.hpp"
#include "detection/security_event.hpp"

namespace tarvexo::detection {

// Listing entries looked at in each launch-item directory, every kind counted.
inline constexpr std::size_t kMaxLaunchItemEntries = 200;
// Launch property lists are small; a larger file is not read.
inline constexpr std::uint64_t kMaxLaunchItemBytes = 4 * 1024 * 1024;

inline constexpr std::string_view kRootkitRuleCode = "rootkit_suspected";
inline constexpr std::string_view kRootkitChannel = "Rootcheck";

// One `rootkit_suspected` event (channel "Rootcheck") per suspicious launch item in
// /Library/LaunchDaemons, then /Library/LaunchAgents (under the system root). Blocking.
std::vector<detection::SecurityEvent> scan_launch_items_for_rootkits();

// The `rootkit_scan` action: always ok, the message the compact JSON object
// {"clean":..,"count":..,"findings":[..]}.
ActionResult run_rootkit_scan();

// Sets `key` to the text, or to null when there is none.
void set_optional_json_string(json::Value& object, std::string_view key,
                              const std::optional<std::string>& value);

}  // namespace tarvexo::detection
