#pragma once
// Restarts and power settings: a scheduled restart with a notice, its cancellation,
// and the sleep timers on mains power.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/action_payload.hpp"
#include "host/action_result.hpp"
#include "foundation/json.hpp"

namespace tarvexo::actions {

inline constexpr std::uint64_t kDefaultRebootDelayMins = 15;
inline constexpr std::uint64_t kMinRebootDelayMins = 1;
inline constexpr std::uint64_t kMaxRebootDelayMins = 120;
inline constexpr std::size_t kMaxRebootMessageScalars = 180;
inline constexpr std::uint64_t kMaxPowerMinutes = 1440;
inline constexpr std::string_view kDefaultRebootMessage =
    "Yönetici sistem güncellemeleri sonrası yeniden başlatma planladı.";

// The notice text without line breaks, quotes, "$" and backquotes, trimmed, cut to 180
// characters; the default text when nothing is left.
std::string sanitize_reboot_message(std::string_view message);

// One minutes value of a power plan.
struct PowerMinutes {
  enum class Kind { absent, minutes, too_large, invalid };
  Kind kind = Kind::absent;
  std::uint64_t minutes = 0;
};
// Missing (nullptr) or JSON null: absent; a count up to 1440: minutes; a larger
// count: too_large; anything else: invalid.
PowerMinutes parse_power_minutes(const json::Value* value);

ActionResult prompt_reboot(const Payload& payload);
ActionResult cancel_reboot(const Payload& payload);
ActionResult reboot_and_continue(const Payload& payload);
ActionResult apply_power_plan(const Payload& payload);

}  // namespace tarvexo::actions
