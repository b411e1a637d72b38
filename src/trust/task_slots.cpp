#include "trust/task_slots.hpp"

namespace tarvexo::trust {

// Never destroyed: a runner may still hold or wait for a slot while the process ends.
std::shared_ptr<TaskSlots> notice_slots() {
  static const auto* const slots = new std::shared_ptr<TaskSlots>(TaskSlots::create(kNoticeSlots));
  return *slots;
}

std::shared_ptr<TaskSlots> pty_session_slots() {
  static const auto* const slots = new std::shared_ptr<TaskSlots>(TaskSlots::create(kPtySessionSlots));
  return *slots;
}

std::shared_ptr<TaskSlots> file_transfer_slots() {
  static const auto* const slots = new std::shared_ptr<TaskSlots>(TaskSlots::create(kFileTransferSlots));
  return *slots;
}

std::shared_ptr<TaskSlots> background_action_slots() {
  static const auto* const slots = new std::shared_ptr<TaskSlots>(TaskSlots::create(kBackgroundActionSlots));
  return *slots;
}

}  // namespace tarvexo::trust
