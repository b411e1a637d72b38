#include "delivery/update/update_check.hpp"

#include <atomic>

namespace tarvexo::delivery::update {

namespace {

std::atomic<bool>& update_check_permit() {
  static std::atomic<bool> permit{false};
  return permit;
}

}  // namespace

void request_update_check() { update_check_permit().store(true, std::memory_order_release); }

bool take_update_check_request() {
  return update_check_permit().exchange(false, std::memory_order_acq_rel);
}

}  // namespace tarvexo::delivery::update
