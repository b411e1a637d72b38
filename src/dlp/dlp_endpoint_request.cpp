#include "dlp/dlp_endpoint_request.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/http_head.hpp"
#include "foundation/json.hpp"
#include "foundation/text.hpp"

namespace tarvexo::dlp {
namespace {

constexpr std::array<std::string_view, 3> kAllowedOriginPrefixes = {
    "chrome-extension://", "moz-extension://", "extension://"};

constexpr std::string_view kDlpCorsAllowedHeaders =
    "Content-Type, X-Tarvexo-Dlp-Token, X-Tarvexo-Filename, X-Tarvexo-Hostname, X-Tarvexo-Channel, "
    "X-Tarvexo-Report";

using HeaderSetter = void (*)(DlpEndpointRequest&, std::string_view);

struct KnownHeader {
  std::string_view name;
  HeaderSetter set;
};

constexpr std::array<KnownHeader, 8> kKnownHeaders = {{
    {"Origin", [](DlpEndpointRequest& r, std::string_view v) { r.origin = std::string(v); }},
    {"Content-Length",
     [](DlpEndpointRequest& r, std::string_view v) {
       r.content_length = parse_unsigned_decimal<std::uint64_t>(v).value_or(0);
     }},
    {"X-Tarvexo-Dlp-Token", [](DlpEndpointRequest& r, std::string_view v) { r.dlp_token = std::string(v); }},
    {"Content-Type", [](DlpEndpointRequest& r, std::string_view v) { r.content_type = ascii_lowercase(v); }},
    {"X-Tarvexo-Filename", [](DlpEndpointRequest& r, std::string_view v) { r.filename = std::string(v); }},
    {"X-Tarvexo-Hostname", [](DlpEndpointRequest& r, std::string_view v) { r.hostname = std::string(v); }},
    {"X-Tarvexo-Channel", [](DlpEndpointRequest& r, std::string_view v) { r.channel = std::string(v); }},
    {"X-Tarvexo-Report",
     [](DlpEndpointRequest& r, std::string_view v) { r.report = v == "1" || equals_ignore_ascii_case(v, "true"); }},
}};

bool is_ascii_blank(char c) { return c == ' ' || c == '\t'; }

// The first two blank-separated tokens of the request line.
std::pair<std::string_view, std::string_view> request_line_tokens(std::string_view line) {
  std::array<std::string_view, 2> tokens{};
  std::size_t at = 0;
  for (auto& token : tokens) {
    while (at < line.size() && is_ascii_blank(line[at])) ++at;
    const std::size_t start = at;
    while (at < line.size() && !is_ascii_blank(line[at])) ++at;
    token = line.substr(start, at - start);
  }
  return {tokens[0], tokens[1]};
}

// The header lines: after the request line, up to the first blank line.
std::span<const std::string_view> header_lines(const std::vector<std::string_view>& lines) {
  const auto first = lines.begin() + 1;
  return {first, std::find(first, lines.end(), std::string_view{})};
}

}  // namespace

std::optional<std::size_t> find_dlp_head_end(std::string_view received) { return find_http_head_end(received); }

DlpEndpointRequest parse_dlp_endpoint_head(std::string_view head) {
  const std::string text = decode_utf8_lossy(head);
  const std::vector<std::string_view> lines = split_http_lines(text);
  DlpEndpointRequest request;
  auto [method, target] = request_line_tokens(lines.front());
  request.method = std::string(method);
  request.path = std::string(target.substr(0, target.find('?')));
  const std::span<const std::string_view> headers = header_lines(lines);
  for (const auto& known : kKnownHeaders) {
    if (auto value = find_http_header(headers, known.name)) known.set(request, *value);
  }
  return request;
}

bool dlp_token_matches(std::string_view stored_token, const std::optional<std::string>& header) {
  // A token saved with blanks around it could never equal a trimmed header otherwise.
  const std::string_view expected = trim(stored_token);
  if (expected.empty() || !header) return false;
  return http_tokens_equal(*header, expected);
}

bool is_allowed_dlp_origin(const std::optional<std::string>& origin) {
  if (!origin || trim(*origin).empty()) return false;
  if (origin->find_first_of("\r\n ") != std::string::npos) return false;
  for (std::string_view prefix : kAllowedOriginPrefixes) {
    if (origin->starts_with(prefix)) return true;
  }
  return false;
}

std::string build_dlp_response_head(std::string_view status, std::string_view content_type,
                                    std::size_t body_bytes, const std::optional<std::string>& origin) {
  const std::string length = std::to_string(body_bytes);
  std::vector<HttpField> fields{
      {"Content-Type", content_type}, {"Content-Length", length}, {"X-Content-Type-Options", "nosniff"}};
  if (is_allowed_dlp_origin(origin)) {
    fields.push_back({"Access-Control-Allow-Origin", *origin});
    fields.push_back({"Access-Control-Allow-Methods", "GET, POST, OPTIONS"});
    fields.push_back({"Access-Control-Allow-Headers", kDlpCorsAllowedHeaders});
  }
  fields.push_back({"Connection", "close"});
  return write_http_reply_head(status, fields);
}

namespace {

// The rules document the browser extension fetches, keys in sorted order.
struct DlpRulesDocument {
  std::string ai_action;
  std::vector<std::string> ai_allowed_tenants;
  std::vector<std::string> ai_domains;
  bool ai_governance_enabled = false;
  std::vector<std::string> blocked_cloud_domains;
  std::string browser_action;
  bool browser_dlp_enabled = false;
  std::vector<std::string> custom_keywords;
  std::vector<std::string> custom_regexes;
  bool detect_credit_card = false;
  bool detect_iban = false;
  bool detect_tckn = false;
  bool detect_vkn = false;
  int dlp_api_version = kDlpApiVersion;
  bool enabled = false;

