// The update wake-up: one stored permit, however many requests came before it was
// taken.
#include <gtest/gtest.h>

#include "delivery/update/update_check.hpp"

namespace tarvexo::delivery::update {
namespace {

TEST(UpdateCheck, RequestsBeforeTheNextWaitCountAsOne) {
  (void)take_update_check_request();
  EXPECT_FALSE(take_update_check_request());
  request_update_check();
  request_update_check();
  EXPECT_TRUE(take_update_check_request());
  EXPECT_FALSE(take_update_check_request());
}

}  // namespace
}  // namespace tarvexo::delivery::update
