#include "dlp/dlp_endpoint_routes.hpp"

#include <array>

#include "dlp/dlp_document_text.hpp"
#include "dlp/dlp_endpoint_request.hpp"
#include "foundation/encoding.hpp"
#include "foundation/environment.hpp"
#include "foundation/text.hpp"
#include "foundation/unix_time.hpp"

namespace tarvexo::dlp {
namespace {

constexpr std::size_t kMaxTargetChars = 260;
constexpr std::size_t kMaxFilenameTargetChars = 240;
constexpr std::size_t kMaxUserNameChars = 100;
constexpr std::size_t kMaxMetadataTextChars = 120;
constexpr std::size_t kMaxRuleTypeChars = 32;
constexpr std::size_t kMaxSeverityChars = 16;
constexpr std::size_t kMaxSampleChars = 160;
constexpr std::size_t kMaxMetadataKeyChars = 32;
constexpr std::size_t kMaxMetadataValueChars = 180;

constexpr std::array<std::string_view, 3> kKeptChannels = {"webmail", "clipboard", "ai"};
constexpr std::array<std::string_view, 3> kKeptIncidentActions = {"blocked", "coached", "masked"};
constexpr std::array<std::string_view, 3> kAiActions = {"mask", "audit", "block"};

struct PastForm {
  std::string_view action;
  std::string_view past;
};
constexpr std::array<PastForm, 4> kPastForms = {
    {{"block", "blocked"}, {"coach", "coached"}, {"mask", "masked"}, {"audit", "audited"}}};

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

std::string past_form(std::string_view action) {
  for (const auto& form : kPastForms) {
    if (form.action == action) return std::string(form.past);
  }
  return "audited";
}

json::Value findings_json(const std::vector<DlpFinding>& findings) {
  json::Value list = json::Value::array();
  for (const auto& finding : findings) {
    list.push_back({{"matched_count", finding.matched_count},
                    {"rule_type", finding.rule_type},
                    {"sample_redacted", finding.sample_redacted},
                    {"severity", finding.severity}});
  }
  return list;
}

json::Value allow_reply() {
  return {{"action", "allow"}, {"matched", false}, {"matches", json::Value::array()}};
}

std::string scan_incident_target(std::string_view hostname, std::string_view filename) {
  const std::string_view host = trim(hostname);
  if (host.empty()) return sanitize_text_field(filename, kMaxFilenameTargetChars);
  std::string target(host);
  target.append(" \u00B7 ").append(trim(filename));
  return sanitize_text_field(target, kMaxTargetChars);
}

void queue_scan_incident(DlpIncidentQueue& incidents, const std::vector<DlpFinding>& findings,
                         std::string_view channel, std::string_view action, std::string_view hostname,
                         std::string_view filename) {
  const DlpFinding& first = findings.front();
  DlpIncident incident{
      .channel = std::string(channel),
      .action = past_form(action),
      .rule_type = first.rule_type,
      .severity = first.severity,
      .target = scan_incident_target(hostname, filename),
      .matched_count = total_matched_count(findings),
      .sample_redacted = first.sample_redacted,
      .user_name = sanitize_text_field(current_user_name(), kMaxUserNameChars),
      .occurred_at = static_cast<std::uint64_t>(unix_time_now_secs()),
      .metadata = json::Value{{"ai_host", sanitize_text_field(hostname, kMaxMetadataTextChars)},
                              {"filename", sanitize_text_field(filename, kMaxMetadataTextChars)}}};
  push_dlp_incident(incidents, std::move(incident));
}

std::string json_or_header(std::string json_value, std::string_view header) {
  return json_value.empty() ? std::string(header) : std::move(json_value);
}

}  // namespace

std::optional<DlpRouteError> check_scan_file_length(std::uint64_t content_length) {
  if (content_length == 0) return kInvalidSize;
  if (content_length > kMaxScanFileBodyBytes) return kTooLarge;
  return std::nullopt;
}

std::optional<DlpRouteError> check_incident_length(std::uint64_t content_length, std::size_t head_length) {
  if (content_length > kMaxIncidentBodyBytes || head_length + content_length > kDlpHeadBufferBytes) {
    return kTooLarge;
  }
  return std::nullopt;
}

Result<ScanFileJsonInput> parse_scan_file_json(std::string_view body) {
  return json::parse_object_as<ScanFileJsonInput>(body);
}

std::expected<ScanFileContent, DlpRouteError> read_scan_file_content(std::string body,
                                                                     std::string_view content_type,
                                                                     std::string_view filename,
                                                                     std::string_view hostname,
                                                                     std::string_view channel, bool report) {
  if (!content_type.starts_with("application/json")) {
    return ScanFileContent{std::move(body), std::string(filename), std::string(hostname), std::string(channel),
                           report};
  }
  auto input = parse_scan_file_json(body);
  if (!input) return std::unexpected(kInvalidJson);
  auto bytes = base64_decode(trim(input->content_b64), Base64Padding::required);
  if (!bytes) return std::unexpected(kInvalidBase64);
  return ScanFileContent{std::string(as_text(*bytes)), json_or_header(std::move(input->filename), filename),
                         json_or_header(std::move(input->hostname), hostname),
                         json_or_header(std::move(input->channel), channel), input->report || report};
}

std::string normalize_dlp_channel(std::string_view channel) {
  std::string word = ascii_lowercase(trim(channel));
  return is_one_of(word, kKeptChannels) ? word : "cloud";
}

std::string decide_dlp_upload_action(std::string_view channel, const DlpPolicyConfig& policy) {
  if (channel == "ai" && policy.ai_governance_enabled) {
    std::string action = ascii_lowercase(trim(policy.ai_action));
    return is_one_of(action, kAiActions) ? action : "coach";
  }
  if (!policy.browser_dlp_enabled) return "audit";
  return equals_ignore_ascii_case(policy.browser_action, "audit") ? "audit" : "block";
}

json::Value decide_scan_file_request(std::string_view content, std::string_view filename,
                                     std::string_view hostname, std::string_view channel, bool report,
                                     const DlpPolicyConfig& policy, DlpIncidentQueue& incidents) {
  if (!policy.enabled || !(policy.browser_dlp_enabled || policy.ai_governance_enabled)) return allow_reply();
  const std::string normalized = normalize_dlp_channel(channel);
  const std::string action = decide_dlp_upload_action(normalized, policy);
  auto text = extract_document_text(filename, content);
  if (!text) {
    json::Value reply = allow_reply();
    reply["unsupported"] = true;
    return reply;
  }
  const auto findings = detect_sensitive_data(*text, policy);
  if (report && !findings.empty()) {
    queue_scan_incident(incidents, findings, normalized, action, hostname, filename);
  }
  return {{"action", findings.empty() ? std::string("allow") : action},
          {"matched", !findings.empty()},
          {"matches", findings_json(findings)}};
}

std::string current_user_name() {
  for (std::string_view name : {"USERNAME", "USER"}) {
    auto value = environment_value(name);
    if (value && is_valid_utf8(*value)) return std::move(*value);
  }
  return {};
}

std::optional<json::Value> sanitize_incident_metadata(const std::optional<json::Value>& metadata) {
  if (!metadata || !metadata->is_object()) return std::nullopt;
  json::Value kept = json::Value::object();
  std::size_t examined = 0;
  for (const auto& [key, value] : metadata->items()) {
    if (examined++ == kMaxIncidentMetadataEntries) break;
    std::string clean_key = sanitize_text_field(key, kMaxMetadataKeyChars);
    if (clean_key.empty()) continue;
    if (value.is_string()) {
      kept[clean_key] = sanitize_text_field(value.get_ref<const std::string&>(), kMaxMetadataValueChars);
    } else if (value.is_number() || value.is_boolean()) {
      kept[clean_key] = value;
    }
  }
  if (kept.empty() || json::dump_compact(kept).size() > kMaxIncidentMetadataJsonBytes) return std::nullopt;
  return kept;
}

Result<DlpIncident> read_browser_incident(std::string_view body) {
  auto input = json::parse_object_as<BrowserIncidentInput>(body);
  if (!input) return fail(std::move(input.error()));
  std::string channel = ascii_lowercase(trim(input->channel));
  std::string action = ascii_lowercase(trim(input->action));
  return DlpIncident{
      .channel = is_one_of(channel, kKeptChannels) ? channel : "cloud",
      .action = is_one_of(action, kKeptIncidentActions) ? action : "audited",
      .rule_type = sanitize_text_field(input->rule_type.empty() ? "dlp" : input->rule_type, kMaxRuleTypeChars),
      .severity = sanitize_text_field(input->severity.empty() ? "high" : input->severity, kMaxSeverityChars),
      .target = sanitize_text_field(input->target, kMaxTargetChars),
      .matched_count = input->matched_count == 0 ? 1 : input->matched_count,
      .sample_redacted = sanitize_text_field(input->sample_redacted, kMaxSampleChars),
      .user_name = sanitize_text_field(current_user_name(), kMaxUserNameChars),
      .occurred_at = static_cast<std::uint64_t>(unix_time_now_secs()),
      .metadata = sanitize_incident_metadata(input->metadata)};
}

}  // namespace tarvexo::dlp
