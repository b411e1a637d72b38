#include "dlp/dlp_policy_store.hpp"

#include <mutex>
#include <shared_mutex>

#include "dlp/dlp_host_enforcement.hpp"
#include "host/directories.hpp"
#include "host/files.hpp"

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

}  // namespace

void replace_dlp_policy(const DlpPolicyConfig& policy) {
  auto& store = dlp_policy_store();
  std::unique_lock lock(store.mutex);
  store.policy = clone_dlp_policy(policy);
}

DlpPolicyConfig snapshot_dlp_policy() {
  auto& store = dlp_policy_store();
  std::shared_lock lock(store.mutex);
  return clone_dlp_policy(store.policy);
}

void save_dlp_policy_file(const std::filesystem::path& config_dir, const DlpPolicyConfig& policy) {
  const std::string text = write_dlp_policy_json(policy);
  // The task thread and the portal session save with the same temporary name.
  std::lock_guard lock(dlp_files_mutex());
  // Not reported: the policy applies from memory, and the previous file stays.
  (void)write_private_file_atomic(config_dir, kDlpPolicyFileName, text);
}

void save_dlp_policy_file(const DlpPolicyConfig& policy) {
  save_dlp_policy_file(agent_config_dir(), policy);
}

}  // namespace tarvexo::dlp
