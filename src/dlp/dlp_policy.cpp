#include "dlp/dlp_policy.hpp"

namespace tarvexo::dlp {

std::string default_clipboard_action() { return "audit"; }
std::string default_browser_action() { return "block"; }
std::string default_ai_action() { return "coach"; }

DlpPolicyConfig default_dlp_policy() { return DlpPolicyConfig{}; }

DlpPolicyConfig clone_dlp_policy(const DlpPolicyConfig& policy) { return policy; }

Result<DlpPolicyConfig> parse_dlp_policy_json(std::string_view text) {
  return json::parse_as<DlpPolicyConfig>(text);
}

Result<std::optional<DlpPolicyConfig>> read_policy_dlp_section(const json::Value& value) {
  return json::read<std::optional<DlpPolicyConfig>>(value);
}

Result<std::optional<DlpPolicyConfig>> parse_reply_dlp_policy(const json::Value& value) {
  return read_policy_dlp_section(value);
}

std::string write_dlp_policy_json(const DlpPolicyConfig& policy) {
  return json::write_pretty(policy);
}

}  // namespace tarvexo::dlp
