#pragma once
// One request of the local DLP endpoint: framing of the head, its fields, the token
// check, the reply head with its CORS rule, and the rules document. Everything here
// works on bytes already received; the socket side lives in dlp_browser_endpoint.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dlp/dlp_policy.hpp"

namespace tarvexo::dlp {

// The head buffer of one connection; a request body small enough (an incident) never
// leaves it.
inline constexpr std::size_t kDlpHeadBufferBytes = 20480;
// Without a blank line by then the head is refused with 431.
inline constexpr std::size_t kMaxDlpHeadBytesWithoutEnd = 4096;
inline constexpr int kDlpApiVersion = 2;

// The GET /dlp/rules reply while the policy is off: exactly these 95 bytes.
inline constexpr std::string_view kDlpDisabledRulesDocument =
    R"({"enabled":false,"browser_dlp_enabled":false,"ai_governance_enabled":false,"dlp_api_version":2})";

struct DlpEndpointRequest {
  std::string method;
  // Without its query.
  std::string path;
  std::optional<std::string> origin;
  // 0 when missing or not a decimal number within 64 bits.
  std::uint64_t content_length = 0;
  std::optional<std::string> dlp_token;
  // ASCII lower case.
  std::string content_type;
  std::string filename;
  std::string hostname;
  std::string channel;
  bool report = false;
};

// The offset just past the first CR LF CR LF of the received bytes; none before it.
std::optional<std::size_t> find_dlp_head_end(std::string_view received);

// The head (the bytes before the blank line, decoded lossily as UTF-8) as a request:
// header names compared ignoring ASCII case, values trimmed, the last duplicate wins.
DlpEndpointRequest parse_dlp_endpoint_head(std::string_view head);

// True only for a non-empty stored token and a header of the same bytes, compared in
// constant time. The stored token is compared trimmed, as the header is.
bool dlp_token_matches(std::string_view stored_token, const std::optional<std::string>& header);

// An origin of a browser extension, which alone gets the CORS lines.
bool is_allowed_dlp_origin(const std::optional<std::string>& origin);

// The reply head, each line ended by CR LF, ending with the blank line.
std::string build_dlp_response_head(std::string_view status, std::string_view content_type,
                                    std::size_t body_bytes, const std::optional<std::string>& origin);

// The GET /dlp/rules document: sorted keys, compact; never the token.
std::string build_dlp_rules_document(const DlpPolicyConfig& policy);

// What the routes table answers before a POST route takes over.
enum class DlpRoute { options, disabled_rules, unauthorized, rules, scan_file, incident, not_found };

// The route of a parsed request against the policy snapshot, rows checked in order;
// OPTIONS needs no snapshot.
DlpRoute route_dlp_request(const DlpEndpointRequest& request, const DlpPolicyConfig& policy);

}  // namespace tarvexo::dlp
