#include "actions/power_actions.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "host/command_runner.hpp"
#include "foundation/text.hpp"

namespace tarvexo::actions {
namespace {

constexpr std::string_view kRemovedFromMessage = "\n\r\"$'`";
constexpr std::string_view kRebootFailed = "Linux yeniden başlatma planlanamadı (root gerekir).";
constexpr std::string_view kRebootCancelled = "Planlı yeniden başlatma iptal edildi.";
constexpr std::string_view kCancelFailed = "Planlı yeniden başlatma iptal edilemedi.";
constexpr std::string_view kRebootAndContinue = "Otomatik yeniden başlatma bu platformda desteklenmiyor.";
constexpr std::string_view kPowerPayloadMissing = "Güç planı yükü eksik.";
constexpr std::string_view kInvalidProfile =
    "Güç profili balanced, high_performance veya power_saver olmalıdır.";
constexpr std::string_view kPmsetFailed = "macOS pmset güç ayarı uygulanamadı.";

constexpr std::array<std::string_view, 3> kPowerProfiles = {"balanced", "high_performance", "power_saver"};

// The minutes keys in the order they are checked; only the mains-power ones are
// applied, under their pmset names.
struct PowerKey {
  std::string_view key;
  std::string_view pmset_setting;  // empty: validated, not applied
};
constexpr std::array<PowerKey, 4> kPowerKeys = {{
    {"sleep_ac_mins", "sleep"},
    {"sleep_battery_mins", ""},
    {"display_off_mins", "displaysleep"},
    {"hibernate_ac_mins", ""},
}};

std::uint64_t reboot_delay(const Payload& payload) {
  const auto delay = payload_count(payload, "delay_mins");
  if (!delay) return kDefaultRebootDelayMins;
  return std::clamp(*delay, kMinRebootDelayMins, kMaxRebootDelayMins);
}

}  // namespace

std::string sanitize_reboot_message(std::string_view message) {
  std::string kept;
  for (char c : message) {
    if (kRemovedFromMessage.find(c) == std::string_view::npos) kept += c;
  }
  const std::string_view trimmed = trim(kept);
  if (trimmed.empty()) return std::string(kDefaultRebootMessage);
  return std::string(truncate_scalars(trimmed, kMaxRebootMessageScalars));
}

PowerMinutes parse_power_minutes(const json::Value* value) {
  if (value == nullptr || value->is_null()) return {};
  const auto minutes = count_value(*value);
  if (!minutes) return {PowerMinutes::Kind::invalid};
  if (*minutes > kMaxPowerMinutes) return {PowerMinutes::Kind::too_large, *minutes};
  return {PowerMinutes::Kind::minutes, *minutes};
}

ActionResult prompt_reboot(const Payload& payload) {
  const std::uint64_t delay = reboot_delay(payload);
  const std::string message = sanitize_reboot_message(payload_string(payload, "message").value_or(""));
  const CollectedRun run = run_awaited_command(
      Command{.program = "shutdown", .args = {"-r", "+" + std::to_string(delay), message}});
  if (!run.succeeded()) return refused(kRebootFailed);
  return ActionResult{true, std::to_string(delay) + " dk sonra yeniden başlatma planlandı."};
}

ActionResult cancel_reboot(const Payload&) {
  const CollectedRun run = run_awaited_command(Command{.program = "shutdown", .args = {"-c"}});
  return run.succeeded() ? ActionResult{true, std::string(kRebootCancelled)} : refused(kCancelFailed);
}

ActionResult reboot_and_continue(const Payload&) { return refused(kRebootAndContinue); }

ActionResult apply_power_plan(const Payload& payload) {
  if (!payload) return refused(kPowerPayloadMissing);
  const std::string profile = ascii_lowercase(payload_text(payload, "profile").value_or(""));
  if (std::ranges::find(kPowerProfiles, profile) == kPowerProfiles.end()) return refused(kInvalidProfile);

  std::vector<std::string> args = {"-c"};
  for (const PowerKey& power_key : kPowerKeys) {
    const PowerMinutes value = parse_power_minutes(payload_value(payload, power_key.key));
    switch (value.kind) {
      case PowerMinutes::Kind::too_large:
        return ActionResult{false, std::string(power_key.key) + " en fazla 1440 dakika olabilir."};
      case PowerMinutes::Kind::invalid:
        return ActionResult{false, std::string(power_key.key) + " geçersiz sayısal değer."};
      case PowerMinutes::Kind::minutes:
        if (!power_key.pmset_setting.empty()) {
          args.emplace_back(power_key.pmset_setting);
          args.push_back(std::to_string(value.minutes));
        }
        break;
      case PowerMinutes::Kind::absent:
        break;
    }
  }
  const std::string applied = "macOS güç planı uygulandı (" + profile + ").";
  if (args.size() == 1) return ActionResult{true, applied};
  const CollectedRun run = run_awaited_command(Command{.program = "pmset", .args = std::move(args)});
  return run.succeeded() ? ActionResult{true, applied} : refused(kPmsetFailed);
}

}  // namespace tarvexo::actions
