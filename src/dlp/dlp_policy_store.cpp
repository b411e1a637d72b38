#include "dlp/dlp_policy_store.hpp"

#include <mutex>

#include "host/files.hpp"

namespace tarvexo::dlp {

void replace_dlp_policy(DlpPolicyStore& store, const DlpPolicyConfig& policy) {
  DlpPolicyConfig copy = clone_dlp_policy(policy);
  std::unique_lock lock(store.mutex);
  store.policy = std::move(copy);
}

DlpPolicyConfig snapshot_dlp_policy(const DlpPolicyStore& store) {
  std::shared_lock lock(store.mutex);
  return clone_dlp_policy(store.policy);
}

void save_dlp_policy_file(DlpHostFiles& files, const std::filesystem::path& config_dir,
                          const DlpPolicyConfig& policy) {
  const std::string text = write_dlp_policy_json(policy);
  // The task thread and the portal session save with the same temporary name.
  std::lock_guard lock(files.mutex);
  // Not reported: the policy applies from memory, and the previous file stays.
  (void)write_private_file_atomic(config_dir, kDlpPolicyFileName, text);
}

}  // namespace tarvexo::dlp
