#include "portal/task_slots.hpp"

namespace tarvexo::portal {

std::shared_ptr<TaskSlots> notice_slots() {
  static const std::shared_ptr<TaskSlots> slots = TaskSlots::create(kNoticeSlots);
  return slots;
}

std::shared_ptr<TaskSlots> pty_session_slots() {
  static const std::shared_ptr<TaskSlots> slots = TaskSlots::create(kPtySessionSlots);
  return slots;
}

std::shared_ptr<TaskSlots> file_transfer_slots() {
  static const std::shared_ptr<TaskSlots> slots = TaskSlots::create(kFileTransferSlots);
  return slots;
}

std::shared_ptr<TaskSlots> background_action_slots() {
  static const std::shared_ptr<TaskSlots> slots = TaskSlots::create(kBackgroundActionSlots);
  return slots;
}

}  // namespace tarvexo::portal
