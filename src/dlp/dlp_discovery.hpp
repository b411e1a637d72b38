#pragma once
// The DLP discovery scan: files holding sensitive data, found on an operator's demand.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "dlp/dlp_policy.hpp"
#include "host/action_result.hpp"
#include "foundation/json.hpp"

namespace tarvexo::dlp {

inline constexpr std::size_t kMaxDiscoveryRoots = 10;
inline constexpr std::uint64_t kMaxDiscoveryFiles = 1500;
inline constexpr std::size_t kMaxDiscoveryResultBytes = 3600;
inline constexpr std::size_t kMaxDiscoveryPathChars = 160;

struct DlpDiscoveryFinding {
  std::string path;
  std::string rule_type;
  std::string severity;
  std::uint64_t matched_count = 0;
  std::string sample_redacted;
  std::string owner;
  std::string acl_summary;
  std::string exposure;

  static constexpr auto json_fields() {
    using F = DlpDiscoveryFinding;
    return std::tuple{json::optional("path", &F::path),
                      json::optional("rule_type", &F::rule_type),
                      json::optional("severity", &F::severity),
                      json::optional("matched_count", &F::matched_count),
                      json::optional("sample_redacted", &F::sample_redacted),
                      json::optional("owner", &F::owner),
                      json::optional("acl_summary", &F::acl_summary),
                      json::optional("exposure", &F::exposure)};
  }
};

struct DlpDiscoveryResult {
  std::uint64_t scanned_files = 0;
  std::uint64_t sensitive_files = 0;
  bool truncated = false;
  std::vector<DlpDiscoveryFinding> findings;

  static constexpr auto json_fields() {
    using R = DlpDiscoveryResult;
    return std::tuple{json::optional("scanned_files", &R::scanned_files),
                      json::optional("sensitive_files", &R::sensitive_files),
                      json::optional("truncated", &R::truncated),
                      json::optional("findings", &R::findings)};
  }
};

struct FileExposure {
  std::string owner;
  std::string acl_summary;
  std::string exposure;
};

// Who owns the file and how widely its permission bits open it (the path itself,
// links not followed).
FileExposure describe_file_exposure(const std::filesystem::path& path);

std::string write_discovery_result_json(const DlpDiscoveryResult& result);

// The `dlp_discovery_scan` action under the policy in force (the payload may
// override its detectors): the discovery report as compact JSON.
ActionResult run_dlp_discovery_scan(const DlpPolicyConfig& policy_in_force, const std::optional<json::Value>& payload);

}  // namespace tarvexo::dlp
