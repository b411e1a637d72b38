#include "host/portal_contact.hpp"

#include <atomic>

#include "foundation/text.hpp"
#include "host/machine_settings.hpp"

namespace tarvexo {
namespace {

std::atomic<bool>& reachable_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

std::string default_portal_base_url() { return std::string("https://") + TARVEXO_PORTAL_HOST; }

std::string settle_portal_base(const std::optional<std::string>& environment_value,
                               const std::optional<std::string>& stored_value) {
  std::optional<std::string> candidate = stored_value;
  if (environment_value && is_valid_utf8(*environment_value) && !environment_value->empty()) {
    candidate = environment_value;
  }
  if (!candidate) return default_portal_base_url();
  return normalize_portal_url(*candidate).value_or(default_portal_base_url());
}

bool portal_reachable() { return reachable_flag().load(std::memory_order_relaxed); }

void mark_portal_reachable() { reachable_flag().store(true, std::memory_order_relaxed); }

}  // namespace tarvexo
