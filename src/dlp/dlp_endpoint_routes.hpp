#pragma once
// The two POST routes of the local DLP endpoint, as decisions on bytes already read:
// the scan-file body and its decision, and the incident the extension reports.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "dlp/dlp_detectors.hpp"
#include "dlp/dlp_incident.hpp"
#include "dlp/dlp_policy.hpp"
#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace tarvexo::dlp {

inline constexpr std::uint64_t kMaxScanFileBodyBytes = 8388608;
inline constexpr std::size_t kScanFileReadChunkBytes = 32768;
inline constexpr std::uint64_t kMaxIncidentBodyBytes = 16384;
inline constexpr std::size_t kMaxIncidentMetadataEntries = 10;
inline constexpr std::size_t kMaxIncidentMetadataJsonBytes = 1024;

struct ScanFileJsonInput {
  std::string filename;
  std::string hostname;
  std::string channel;
  bool report = false;
  std::string content_b64;

  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using S = ScanFileJsonInput;
    return std::tuple{json::optional("filename", &S::filename), json::optional("hostname", &S::hostname),
                      json::optional("channel", &S::channel), json::optional("report", &S::report),
                      json::optional("content_b64", &S::content_b64)};
  }
};

struct BrowserIncidentInput {
  std::string channel;
  std::string action;
  std::string rule_type;
  std::string target;
  std::uint64_t matched_count = 0;
  std::string sample_redacted;
  std::string severity;
  std::optional<json::Value> metadata;

  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using B = BrowserIncidentInput;
    return std::tuple{json::optional("channel", &B::channel),
                      json::optional("action", &B::action),
                      json::optional("rule_type", &B::rule_type),
                      json::optional("target", &B::target),
                      json::optional("matched_count", &B::matched_count),
                      json::optional("sample_redacted", &B::sample_redacted),
                      json::optional("severity", &B::severity),
                      json::optional("metadata", &B::metadata)};
  }
};

// An error reply of the routes: status text and JSON body.
struct DlpRouteError {
  std::string_view status;
  std::string_view body;
};

inline constexpr DlpRouteError kInvalidSize{"400 Bad Request", R"({"error":"invalid_size"})"};
inline constexpr DlpRouteError kTooLarge{"413 Payload Too Large", R"({"error":"too_large"})"};
inline constexpr DlpRouteError kIncompleteBody{"400 Bad Request", R"({"error":"incomplete_body"})"};
inline constexpr DlpRouteError kInvalidJson{"400 Bad Request", R"({"error":"invalid_json"})"};
inline constexpr DlpRouteError kInvalidBase64{"400 Bad Request", R"({"error":"invalid_base64"})"};

// The size bounds checked before a body is read.
std::optional<DlpRouteError> check_scan_file_length(std::uint64_t content_length);
std::optional<DlpRouteError> check_incident_length(std::uint64_t content_length, std::size_t head_length);

Result<ScanFileJsonInput> parse_scan_file_json(std::string_view body);

// What a scan-file request asks to be scanned, from its body and head.
struct ScanFileContent {
  std::string bytes;
  std::string filename;
  std::string hostname;
  std::string channel;
  bool report = false;
};

// The JSON form when the content type says so (its base64 decoded strictly), else the
// raw bytes with the header values.
std::expected<ScanFileContent, DlpRouteError> read_scan_file_content(std::string body,
                                                                     std::string_view content_type,
                                                                     std::string_view filename,
                                                                     std::string_view hostname,
                                                                     std::string_view channel, bool report);

// "webmail", "clipboard" and "ai" stay; everything else is "cloud".
std::string normalize_dlp_channel(std::string_view channel);

// The reaction for uploads on `channel` (normalised) under the policy.
std::string decide_dlp_upload_action(std::string_view channel, const DlpPolicyConfig& policy);

// The decision reply for the content; queues one incident in `incidents` when asked
// and something is found. Extraction and detection run here: call it off the
// runtime's workers.
json::Value decide_scan_file_request(std::string_view content, std::string_view filename,
                                     std::string_view hostname, std::string_view channel, bool report,
                                     const DlpPolicyConfig& policy, DlpIncidentQueue& incidents);

// USERNAME, else USER, each only when valid UTF-8; else empty.
std::string current_user_name();

// At most the first 10 entries by key, strings cleaned, numbers and booleans kept,
// everything else dropped; none when nothing is left or the JSON passes 1024 bytes.
std::optional<json::Value> sanitize_incident_metadata(const std::optional<json::Value>& metadata);

// The incident body (one object, white space around it only) as the queued incident.
Result<DlpIncident> read_browser_incident(std::string_view body);

}  // namespace tarvexo::dlp
