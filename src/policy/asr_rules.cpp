#include "policy/asr_rules.hpp"

#include <algorithm>
#include <array>

#include "foundation/text.hpp"

namespace tarvexo::policy {
namespace {

constexpr std::array<std::string_view, 10> kAcceptedModes = {
    "0", "1", "2", "6", "off", "warn", "audit", "enforce", "enabled", "disabled"};

// Published rule identifiers used when the request names none that is well formed.
constexpr std::array<std::string_view, 10> kBuiltinRuleIds = {
    "9e6c4e1f-7d60-472f-ba1a-a39ef669e4b2", "d4f940ab-401b-4efc-aadc-ad5f3c50688a",
    "5beb7efe-fd9a-4556-801d-275e5ffc04cc", "3b576869-a4ec-4529-8536-b80a7769e899",
    "75668c1f-73b5-4cf0-bb93-3ecf5cb7cc84", "26190899-1602-49e8-8b27-eb1d0a1ce869",
    "d1e49aac-8f56-4280-b9ba-993a6d77406c", "b2b3f03d-6a65-4f7b-a9c7-1c7ef74a9ba4",
    "be9ba2d9-53ea-4cdc-84e5-9b1eeee46550", "92e97fa1-2edf-4476-bdd6-9dd0b4dddc7b"};

constexpr std::size_t kRuleIdLength = 36;
constexpr std::array<std::size_t, 4> kRuleIdDashes = {8, 13, 18, 23};

bool is_lower_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }

// 8-4-4-4-12 lower-case hexadecimal digits, no braces.
bool is_rule_id(std::string_view id) {
  if (id.size() != kRuleIdLength) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash = std::ranges::find(kRuleIdDashes, i) != kRuleIdDashes.end();
    if (dash ? id[i] != '-' : !is_lower_hex(id[i])) return false;
  }
  return true;
}

std::string normalise(std::string_view text) { return ascii_lowercase(trim(text)); }

std::size_t count_selected_rules(const std::vector<std::string>& rules) {
  std::vector<std::string> selected;
  for (const auto& rule : rules) {
    if (selected.size() == kMaxAsrRuleIds) break;
    std::string id = normalise(rule);
    if (!is_rule_id(id) || std::ranges::find(selected, id) != selected.end()) continue;
    selected.push_back(std::move(id));
  }
  return selected.empty() ? kBuiltinRuleIds.size() : selected.size();
}

}  // namespace

ActionResult apply_asr_rules(std::string_view mode,
                                      const std::vector<std::string>& rules) {
  const std::string normalised = normalise(mode);
  if (std::ranges::find(kAcceptedModes, normalised) == kAcceptedModes.end()) {
    return {false,
            "Geçersiz ASR modu: '" + normalised + "' (audit, enforce, warn veya off olmalı)."};
  }
  return {true,
          "ASR yalnızca Windows Defender üzerinde geçerlidir (atlandı, mod: " + std::string(mode) +
              ", " + std::to_string(count_selected_rules(rules)) + " GUID doğrulandı)."};
}

ActionResult run_apply_asr_task(const std::optional<json::Value>& payload) {
  std::string mode(kDefaultAsrTaskMode);
  std::vector<std::string> rules;
  if (payload && payload->is_object()) {
    auto given_mode = payload->find("mode");
    if (given_mode != payload->end() && given_mode->is_string()) {
      std::string_view trimmed = trim(given_mode->get_ref<const std::string&>());
      if (!trimmed.empty()) mode = std::string(trimmed);
    }
    auto given_rules = payload->find("rules");
    if (given_rules != payload->end() && given_rules->is_array()) {
      for (const auto& rule : *given_rules) {
        if (rule.is_string()) rules.push_back(rule.get<std::string>());
      }
    }
  }
  return apply_asr_rules(mode, rules);
}

}  // namespace tarvexo::policy
