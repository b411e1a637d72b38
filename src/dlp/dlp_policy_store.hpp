#pragma once
// The DLP policy in force, held by the DLP service, and its file dlp-policy.json. The
// services that read the policy include this; what puts a policy in force and starts
// them is dlp_policy_apply.hpp.

#include <cstdint>
#include <filesystem>
#include <shared_mutex>
#include <string_view>

#include "dlp/dlp_host_enforcement.hpp"
#include "dlp/dlp_policy.hpp"

namespace tarvexo::dlp {

inline constexpr std::string_view kDlpPolicyFileName = "dlp-policy.json";
// A saved policy is a few kilobytes of settings; a far larger file is not one.
inline constexpr std::uint64_t kMaxDlpPolicyFileBytes = 1024 * 1024;

// The policy in force (the default policy before the first one).
// Lock order: a leaf; consumers copy the policy and release the lock before working.
struct DlpPolicyStore {
  mutable std::shared_mutex mutex;
  DlpPolicyConfig policy;
};

// A copy of the policy in force.
DlpPolicyConfig snapshot_dlp_policy(const DlpPolicyStore& store);

// Puts a copy of the policy in force, nothing else.
void replace_dlp_policy(DlpPolicyStore& store, const DlpPolicyConfig& policy);

// Stores the policy as dlp-policy.json in the configuration directory (mode 0600,
// temporary file, flush, rename; nothing through a symbolic link), under the mutex of
// the host files. Failures are silent: the policy in force stays in force.
void save_dlp_policy_file(DlpHostFiles& files, const std::filesystem::path& config_dir,
                          const DlpPolicyConfig& policy);

}  // namespace tarvexo::dlp
