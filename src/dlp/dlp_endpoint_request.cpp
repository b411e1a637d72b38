#include "dlp/dlp_endpoint_request.hpp"

#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/json.hpp"
#include "foundation/text.hpp"

namespace tarvexo::dlp {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

constexpr std::array<std::string_view, 3> kAllowedOriginPrefixes = {
    "chrome-extension://", "moz-extension://", "extension://"};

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

void apply_header_line(DlpEndpointRequest& request, std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = trim(line.substr(0, colon));
  const std::string_view value = trim(line.substr(colon + 1));
  for (const auto& header : kKnownHeaders) {
    if (equals_ignore_ascii_case(name, header.name)) {
      header.set(request, value);
      return;
    }
  }
}

}  // namespace

std::optional<std::size_t> find_dlp_head_end(std::string_view received) {
  const std::size_t at = received.find(kHeadEnd);
  if (at == std::string_view::npos) return std::nullopt;
  return at + kHeadEnd.size();
}

DlpEndpointRequest parse_dlp_endpoint_head(std::string_view head) {
  const std::string text = decode_utf8_lossy(head);
  DlpEndpointRequest request;
  std::string_view rest = text;
  bool first = true;
  while (true) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    if (first) {
      auto [method, target] = request_line_tokens(line);
      request.method = std::string(method);
      request.path = std::string(target.substr(0, target.find('?')));
      first = false;
    } else if (line.empty()) {
      break;
    } else {
      apply_header_line(request, line);
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  return request;
}

bool dlp_token_matches(std::string_view stored_token, const std::optional<std::string>& header) {
  // A token saved with blanks around it could never equal a trimmed header otherwise.
  const std::string_view expected = trim(stored_token);
  if (expected.empty() || !header || header->size() != expected.size()) return false;
  // Volatile keeps the compiler from ending the loop at the first difference.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference = static_cast<unsigned char>(difference | (expected[i] ^ (*header)[i]));
  }
  return difference == 0;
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
  std::string head;
  head.reserve(384);
  head.append("HTTP/1.1 ").append(status).append("\r\n");
  head.append("Content-Type: ").append(content_type).append("\r\n");
  head.append("Content-Length: ").append(std::to_string(body_bytes)).append("\r\n");
  head.append("X-Content-Type-Options: nosniff\r\n");
  if (is_allowed_dlp_origin(origin)) {
    head.append("Access-Control-Allow-Origin: ").append(*origin).append("\r\n");
    head.append("Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n");
    head.append(
        "Access-Control-Allow-Headers: Content-Type, X-Tarvexo-Dlp-Token, X-Tarvexo-Filename, "
        "X-Tarvexo-Hostname, X-Tarvexo-Channel, X-Tarvexo-Report\r\n");
  }
  head.append("Connection: close\r\n\r\n");
  return head;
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
