#pragma once
// The DLP policy in force for the whole process, and its file dlp-policy.json.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "dlp/dlp_policy.hpp"

namespace tarvexo::dlp {

inline constexpr std::string_view kDlpPolicyFileName = "dlp-policy.json";
// A saved policy is a few kilobytes of settings; a far larger file is not one.
inline constexpr std::uint64_t kMaxDlpPolicyFileBytes = 1024 * 1024;

// A copy of the policy in force (the default policy before the first one).
DlpPolicyConfig snapshot_dlp_policy();

// Stores the policy as dlp-policy.json in the configuration directory (mode 0600,
// temporary file, flush, rename; nothing through a symbolic link). Failures are
// silent: the policy in force stays in force.
void save_dlp_policy_file(const DlpPolicyConfig& policy);
void save_dlp_policy_file(const std::filesystem::path& config_dir, const DlpPolicyConfig& policy);

// Makes a copy of the policy the policy in force and saves it. Host enforcement,
// the local endpoint and the guards are not built yet: none of them is started.
void apply_dlp_policy(const DlpPolicyConfig& policy);

// At session start: the policy saved in the configuration directory is applied again
// when it is enabled. A missing file, one behind a symbolic link, an unreadable one
// or one that is not a policy changes nothing.
void load_dlp_policy_file();
void load_dlp_policy_file(const std::filesystem::path& config_dir);

}  // namespace tarvexo::dlp
