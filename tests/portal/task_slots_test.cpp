// The process-wide slot pools of the runners a task round leaves running on their own.
#include <gtest/gtest.h>

#include "portal/task_slots.hpp"

namespace tarvexo::portal {
namespace {

TEST(TaskSlots, TheProcessCountersHaveTheirSizes) {
  EXPECT_EQ(notice_slots()->capacity(), 4u);
  EXPECT_EQ(pty_session_slots()->capacity(), 2u);
  EXPECT_EQ(file_transfer_slots()->capacity(), 2u);
  EXPECT_EQ(background_action_slots()->capacity(), 1u);
  EXPECT_EQ(background_action_slots(), background_action_slots());
  EXPECT_EQ(notice_slots(), notice_slots());
}

}  // namespace
}  // namespace tarvexo::portal
