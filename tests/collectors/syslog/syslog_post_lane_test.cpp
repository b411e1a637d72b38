#include "collectors/syslog/syslog_post_lane.hpp"

#include <gtest/gtest.h>

namespace tarvexo::collectors::syslog {
namespace {

SyslogItems batch_of(const std::string& line) { return {{line, "192.0.2.1", "@1"}}; }

// The transfer's walk through a lane: each delivered batch hands over the next one
// queued, a full lane refuses offers, and once the lane has ended nothing more joins it.
TEST(SyslogPostLane, DeliveredBatchesHandOverTheNextUntilTheLaneEnds) {
  int taken = 0;
  SyslogPostLane lane(batch_of("a"), [&] { ++taken; });
  SyslogItems b = batch_of("b");
  SyslogItems c = batch_of("c");
  SyslogItems d = batch_of("d");
  ASSERT_TRUE(lane.offer(b));
  ASSERT_TRUE(lane.offer(c));
  EXPECT_FALSE(lane.has_room());
  EXPECT_FALSE(lane.offer(d));
  EXPECT_EQ(d, batch_of("d"));  // a refused batch stays with the caller

  EXPECT_EQ(lane.current(), batch_of("a"));
  const SyslogItems* next = lane.settle(Result<void>{});
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(*next, batch_of("b"));
  EXPECT_EQ(taken, 1);
  EXPECT_TRUE(lane.offer(d));  // room again behind b
  next = lane.settle(Result<void>{});
  next = lane.settle(Result<void>{});
  next = lane.settle(Result<void>{});
  EXPECT_EQ(next, nullptr);
  SyslogItems late = batch_of("e");
  EXPECT_FALSE(lane.offer(late));

  SyslogLaneOutcome outcome = lane.take_outcome();
  EXPECT_EQ(outcome.delivered, 4u);
  EXPECT_FALSE(outcome.failure);
  EXPECT_EQ(outcome.batches.size(), 4u);
}

// Every delivered batch reaches the post for recycling, the lane's last one too (it
// was freed, and a sixth of the lines at line rate were made afresh); a failed batch
// stays in the lane.
TEST(SyslogPostLane, EveryDeliveredBatchIsHandedBackAsSpent) {
  SyslogPostLane lane(batch_of("a"), nullptr);
  SyslogItems b = batch_of("b");
  ASSERT_TRUE(lane.offer(b));
  SyslogItems spent;
  ASSERT_NE(lane.settle(Result<void>{}, &spent), nullptr);
  EXPECT_EQ(spent, batch_of("a"));
  EXPECT_EQ(lane.settle(Result<void>{}, &spent), nullptr);
  EXPECT_EQ(spent, batch_of("b"));

  SyslogPostLane failing(batch_of("c"), nullptr);
  SyslogItems untouched = batch_of("x");
  EXPECT_EQ(failing.settle(fail("http status 500 Internal Server Error"), &untouched), nullptr);
  EXPECT_EQ(untouched, batch_of("x"));
  EXPECT_EQ(failing.take_outcome().batches.front(), batch_of("c"));
}

TEST(SyslogPostLane, AFailureEndsTheLaneAndKeepsWhatFollows) {
  SyslogPostLane lane(batch_of("a"), nullptr);
  SyslogItems b = batch_of("b");
  SyslogItems c = batch_of("c");
  ASSERT_TRUE(lane.offer(b));
  ASSERT_TRUE(lane.offer(c));
  ASSERT_NE(lane.settle(Result<void>{}), nullptr);
  EXPECT_EQ(lane.settle(fail("http status 503 Service Unavailable")), nullptr);
  lane.abandon("http error: the post ended abnormally");  // the first reason stays

  SyslogLaneOutcome outcome = lane.take_outcome();
  EXPECT_EQ(outcome.delivered, 1u);
  EXPECT_EQ(outcome.failure, "http status 503 Service Unavailable");
  ASSERT_EQ(outcome.batches.size(), 3u);
  EXPECT_EQ(outcome.batches[1], batch_of("b"));
  EXPECT_EQ(outcome.batches[2], batch_of("c"));
}

// A transfer that ends without settling (it threw) failed its batch; the orderly stop
// copies what is not known to be delivered while the transfer may still read it.
TEST(SyslogPostLane, AbandonedAndStoppedLanes) {
  SyslogPostLane abandoned(batch_of("a"), nullptr);
  abandoned.abandon("http error: the post ended abnormally");
  EXPECT_EQ(abandoned.take_outcome().failure, "http error: the post ended abnormally");

  SyslogPostLane stopped(batch_of("a"), nullptr);
  SyslogItems b = batch_of("b");
  ASSERT_TRUE(stopped.offer(b));
  ASSERT_NE(stopped.settle(Result<void>{}), nullptr);
  auto copies = stopped.copy_undelivered();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0], batch_of("b"));
  EXPECT_EQ(stopped.current(), batch_of("b"));  // still there for the transfer
  EXPECT_EQ(stopped.settle(Result<void>{}), nullptr);
}

// The batch the post may write ahead is the one that goes next, and none once the
// lane has ended: what it wrote for a lane that failed or stopped is never sent.
TEST(SyslogPostLane, TheBatchQueuedBehindIsTheNextToGo) {
  SyslogPostLane lane(batch_of("a"), nullptr);
  EXPECT_EQ(lane.queued_behind(), nullptr);
  SyslogItems b = batch_of("b");
  SyslogItems c = batch_of("c");
  ASSERT_TRUE(lane.offer(b));
  ASSERT_TRUE(lane.offer(c));
  const SyslogItems* behind = lane.queued_behind();
  ASSERT_NE(behind, nullptr);
  EXPECT_EQ(lane.settle(Result<void>{}), behind);
  EXPECT_EQ(*lane.queued_behind(), batch_of("c"));
  (void)lane.copy_undelivered();
  EXPECT_EQ(lane.queued_behind(), nullptr);
}

}  // namespace
}  // namespace tarvexo::collectors::syslog