  static constexpr auto json_fields() {
    using D = DlpRulesDocument;
    return std::tuple{json::required("ai_action", &D::ai_action),
                      json::required("ai_allowed_tenants", &D::ai_allowed_tenants),
                      json::required("ai_domains", &D::ai_domains),
                      json::required("ai_governance_enabled", &D::ai_governance_enabled),
                      json::required("blocked_cloud_domains", &D::blocked_cloud_domains),
                      json::required("browser_action", &D::browser_action),
                      json::required("browser_dlp_enabled", &D::browser_dlp_enabled),
                      json::required("custom_keywords", &D::custom_keywords),
                      json::required("custom_regexes", &D::custom_regexes),
                      json::required("detect_credit_card", &D::detect_credit_card),
                      json::required("detect_iban", &D::detect_iban),
                      json::required("detect_tckn", &D::detect_tckn),
                      json::required("detect_vkn", &D::detect_vkn),
                      json::required("dlp_api_version", &D::dlp_api_version),
                      json::required("enabled", &D::enabled)};
  }
};

}  // namespace

std::string build_dlp_rules_document(const DlpPolicyConfig& policy) {
  DlpRulesDocument document{
      .ai_action = policy.ai_action,
      .ai_allowed_tenants = policy.ai_allowed_tenants,
      .ai_domains = policy.ai_domains,
      .ai_governance_enabled = policy.ai_governance_enabled,
      .blocked_cloud_domains = policy.blocked_cloud_domains,
      .browser_action = policy.browser_action,
      .browser_dlp_enabled = policy.browser_dlp_enabled,
      .custom_keywords = policy.custom_keywords,
      .custom_regexes = policy.custom_regexes,
      .detect_credit_card = policy.detect_credit_card,
      .detect_iban = policy.detect_iban,
      .detect_tckn = policy.detect_tckn,
      .detect_vkn = policy.detect_vkn,
      .dlp_api_version = kDlpApiVersion,
      .enabled = policy.enabled && (policy.browser_dlp_enabled || policy.ai_governance_enabled),
  };
  return json::write_compact(document);
}

DlpRoute route_dlp_request(const DlpEndpointRequest& request, const DlpPolicyConfig& policy) {
  const bool rules = request.method == "GET" && request.path == "/dlp/rules";
  if (request.method == "OPTIONS") return DlpRoute::options;
  if (rules && !policy.enabled) return DlpRoute::disabled_rules;
  if (!dlp_token_matches(policy.browser_dlp_token, request.dlp_token)) return DlpRoute::unauthorized;
  if (rules) return DlpRoute::rules;
  if (request.method == "POST" && request.path == "/dlp/scan-file") return DlpRoute::scan_file;
  if (request.method == "POST" && request.path == "/dlp/incident") return DlpRoute::incident;
  return DlpRoute::not_found;
}

}  // namespace tarvexo::dlp
