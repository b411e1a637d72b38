#include "portal/task_slots.hpp"

namespace tarvexo::portal {

std::shared_ptr<PermitPool> notice_slots() {
  static const std::shared_ptr<PermitPool> slots = PermitPool::create(kNoticeSlots);
  return slots;
}

std::shared_ptr<PermitPool> pty_session_slots() {
  static const std::shared_ptr<PermitPool> slots = PermitPool::create(kPtySessionSlots);
  return slots;
}

std::shared_ptr<PermitPool> file_transfer_slots() {
  static const std::shared_ptr<PermitPool> slots = PermitPool::create(kFileTransferSlots);
  return slots;
}

std::shared_ptr<PermitPool> background_action_slots() {
  static const std::shared_ptr<PermitPool> slots = PermitPool::create(kBackgroundActionSlots);
  return slots;
}

}  // namespace tarvexo::portal
