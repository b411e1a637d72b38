#pragma once
// The DLP policy record: the one setting record of every data-loss-prevention
// function, carried in dlp-policy.json, in the agent policy, in the check-in reply
// and in the dlp_enforce payload, always in the same 24-key form.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace tarvexo::dlp {

std::string default_clipboard_action();
std::string default_browser_action();
std::string default_ai_action();

struct DlpPolicyConfig {
  bool enabled = false;
  std::string usb_mode = "allow";
  std::vector<std::string> usb_allowlist;
  bool usb_content_guard = false;
  bool clipboard_guard = false;
  std::string clipboard_action = default_clipboard_action();
  bool browser_dlp_enabled = false;
  std::string browser_action = default_browser_action();
  std::string browser_dlp_token;
  std::vector<std::string> blocked_cloud_domains;
  bool ai_governance_enabled = false;
  std::string ai_action = default_ai_action();
  std::vector<std::string> ai_domains;
  std::vector<std::string> ai_allowed_tenants;
  bool detect_tckn = true;
  bool detect_iban = true;
  bool detect_credit_card = true;
  bool detect_vkn = false;
  std::vector<std::string> custom_keywords;
  std::vector<std::string> custom_regexes;
  std::vector<std::string> discovery_paths;
  std::string portal_url;
  std::string extension_id;
  std::string extension_update_url;

  static constexpr auto json_fields() {
    using P = DlpPolicyConfig;
    return std::tuple{json::optional("enabled", &P::enabled),
                      json::optional("usb_mode", &P::usb_mode),
                      json::optional("usb_allowlist", &P::usb_allowlist),
                      json::optional("usb_content_guard", &P::usb_content_guard),
                      json::optional("clipboard_guard", &P::clipboard_guard),
                      json::optional("clipboard_action", &P::clipboard_action),
                      json::optional("browser_dlp_enabled", &P::browser_dlp_enabled),
                      json::optional("browser_action", &P::browser_action),
                      json::optional("browser_dlp_token", &P::browser_dlp_token),
                      json::optional("blocked_cloud_domains", &P::blocked_cloud_domains),
                      json::optional("ai_governance_enabled", &P::ai_governance_enabled),
                      json::optional("ai_action", &P::ai_action),
                      json::optional("ai_domains", &P::ai_domains),
                      json::optional("ai_allowed_tenants", &P::ai_allowed_tenants),
                      json::optional("detect_tckn", &P::detect_tckn),
                      json::optional("detect_iban", &P::detect_iban),
                      json::optional("detect_credit_card", &P::detect_credit_card),
                      json::optional("detect_vkn", &P::detect_vkn),
                      json::optional("custom_keywords", &P::custom_keywords),
                      json::optional("custom_regexes", &P::custom_regexes),
                      json::optional("discovery_paths", &P::discovery_paths),
                      json::optional("portal_url", &P::portal_url),
                      json::optional("extension_id", &P::extension_id),
                      json::optional("extension_update_url", &P::extension_update_url)};
  }
  bool operator==(const DlpPolicyConfig&) const = default;
};

DlpPolicyConfig default_dlp_policy();
DlpPolicyConfig clone_dlp_policy(const DlpPolicyConfig& policy);

// The text of dlp-policy.json: one object or array, nothing after it but white space.
Result<DlpPolicyConfig> parse_dlp_policy_json(std::string_view text);

// The `dlp_policy` value of the agent policy document or of the check-in reply:
// null means that no DLP policy is given.
Result<std::optional<DlpPolicyConfig>> read_policy_dlp_section(const json::Value& value);
Result<std::optional<DlpPolicyConfig>> parse_reply_dlp_policy(const json::Value& value);

// The written form: all 24 keys in declaration order, two-space indent, no final
// line break.
std::string write_dlp_policy_json(const DlpPolicyConfig& policy);

}  // namespace tarvexo::dlp
