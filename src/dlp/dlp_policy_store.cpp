#include "dlp/dlp_policy_store.hpp"

#include <mutex>
#include <shared_mutex>

#include "foundation/directories.hpp"
#include "foundation/files.hpp"
#include "foundation/text.hpp"

namespace tarvexo::dlp {
namespace {

// Lock order: a leaf; consumers copy the policy and release the lock before working.
struct DlpPolicyStore {
  std::shared_mutex mutex;
  DlpPolicyConfig policy;
};

DlpPolicyStore& dlp_policy_store() {
  static DlpPolicyStore store;
  return store;
}

void replace_dlp_policy(const DlpPolicyConfig& policy) {
  auto& store = dlp_policy_store();
  std::unique_lock lock(store.mutex);
  store.policy = clone_dlp_policy(policy);
}

}  // namespace

DlpPolicyConfig snapshot_dlp_policy() {
  auto& store = dlp_policy_store();
  std::shared_lock lock(store.mutex);
  return clone_dlp_policy(store.policy);
}

void save_dlp_policy_file(const std::filesystem::path& config_dir, const DlpPolicyConfig& policy) {
  (void)write_private_file_atomic(config_dir, kDlpPolicyFileName, write_dlp_policy_json(policy));
}

void save_dlp_policy_file(const DlpPolicyConfig& policy) {
  save_dlp_policy_file(agent_config_dir(), policy);
}

void apply_dlp_policy(const DlpPolicyConfig& policy) {
  replace_dlp_policy(policy);
  save_dlp_policy_file(policy);
}

void load_dlp_policy_file(const std::filesystem::path& config_dir) {
  const std::filesystem::path path = config_dir / kDlpPolicyFileName;
  if (path_has_symlink_component(path)) return;
  auto text = read_file_capped(path, kMaxDlpPolicyFileBytes);
  if (!text || !is_valid_utf8(*text)) return;
  auto policy = parse_dlp_policy_json(*text);
  if (!policy || !policy->enabled) return;
  apply_dlp_policy(*policy);
}

void load_dlp_policy_file() { load_dlp_policy_file(agent_config_dir()); }

}  // namespace tarvexo::dlp
